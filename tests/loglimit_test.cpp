// Which occurrences of a limited message are logged: all of them while they are rare, ten in a
// row and then one in five seconds while they come at any rate.
#include "loglimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// The occurrences (counted from 1) that are logged when `n` of them come `gap_us` apart.
std::vector<uint64_t> logged(uint64_t n, uint64_t gap_us) {
    LogLimit limit;
    std::vector<uint64_t> out;
    for (uint64_t k = 0; k < n; ++k) {
        if (limit.due(1000000 + k * gap_us))
            out.push_back(k + 1);
    }
    EXPECT_EQ(limit.occurrences(), n);
    return out;
}

TEST(LogLimit, RareAlwaysFloodsOnceInFiveSeconds) {
    // One in five seconds or rarer: every one.
    EXPECT_EQ(logged(30, 5000000).size(), 30u);
    // One a second: the allowance lasts twelve seconds (it grows back meanwhile), then one in five.
    EXPECT_EQ(logged(25, 1000000), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 16, 21}));
    // A hundred thousand a second for 12 s: the burst, then the first one of each five seconds.
    EXPECT_EQ(logged(1200000, 10), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 500001, 1000001}));
    // A quiet minute gives the whole burst back.
    LogLimit limit;
    uint64_t lines = 0;
    for (uint64_t k = 0; k < 1000; ++k)
        lines += limit.due(1000 + k);
    for (uint64_t k = 0; k < 1000; ++k)
        lines += limit.due(61000000 + k);
    EXPECT_EQ(lines, 2 * LogLimit::BURST);
}

TEST(LogLimit, ThreadsShareOneAllowance) {
    LogLimit limit;
    std::atomic<uint64_t> lines{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (uint64_t k = 0; k < 10000; ++k)
                lines += limit.due(1000);
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(limit.occurrences(), 40000u);
    EXPECT_EQ(lines.load(), LogLimit::BURST);
}

}  // namespace
