// The clock of a recorded stream: packet positions between PCRs, beyond the first and the last,
// and across a PCR discontinuity.
#include "streamclock.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t PCR_MODULUS = (1ULL << 33) * 300;

TEST(StreamClock, PlacesPacketsBetweenPcrs) {
    // A PCR every 100 packets, 1 ms of PCR per 10 packets (100 µs per packet), across the wrap.
    StreamClock clock;
    const uint64_t start = PCR_MODULUS - 27000 * 15;
    for (uint64_t i = 10; i <= 510; i += 100) {
        clock.add(i, (start + (i - 10) * 2700) % PCR_MODULUS, false);
    }
    // After a discontinuity with a new base, the bitrate seen before bridges the step.
    clock.add(610, 5, true);
    clock.add(710, 5 + 270000, false);
    ASSERT_TRUE(clock.finish());
    EXPECT_EQ(clock.timeNs(10), 0);
    EXPECT_EQ(clock.timeNs(0), -1000000);    // before the first PCR
    EXPECT_EQ(clock.timeNs(60), 5000000);    // between two
    EXPECT_EQ(clock.timeNs(160), 15000000);  // across the wrap
    EXPECT_EQ(clock.timeNs(610), 60000000);  // bridged
    EXPECT_EQ(clock.timeNs(660), 65000000);
    EXPECT_EQ(clock.timeNs(1710), 170000000);  // after the last
    EXPECT_EQ(clock.timeNs(60), 5000000);      // back again

    StreamClock lonely;
    lonely.add(3, 1000, false);
    EXPECT_FALSE(lonely.finish());
}

}  // namespace
