#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "dvb/psisi/pmt.h"

// How one candidate's components travel on an output with a stable identity: onto the
// elementary-stream PIDs of the output's reference candidate (its first choice), matched by
// kind (video to video, audio to audio, subtitles to subtitles, teletext and other data
// likewise) and within a kind by language where both components name one, otherwise by their
// order in the PMT. A component without counterpart is left out.
struct ComponentMap {
    // Input PID -> output PID, for the components carried and the PCR PID.
    std::map<int, int> pids;
    // The output's PCR PID; -1 when the candidate has none.
    int pcr_pid = -1;
    // Input PIDs of the components left out, in PMT order.
    std::vector<int> unmatched;

    // The left-out components for the status: "0x0102 audio deu, 0x0103 subtitle", "" for none.
    std::string unmatchedText(const std::unordered_map<int, PmtEsPayload>& candidate) const;
};

// `reference` and `candidate` are the streams each carries (after its stream selection),
// `*_pcr` their PCR PIDs. Output PIDs never collide with `pmt_pid`; a PCR on a PID of its own
// goes to the reference's PCR PID when that carries no component, else to the first free PID
// from 0x1FF0 down (a PCR-only PID, listed only as the PMT's PCR PID).
ComponentMap mapComponents(const std::unordered_map<int, PmtEsPayload>& reference, int reference_pcr,
                           const std::unordered_map<int, PmtEsPayload>& candidate, int candidate_pcr,
                           int pmt_pid);
