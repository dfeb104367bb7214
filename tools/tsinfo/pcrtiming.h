#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// How the arrival of one PID's PCRs follows the PCRs themselves. The difference between arrival
// time and PCR is fitted with a straight line (the offset between the two clocks and the drift of
// the sender's clock against ours); what remains is the jitter the network and the sender added.
// A PCR discontinuity starts a new segment with a line of its own.
class PcrTiming {
  public:
    struct Figures {
        size_t count = 0;  // PCRs in segments long enough to fit
        double p50_ms = 0;
        double p99_ms = 0;
        double p999_ms = 0;
        double max_ms = 0;
        double drift_ppm = 0;  // longest segment: positive when the sender's clock runs fast against ours
    };

    // One PCR (27 MHz units, base × 300 + extension) and when it arrived.
    void add(int64_t arrival_ns, uint64_t pcr, bool new_segment);
    // Absolute residuals after the fit; count 0 when no segment has three PCRs.
    Figures figures() const;

  private:
    struct Point {
        double arrival_s;  // since the segment's first PCR arrived
        double pcr_s;      // since the segment's first PCR, unwrapped
    };

    std::vector<std::vector<Point>> segments_;
    int64_t first_arrival_ns_ = 0;
    uint64_t last_pcr_ = 0;
    double last_pcr_s_ = 0;
};
