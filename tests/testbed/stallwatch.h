#pragma once

// Notes when the machine itself stood still: one thread per CPU, under a real-time policy when
// it may have one, asks to wake every millisecond and records when it woke much later. Nothing
// in the machine's own scheduling holds up such a thread for long, so what it records is time
// the CPU was not there (the hypervisor took it, the kernel was busy): delays that no design
// margin of a program running on it can cover, and that a test must tell from faults.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace testbed {

class StallWatch {
  public:
    struct Stall {
        int cpu;
        uint64_t from_ns;  // real-time clock, as captures are stamped
        uint64_t to_ns;
    };

    // Records wake-ups more than `threshold_ns` late on the given CPUs (all when empty); starts
    // watching at once. A CPU where a thread of higher real-time priority spins cannot be
    // watched.
    explicit StallWatch(const std::vector<int>& cpus = {}, uint64_t threshold_ns = 5000000);
    ~StallWatch();
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    void stop();
    std::vector<Stall> stalls() const;
    // Whether every watcher runs under the real-time policy (else stalls may be its own).
    bool realTime() const { return real_time_.load(); }
    // The time within [from_ns, to_ns) during which some CPU stood still, overlaps counted once.
    uint64_t stalledWithin(uint64_t from_ns, uint64_t to_ns) const;

  private:
    void watch(int cpu);

    const uint64_t threshold_ns_;
    std::atomic<bool> running_{true};
    std::atomic<bool> real_time_{true};
    mutable std::mutex lock_;
    std::vector<Stall> stalls_;
    std::vector<std::thread> threads_;
};

}  // namespace testbed
