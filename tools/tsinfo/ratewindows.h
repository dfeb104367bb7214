#pragma once

#include <cstddef>
#include <cstdint>

// The stream's rate over whole 1 s windows of the monitor's clock, counted from the first packet:
// how constant a constant-rate stream really is. The window still open at the end is left out.
class RateWindows {
  public:
    static constexpr int64_t WINDOW_NS = 1000000000;

    struct Figures {
        size_t windows = 0;
        double mean_bps = 0;
        double min_bps = 0;
        double max_bps = 0;
        double deviation_percent = 0;  // largest distance of a window from the mean
    };

    // `bytes` that came at `time_ns`; a time a little before the last one counts in the open window.
    void add(int64_t time_ns, uint64_t bytes);
    Figures figures() const;

  private:
    void close(uint64_t bytes);

    int64_t origin_ns_ = -1;
    int64_t open_ = 0;  // index of the open window
    uint64_t open_bytes_ = 0;
    size_t windows_ = 0;
    uint64_t total_ = 0;
    uint64_t min_ = 0;
    uint64_t max_ = 0;
};
