// The stall watch on this machine: a CPU taken away from its watcher for a known time (by a
// real-time thread of higher priority that spins on it) is recorded as a stall of that time.
#include "stallwatch.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <chrono>
#include <thread>

namespace {

uint64_t realtimeNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

TEST(StallWatch, RecordsTheTimeACpuWasTakenFromIt) {
    testbed::StallWatch watch;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!watch.realTime()) {
        GTEST_SKIP() << "no real-time policy for the watchers (needs root or CAP_SYS_NICE)";
    }
    uint64_t from = 0, to = 0;
    std::thread hog([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(0, &set);
        pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
        sched_param param{};
        param.sched_priority = 2;
        ASSERT_EQ(pthread_setschedparam(pthread_self(), SCHED_FIFO, &param), 0);
        from = realtimeNs();
        while (realtimeNs() - from < 40000000) {
        }
        to = realtimeNs();
    });
    hog.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    watch.stop();

    bool seen = false;
    for (const testbed::StallWatch::Stall& s : watch.stalls())
        seen = seen || (s.cpu == 0 && s.from_ns <= from + 2000000 && s.to_ns + 2000000 >= to);
    EXPECT_TRUE(seen) << "no stall of CPU 0 covering the 40 ms it was taken";
    // Counted once within any window around it, and not outside the window asked for.
    const uint64_t within = watch.stalledWithin(from - 1000000000, to + 1000000000);
    EXPECT_GE(within, to - from - 2000000);
    EXPECT_EQ(watch.stalledWithin(from + 10000000, from + 20000000), 10000000u);
}

}  // namespace
