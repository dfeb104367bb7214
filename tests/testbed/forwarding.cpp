/*
 * Checks from captures of both sides that an output forwarded each PID's packets as one unbroken
 * stretch of input packets and kept arrival order across PIDs. Packet indices of the wanted PIDs
 * are grouped per PID on each side; for each PID the output list is slid along the input list to
 * find the longest matching stretch, which fills matches_ and runs_, and the first mismatch after
 * it becomes a fault. matches_ is then walked in output order to check that input indices never go
 * back.
 */
#include "forwarding.h"

#include <algorithm>
#include <cstdio>

namespace testbed {

namespace {

// snprintf truncates at 199 characters; the capture time is shown in seconds.
std::string describe(const char* what, int pid, size_t k, size_t n, const CapturedTs& p) {
    char text[200];
    snprintf(text, sizeof text, "PID 0x%x: output packet %zu of %zu (cc %d, captured at %.6f s) %s", pid, k,
             n, p.cc(), static_cast<double>(p.ns) / 1e9, what);
    return text;
}

// The same packet: byte for byte, or an input PCR packet whose discontinuity indicator the
// output set (it marks the first PCR of a source that went on air); with `restamped`, a PCR
// packet whose PCR (and that indicator) an output of constant bitrate rewrote.
bool same(const CapturedTs& in, const CapturedTs& out, bool restamped) {
    if (in.bytes == out.bytes) {
        return true;
    }
    // Byte 5 is the adaptation-field flags, whose top bit is the discontinuity indicator, and
    // bytes 6 to 11 hold the PCR. Copying the output's indicator and PCR into the input copy means
    // a packet differing only there matches; any other differing byte fails.
    if (restamped && in.hasPcr() && out.hasPcr() && in.bytes.size() == out.bytes.size()) {
        Bytes rewritten = in.bytes;
        rewritten[5] = static_cast<unsigned char>((rewritten[5] & 0x7F) | (out.bytes[5] & 0x80));
        std::copy(out.bytes.begin() + 6, out.bytes.begin() + 12, rewritten.begin() + 6);
        return rewritten == out.bytes;
    }
    // Otherwise only one change is allowed: the input lacks the indicator, the output has it, and
    // setting that bit alone makes the bytes equal.
    if (!in.hasPcr() || !out.hasPcr() || tspcr::discontinuity(in.bytes.data()) ||
        !tspcr::discontinuity(out.bytes.data())) {
        return false;
    }
    Bytes flagged = in.bytes;
    flagged[5] |= 0x80;
    return flagged == out.bytes;
}

}  // namespace

Forwarding::Forwarding(const std::vector<CapturedTs>& in, const std::vector<CapturedTs>& out,
                       const std::set<int>& pids, bool pcr_restamped) {
    std::map<int, std::vector<size_t>> in_of, out_of;
    for (size_t i = 0; i < in.size(); ++i) {
        if (pids.count(in[i].pid()) != 0) {
            in_of[in[i].pid()].push_back(i);
        }
    }
    for (size_t i = 0; i < out.size(); ++i) {
        if (pids.count(out[i].pid()) != 0) {
            out_of[out[i].pid()].push_back(i);
        }
    }
    for (const auto& [pid, outs] : out_of) {
        // operator[] gives an empty list for a PID the input never carried, so best_length stays 0
        // and the fault below is reported.
        const std::vector<size_t>& ins = in_of[pid];
        Run run;
        run.packets = outs.size();
        run.input_total = ins.size();
        // Packets recur byte for byte (a steady tone), so the run starts where the longest
        // stretch of the output matches.
        size_t best_start = 0, best_length = 0;
        // Tries each input start and extends while packets match; the search stops once a stretch
        // covers the whole output. If the output matches input packets 3 to 7 of ten, best_start
        // is 3 and best_length 5.
        for (size_t s = 0; s < ins.size() && best_length < outs.size(); ++s) {
            size_t length = 0;
            while (length < outs.size() && s + length < ins.size() &&
                   same(in[ins[s + length]], out[outs[length]], pcr_restamped)) {
                ++length;
            }
            if (length > best_length) {
                best_start = s;
                best_length = length;
            }
        }
        if (best_length == 0) {
            faults_.push_back(describe("is no input packet", pid, 0, outs.size(), out[outs[0]]));
            continue;
        }
        for (size_t k = 0; k < best_length; ++k) {
            matches_[outs[k]] = ins[best_start + k];
        }
        run.first = best_start;
        run.last = best_start + best_length - 1;
        runs_[pid] = run;
        // Only the first mismatch, at output position k, is classified, against input index
        // best_start + k. best_length is at least 1 here, so expected - 1 is a valid index.
        if (best_length < outs.size()) {
            const size_t k = best_length;
            const size_t expected = best_start + k;
            const CapturedTs& got = out[outs[k]];
            const char* what = "is not the next input packet";
            if (expected >= ins.size()) {
                what = "follows the last input packet";
            } else if (expected + 1 < ins.size() && same(in[ins[expected + 1]], got, pcr_restamped)) {
                what = "skips an input packet (lost)";
            } else if (same(in[ins[expected - 1]], got, pcr_restamped)) {
                what = "repeats the previous input packet";
            }
            faults_.push_back(describe(what, pid, k, outs.size(), out[outs[k]]));
        }
    }
    // All PIDs together: output order is input order.
    size_t previous_in = 0, previous_out = 0;
    bool first = true;
    // matches_ is keyed by output index, so it is walked in departure order; indices span all PIDs
    // of the full captures. The first input index that goes back is reported once and the walk
    // stops.
    for (const auto& [o, i] : matches_) {
        if (!first && i < previous_in) {
            char text[200];
            snprintf(
                text, sizeof text,
                "output packet %zu (PID 0x%x) left after output packet %zu (PID 0x%x) but arrived before it",
                o, out[o].pid(), previous_out, out[previous_out].pid());
            faults_.push_back(text);
            break;
        }
        first = false;
        previous_in = i;
        previous_out = o;
    }
}

}  // namespace testbed
