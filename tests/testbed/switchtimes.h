#pragma once

// How long an output took to change source, seen on the wire: from captures on the input side
// of the device (the packets the failing or returning source sent) and on its output side.

#include <cstdint>
#include <vector>

#include "capture.h"

namespace testbed {

// One change of source: the input event (the old source's last packet, or the returning
// source's first) and the first packet of the new program on the output.
struct SwitchSeen {
    uint64_t in_ns = 0;
    uint64_t out_ns = 0;

    bool found() const { return in_ns != 0 && out_ns != 0; }
    // The difference is taken in integers: epoch nanoseconds exceed a double's exact range.
    double seconds() const { return static_cast<double>(static_cast<int64_t>(out_ns - in_ns)) / 1e9; }
};

// An empty list of PIDs (an output that keeps its PIDs whichever source is on air) takes the
// new source's first PCR instead, which the output flags as a discontinuity.
//
// The primary source was stopped at `stopped_ns`: its last packet in `primary_in` (what it sent,
// in capture order) from 2 s before to 0.5 s after the stop (packets still in flight), and the
// first packet of one of `backup_pids` in `out` after that.
SwitchSeen failoverSeen(const std::vector<CapturedTs>& primary_in, const std::vector<CapturedTs>& out,
                        uint64_t stopped_ns, const std::vector<int>& backup_pids);

// The primary source was started again at `restarted_ns`: its first packet in `primary_in` after
// that, and the first packet of one of `primary_pids` in `out` after that packet.
SwitchSeen switchBackSeen(const std::vector<CapturedTs>& primary_in, const std::vector<CapturedTs>& out,
                          uint64_t restarted_ns, const std::vector<int>& primary_pids);

}  // namespace testbed
