#pragma once

// What became of an input's elementary-stream packets on an output, from captures of both sides.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "capture.h"

namespace testbed {

// The output's packets of each PID must be a run of consecutive input packets of that PID (none
// lost, repeated, altered or made up; the discontinuity indicator the output sets on the first PCR
// of a new source is no alteration), and the packets of all the PIDs must leave in the order
// in which they arrived.
class Forwarding {
  public:
    // The run of one PID: input packets [first, last] (indices into the input of that PID).
    struct Run {
        size_t first = 0;
        size_t last = 0;
        size_t packets = 0;      // output packets of the PID
        size_t input_total = 0;  // input packets of the PID
    };

    // With `pcr_restamped` the output's PCR values may differ from the input's (an output of
    // constant bitrate puts each PCR where its packet leaves); everything else must not.
    Forwarding(const std::vector<CapturedTs>& in, const std::vector<CapturedTs>& out,
               const std::set<int>& pids, bool pcr_restamped = false);

    bool ok() const { return faults_.empty(); }
    const std::vector<std::string>& faults() const { return faults_; }
    const std::map<int, Run>& runs() const { return runs_; }
    // Output packet index -> input packet index, for every output packet matched.
    const std::map<size_t, size_t>& matches() const { return matches_; }

  private:
    std::vector<std::string> faults_;
    std::map<int, Run> runs_;
    std::map<size_t, size_t> matches_;
};

}  // namespace testbed
