#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

// Turns receive stamps (ns of the clock the kernel or the NIC stamps frames with: the real-time
// clock, or the NIC's PTP clock) into ns of the time base that schedules transmission.
//
// The two clocks are not one: a time service slews the real-time clock against the raw
// oscillator by up to 500 ppm and may step it, and a disciplined NIC clock does the same. An
// offset taken once at start-up drifts by tens of milliseconds an hour. So the engine thread
// samples the relation (time base, receive clock, time base) at most once a millisecond, and each
// good sample replaces the offset: 500 ppm over 1 ms is 0.5 us, far below the jitter the PCR
// filter absorbs anyway.
//
// A change of offset larger than the slew allows over the interval is a step: it is logged and
// counted, and the previous offset is kept for a while for the frames stamped before it. A stamp
// that converts to an implausible time (ahead of the last sample, or older than frames wait in
// a receive ring) was taken on the other side of a step: the relation is sampled again, then
// the previous offset is tried, and failing both the stamp becomes the time base's now.
//
// Engine thread only, except the counters. No allocation, lock or system call per frame.
class ReceiveClock {
  public:
    // Reads a clock in ns.
    using Read = uint64_t (*)(void* context);

    static constexpr uint64_t SAMPLE_INTERVAL = 1000000;  // 1 ms
    // A sample whose two time-base reads are further apart than this was preempted.
    static constexpr uint64_t MAX_READ_SPAN = 50000;  // 50 us
    // The most a time service slews a clock (500 ppm), as a divisor of the interval.
    static constexpr uint64_t SLEW_DIVISOR = 2000;
    // What two good samples may disagree by beyond the slew.
    static constexpr uint64_t NOISE = 100000;  // 100 us
    // A stamp this far ahead of the last sample cannot be: the engine samples before it reads.
    static constexpr uint64_t FUTURE_TOLERANCE = 5000000;  // 5 ms
    // Nor one older than this: frames do not wait that long in a receive ring.
    static constexpr uint64_t MAX_AGE = 500000000;  // 500 ms
    // How long after a step the previous offset may still apply.
    static constexpr uint64_t STEP_HOLD = 2000000000;  // 2 s

    // The system's clocks: the time base, and the PTP clock at `ptp_device` when it exists and
    // answers, else the real-time clock (software receive stamps).
    explicit ReceiveClock(const char* ptp_device = "/dev/ptp0");
    // Clocks given by the caller (tests).
    ReceiveClock(Read time_base, Read receive, void* context);
    ~ReceiveClock();
    ReceiveClock(const ReceiveClock&) = delete;
    ReceiveClock& operator=(const ReceiveClock&) = delete;

    // Once per pass of the engine loop, before the receive rings are read: samples the
    // relation when the last sample is SAMPLE_INTERVAL old.
    void poll();
    // Samples now. False when the sample was preempted and discarded.
    bool sample();
    // A receive stamp in time-base ns.
    uint64_t toTimeBase(uint64_t stamp);

    // Time base minus receive clock, ns.
    int64_t getOffset() const { return offset; }
    // Time base of the last good sample.
    uint64_t getLastSample() const { return last_tb; }
    const char* getSourceName() const { return source_name; }
    // Safe from any thread.
    uint64_t getSteps() const { return steps.load(std::memory_order_relaxed); }
    // Stamps converted with the offset from before a step.
    uint64_t getPreviousUsed() const { return previous_used.load(std::memory_order_relaxed); }
    // Stamps no offset made plausible, taken as the time base's now.
    uint64_t getFallbacks() const { return fallbacks.load(std::memory_order_relaxed); }
    uint64_t getDiscardedSamples() const { return discarded.load(std::memory_order_relaxed); }

  private:
    // The first relation: a clean sample if one comes within 100 tries, else a rough one.
    void anchor();
    bool plausible(uint64_t converted) const;
    static uint64_t readTimeBase(void* context);
    static uint64_t readReceive(void* context);
    static void add(std::atomic<uint64_t>& counter) {
        counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    Read time_base;
    Read receive;
    void* context;
    int ptp_fd = -1;
    clockid_t receive_id = CLOCK_REALTIME;
    const char* source_name = "CLOCK_REALTIME";
    bool anchored = false;
    int64_t offset = 0;
    uint64_t last_tb = 0;
    int64_t previous_offset = 0;
    uint64_t previous_until = 0;  // time base until which previous_offset may apply
    std::atomic<uint64_t> steps{0};
    std::atomic<uint64_t> previous_used{0};
    std::atomic<uint64_t> fallbacks{0};
    std::atomic<uint64_t> discarded{0};
};
