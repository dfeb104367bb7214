/*
 * Runs one watcher thread per listed CPU, or per online CPU when the list is empty, each pinned to
 * its CPU and, where allowed, raised to SCHED_FIFO priority 1. Each thread sleeps in 1 ms steps on
 * the monotonic clock and records every sleep that overran by more than the threshold as a stall,
 * stamped in wall-clock time. The threads append to one shared list under a mutex. stalledWithin()
 * merges the stalls of all CPUs inside a window, so stalls that overlap are counted once. stop(),
 * which the destructor also calls, clears the running flag and joins the threads.
 */
#include "stallwatch.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace testbed {

namespace {

// Nanoseconds on the given clock, from a single clock_gettime reading.
uint64_t nowNs(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

// An empty CPU list means every online CPU. Each thread starts at once in watch() and runs until
// stop().
StallWatch::StallWatch(const std::vector<int>& cpus, uint64_t threshold_ns) : threshold_ns_(threshold_ns) {
    std::vector<int> watched = cpus;
    if (watched.empty()) {
        for (int cpu = 0; cpu < sysconf(_SC_NPROCESSORS_ONLN); ++cpu) {
            watched.push_back(cpu);
        }
    }
    for (int cpu : watched) {
        threads_.emplace_back(&StallWatch::watch, this, cpu);
    }
}

StallWatch::~StallWatch() {
    stop();
}

// The flag is cleared before joining so that each loop exits within about one sleep period. A
// second call finds no joinable thread and returns.
void StallWatch::stop() {
    running_.store(false);
    for (std::thread& t : threads_) {
        if (t.joinable()) {
            t.join();
        }
    }
}

void StallWatch::watch(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    // If SCHED_FIFO is refused, real_time_ is cleared and the thread goes on at normal priority.
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
    sched_param param{};
    param.sched_priority = 1;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
        real_time_.store(false);
    }
    const timespec period{0, 1000000};
    while (running_.load(std::memory_order_relaxed)) {
        // Wall time taken before the sleep stamps the stall, while the overrun is measured on the
        // monotonic clock. For example, with a 2 ms threshold a sleep of 3.5 ms exceeds 3 ms and
        // is recorded.
        const uint64_t before = nowNs(CLOCK_MONOTONIC), wall = nowNs(CLOCK_REALTIME);
        clock_nanosleep(CLOCK_MONOTONIC, 0, &period, nullptr);
        const uint64_t slept = nowNs(CLOCK_MONOTONIC) - before;
        if (slept > 1000000 + threshold_ns_) {
            std::lock_guard<std::mutex> guard(lock_);
            stalls_.push_back({cpu, wall, wall + slept});
        }
    }
}

std::vector<StallWatch::Stall> StallWatch::stalls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stalls_;
}

// Each stall is clipped to the window, then the spans are sorted and swept, counting only the part
// past what earlier spans reached. For example, stalls [10, 20] and [15, 30] in the window [0, 25]
// clip to [10, 20] and [15, 25] and give 10 + 5 = 15.
uint64_t StallWatch::stalledWithin(uint64_t from_ns, uint64_t to_ns) const {
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (const Stall& s : stalls()) {
        const uint64_t a = std::max(s.from_ns, from_ns), b = std::min(s.to_ns, to_ns);
        if (a < b) {
            spans.emplace_back(a, b);
        }
    }
    std::sort(spans.begin(), spans.end());
    uint64_t total = 0, reached = from_ns;
    for (const auto& [a, b] : spans) {
        if (b > reached) {
            total += b - std::max(a, reached);
            reached = b;
        }
    }
    return total;
}

}  // namespace testbed
