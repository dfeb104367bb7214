#pragma once

#include <cstdint>

// Minimum, mean and maximum of a series of intervals in nanoseconds.
struct IntervalStats {
    void add(int64_t ns) {
        if (count == 0 || ns < min_ns) {
            min_ns = ns;
        }
        if (count == 0 || ns > max_ns) {
            max_ns = ns;
        }
        sum_ns += ns;
        ++count;
    }
    double meanNs() const {
        return count == 0 ? 0.0 : static_cast<double>(sum_ns) / static_cast<double>(count);
    }

    uint64_t count = 0;
    int64_t min_ns = 0;
    int64_t max_ns = 0;
    int64_t sum_ns = 0;
};
