/*
 * Works out, from capture timestamps, when an output changed source: failoverSeen takes the last
 * primary input packet in a window around the stop, switchBackSeen the first one after the
 * restart, and both then ask firstOf for the first output packet after that moment. A zero in
 * either field means that side was not found.
 */
#include "switchtimes.h"

#include <algorithm>

namespace testbed {

namespace {

// The window for failoverSeen: up to 0.5 s after the stop and 2 s before it.
constexpr uint64_t IN_FLIGHT_NS = 500000000;
constexpr uint64_t LOOK_BACK_NS = 2000000000;

// Scans in vector order and returns the first match strictly later than `after`, or 0 when none
// matches.
uint64_t firstOf(const std::vector<CapturedTs>& out, const std::vector<int>& pids, uint64_t after) {
    for (const CapturedTs& p : out) {
        if (p.ns <= after) {
            continue;
        }
        if (pids.empty() ? p.hasPcr() && tspcr::discontinuity(p.bytes.data())
                         : std::find(pids.begin(), pids.end(), p.pid()) != pids.end()) {
            return p.ns;
        }
    }
    return 0;
}

}  // namespace

SwitchSeen failoverSeen(const std::vector<CapturedTs>& primary_in, const std::vector<CapturedTs>& out,
                        uint64_t stopped_ns, const std::vector<int>& backup_pids) {
    SwitchSeen s;
    for (const CapturedTs& p : primary_in) {
        // Both bounds are strict: stopped at 10 s, a packet counts only when stamped after 8 s and
        // before 10.5 s.
        if (p.ns < stopped_ns + IN_FLIGHT_NS && p.ns + LOOK_BACK_NS > stopped_ns) {
            s.in_ns = std::max(s.in_ns, p.ns);
        }
    }
    // With no input packet in the window, out_ns stays 0 and found() is false.
    if (s.in_ns != 0) {
        s.out_ns = firstOf(out, backup_pids, s.in_ns);
    }
    return s;
}

SwitchSeen switchBackSeen(const std::vector<CapturedTs>& primary_in, const std::vector<CapturedTs>& out,
                          uint64_t restarted_ns, const std::vector<int>& primary_pids) {
    SwitchSeen s;
    // Relies on `primary_in` being in capture order, so the first later packet is the earliest
    // one.
    for (const CapturedTs& p : primary_in) {
        if (p.ns > restarted_ns) {
            s.in_ns = p.ns;
            break;
        }
    }
    if (s.in_ns != 0) {
        s.out_ns = firstOf(out, primary_pids, s.in_ns);
    }
    return s;
}

}  // namespace testbed
