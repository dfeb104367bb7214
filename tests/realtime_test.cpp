#include "realtime.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "utils.h"

namespace {

TEST(TimeBase, RunsAtFiftyMegahertz) {
    uint64_t ticks = realtime::tsc_calibrate();
    // One second of the monotonic clock; generous bounds for a loaded machine.
    EXPECT_GT(ticks, 49000000u);
    EXPECT_LT(ticks, 52000000u);
}

TEST(TimeBase, NeverGoesBackwards) {
    uint64_t prev_tsc = realtime::get_tsc(), prev_us = utils::now_us(), prev_ns = utils::now_ns();
    for (int i = 0; i < 100000; ++i) {
        uint64_t tsc = realtime::get_tsc(), us = utils::now_us(), ns = utils::now_ns();
        ASSERT_GE(tsc, prev_tsc);
        ASSERT_GE(us, prev_us);
        ASSERT_GE(ns, prev_ns);
        prev_tsc = tsc;
        prev_us = us;
        prev_ns = ns;
    }
    // The clocks agree with each other within a millisecond.
    EXPECT_LT(
        std::llabs(static_cast<long long>(utils::now_ns() / 1000) - static_cast<long long>(utils::now_us())),
        1000);
    EXPECT_LT(std::llabs(static_cast<long long>(realtime::get_tsc()) -
                         static_cast<long long>(utils::now_ns() / realtime::NS_PER_TICK)),
              50000);
}

}  // namespace
