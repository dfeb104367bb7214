// PCR timing: a sender clock with an offset and a drift against ours leaves no residual; jitter
// does, and a PCR discontinuity does not count as jitter.
#include "pcrtiming.h"

#include <gtest/gtest.h>

namespace {

TEST(PcrTiming, RemovesOffsetAndDriftAndKeepsJitter) {
    PcrTiming timing;
    const int64_t epoch = 1700000000LL * 1000000000;
    // 1000 PCRs 20 ms apart; our clock runs 100 ppm slow against the sender's; every tenth PCR
    // arrives 2 ms late. After 500 PCRs the PCR restarts from another base.
    for (int i = 0; i < 1000; ++i) {
        const bool restart = i == 500;
        const uint64_t pcr = (i < 500 ? 123456789ULL : 5ULL) + static_cast<uint64_t>(i % 500) * 540000;
        int64_t arrival = epoch + static_cast<int64_t>(i * 20e6 * (1 - 100e-6));
        if (i % 10 == 5) {
            arrival += 2000000;
        }
        timing.add(arrival, pcr, restart);
    }
    const PcrTiming::Figures f = timing.figures();
    EXPECT_EQ(f.count, 1000u);
    EXPECT_NEAR(f.drift_ppm, 100.0, 0.5);
    // The late tenth pulls the line up by 0.2 ms: the rest sit 0.2 ms below it, the late ones 1.8 above.
    EXPECT_NEAR(f.p50_ms, 0.2, 0.01);
    EXPECT_NEAR(f.p99_ms, 1.8, 0.01);
    EXPECT_NEAR(f.max_ms, 1.8, 0.01);

    EXPECT_EQ(PcrTiming().figures().count, 0u);
}

}  // namespace
