/*
 * Sums bytes into 1 s windows indexed from the first valid time. A window closes only when bytes
 * of a later window arrive, and close() keeps count, total, minimum and maximum of the closed
 * windows for figures().
 */
#include "ratewindows.h"

#include <algorithm>

void RateWindows::add(int64_t time_ns, uint64_t bytes) {
    // Bytes without a clock time are not counted.
    if (time_ns < 0) {
        return;
    }
    if (origin_ns_ < 0) {
        origin_ns_ = time_ns;
    }
    // A time before the origin counts in window 0; a time before the open window's start gives a
    // smaller index, so its bytes still land in the open window.
    const int64_t index = time_ns >= origin_ns_ ? (time_ns - origin_ns_) / WINDOW_NS : 0;
    if (index > open_) {
        close(open_bytes_);
        // Windows in which nothing came are windows of rate zero.
        for (int64_t empty = open_ + 1; empty < index; ++empty) {
            close(0);
        }
        open_ = index;
        open_bytes_ = 0;
    }
    open_bytes_ += bytes;
}

void RateWindows::close(uint64_t bytes) {
    // The first closed window seeds both minimum and maximum.
    min_ = windows_ == 0 ? bytes : std::min(min_, bytes);
    max_ = windows_ == 0 ? bytes : std::max(max_, bytes);
    total_ += bytes;
    ++windows_;
}

RateWindows::Figures RateWindows::figures() const {
    Figures f;
    if (windows_ == 0) {
        return f;
    }
    const double seconds = static_cast<double>(WINDOW_NS) / 1e9;
    f.windows = windows_;
    f.mean_bps = static_cast<double>(total_) * 8 / (static_cast<double>(windows_) * seconds);
    f.min_bps = static_cast<double>(min_) * 8 / seconds;
    f.max_bps = static_cast<double>(max_) * 8 / seconds;
    if (f.mean_bps > 0) {
        // For example, a mean of 10 Mbit/s with max 10.2 and min 9.7 gives 3 percent.
        f.deviation_percent = std::max(f.max_bps - f.mean_bps, f.mean_bps - f.min_bps) / f.mean_bps * 100;
    }
    return f;
}
