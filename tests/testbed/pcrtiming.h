#pragma once

// When an output's PCR packets left, against when they arrived, from captures of both sides and
// the engine's log.
//
// The transmit ring schedules a PCR packet at base arrival + PCR time since the base + skew +
// delay, where the skew is smoothed from the smallest lateness of the packets since the filter
// last restarted and never falls below it. So, however late the source's packets come and
// however the machine stalls the engine, no PCR packet may leave before the line of the fastest
// arrivals since the restart (arrival minus PCR, at its minimum) plus the delay in force.
// Restarts and delay changes are designed reactions (a new PCR PID, a transmit queue that ran
// empty and grew the delay by 50 ms, a source that jumped by more than 100 ms) and are read from
// the log; each one begins a segment with a line of its own.

#include <cstdint>
#include <string>
#include <vector>

#include "capture.h"

namespace testbed {

class PcrTiming {
  public:
    // PID whose PCRs time the output while its packets arrive within [from_ns, to_ns).
    struct PcrPid {
        int pid;
        uint64_t from_ns;
        uint64_t to_ns;
    };
    // From one filter restart to the next.
    struct Segment {
        std::string cause;  // the log line that began it
        int pid = 0;
        uint64_t start_ns = 0;  // arrival of its first PCR packet
        int64_t delay_ns = 0;   // transmit delay in force
        int64_t line_ns = 0;    // smallest arrival minus PCR of its packets
    };
    // One PCR packet that the ring timed and the output carried.
    struct Sample {
        size_t segment;
        uint64_t in_ns;
        uint64_t out_ns;
        int64_t pcr_ns;
        int64_t running_line_ns;  // smallest arrival minus PCR in its segment so far
        bool filled;              // 5 s of PCR time after its segment began: the skew has settled
        bool exempt;              // sent at once by design (scheduled too far ahead)
        // How much later than line + delay it left; never below zero but for clock reading
        // error.
        int64_t leadNs(const Segment& s) const {
            return (static_cast<int64_t>(out_ns) - pcr_ns) - running_line_ns - s.delay_ns;
        }
        // How much later than its segment's line it arrived: the source's own timing.
        int64_t lateNs(const Segment& s) const { return static_cast<int64_t>(in_ns) - pcr_ns - s.line_ns; }
    };

    // `log` is the engine's log (glog lines), `sid` the output SID. Transmit delay lines without
    // a SID ("TXQ empty, new delay") are taken for this output: only one output may carry
    // traffic.
    PcrTiming(const std::vector<CapturedTs>& in, const std::vector<CapturedTs>& out, const std::string& log,
              unsigned sid, const std::vector<PcrPid>& pcr_pids);

    // Log events that could not be placed in the captures.
    const std::vector<std::string>& faults() const { return faults_; }
    const std::vector<Segment>& segments() const { return segments_; }
    const std::vector<Sample>& samples() const { return samples_; }

    // Figures in ms over the samples after filling (p50, p99, max), for reports.
    struct Figures {
        size_t samples = 0;
        double lead_p50 = 0, lead_p99 = 0, lead_max = 0, lead_min = 0;
        double late_p50 = 0, late_p99 = 0, late_max = 0;
        double delay_p50 = 0, delay_p99 = 0, delay_max = 0;
    };
    Figures figures() const;
    std::string describe() const;

  private:
    std::vector<std::string> faults_;
    std::vector<Segment> segments_;
    std::vector<Sample> samples_;
};

}  // namespace testbed
