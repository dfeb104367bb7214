#pragma once

#include <atomic>
#include <cstdint>

// Limits a log message that bad input can set off at any rate: it goes out as often as it
// occurs up to BURST times in a row, and then once in INTERVAL_US, so that garbage arriving at
// line rate cannot flood the log while a rare fault is still logged every time. One instance per
// message (a static one for a message of a stateless decoder); safe to share between threads.
class LogLimit {
  public:
    static constexpr uint64_t BURST = 10;
    static constexpr uint64_t INTERVAL_US = 5000000;

    // Counts one occurrence; true when this one is to be logged.
    bool due();
    // The same at a given time of the raw monotonic clock, in µs.
    bool due(uint64_t now_us);

    uint64_t occurrences() const { return count.load(std::memory_order_relaxed); }

  private:
    std::atomic<uint64_t> count{0};
    // When the allowance would be whole again: each line logged moves it on by INTERVAL_US.
    std::atomic<uint64_t> full_at_us{0};
};
