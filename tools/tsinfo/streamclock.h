#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Time in a recorded transport stream without arrival times: the PCRs of one reference PID give
// the time of the packets that carry them, and packets in between take their place in proportion
// to their position (the bitrate between two PCRs is taken as constant). Before the first and
// after the last PCR the nearest bitrate goes on. A PCR discontinuity is bridged at the bitrate
// seen before it.
class StreamClock {
  public:
    // The reference PID's PCRs in stream order: packet index (counted from 0) and PCR value.
    void add(uint64_t index, uint64_t pcr, bool discontinuity);
    // Ends the building; false when fewer than two PCRs make a clock.
    bool finish();
    // Nanoseconds since the first PCR (negative before it). Fastest for rising indexes.
    int64_t timeNs(uint64_t index);

  private:
    struct Point {
        uint64_t index;
        double ns;
    };

    double rateAt(size_t segment) const;  // nanoseconds per packet between points[segment] and the next

    std::vector<Point> points_;
    uint64_t last_pcr_ = 0;
    double last_rate_ = 0;  // while building: nanoseconds per packet of the latest segment
    size_t cursor_ = 0;
};
