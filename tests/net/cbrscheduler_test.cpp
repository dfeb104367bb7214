// The constant-bitrate grid on its own: slot labels and departures by exact arithmetic, the line
// that PCRs draw, relabelling when that line jumps, and giving up after a stall.
#include "net/linux_pf_packet/cbrscheduler.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "net/linux_pf_packet/tspcr.h"

namespace {

constexpr uint64_t RANGE = CbrScheduler::PCR_RANGE;
constexpr unsigned long long T0 = 1000000;  // ticks
// 4 Mbit/s: a packet is 376 us, 10152 units of 27 MHz, 18800 ticks.
constexpr uint64_t RATE = 4000000;
constexpr uint64_t UNITS = 10152;
constexpr unsigned long long TICKS = 18800;

// The labels of the next datagram's slots, relative to slot 0's.
std::vector<uint64_t> labels(const CbrScheduler& grid) {
    std::vector<uint64_t> out;
    for (unsigned j = 0; j < grid.perDatagram(); ++j)
        out.push_back((grid.slotPcr(j) + RANGE - grid.slotPcr(0)) % RANGE);
    return out;
}

TEST(CbrSchedulerTest, SlotsFollowTheRateExactly) {
    CbrScheduler grid;
    ASSERT_TRUE(grid.configure(RATE, 7, T0));
    // The first datagram leaves when its seventh slot's time has come.
    EXPECT_FALSE(grid.due(T0 + 6 * TICKS - 1));
    ASSERT_TRUE(grid.due(T0 + 6 * TICKS));
    for (unsigned j = 0; j < 7; ++j) {
        EXPECT_EQ(grid.slotTime(j), T0 + j * TICKS) << j;
        EXPECT_EQ(labels(grid)[j], j * UNITS) << j;
    }
    grid.advance();
    ASSERT_TRUE(grid.due(T0 + 13 * TICKS));
    EXPECT_EQ(grid.slotTime(0), T0 + 7 * TICKS);
    EXPECT_EQ(grid.slotPcr(0), 7 * UNITS);
    EXPECT_FALSE(grid.takeDiscontinuity());
}

// A rate that does not divide the packet's units: after a million slots the label is still the
// exact quotient, rounded to the nearest unit, and neighbouring slots differ by the quotient or
// one more.
TEST(CbrSchedulerTest, FractionalSlotsAddUpWithoutDrift) {
    constexpr uint64_t rate = 3000001;
    CbrScheduler grid;
    ASSERT_TRUE(grid.configure(rate, 1, T0));
    const unsigned __int128 per_packet = 1504ull * 27000000ull;
    uint64_t first = 0;
    for (uint64_t k = 0; k <= 1000000; ++k) {
        ASSERT_TRUE(grid.due(grid.nextDue()));
        if (k == 0)
            first = grid.slotPcr(0);
        if (k == 1000000) {
            const unsigned __int128 exact_twice = 2 * per_packet * k / rate;
            const uint64_t rounded = static_cast<uint64_t>((exact_twice + 1) / 2);
            EXPECT_EQ((grid.slotPcr(0) + RANGE - first) % RANGE, rounded % RANGE);
        }
        grid.advance();
    }
}

TEST(CbrSchedulerTest, PcrsDrawTheLineAndJumpsMoveTheLabels) {
    CbrScheduler grid;
    ASSERT_TRUE(grid.configure(RATE, 7, T0));
    ASSERT_TRUE(grid.due(T0 + 6 * TICKS));
    const unsigned long long keep = grid.slotTime(0);

    // The first PCR, to leave 150 ms from now: the next datagram keeps its departure and its
    // first slot is labelled with the program time of that departure.
    const uint64_t pcr = 5000000;
    const unsigned long long sent = keep + 150 * 50000;
    grid.onPcr(pcr, sent);
    ASSERT_TRUE(grid.due(keep + 6 * TICKS));
    EXPECT_EQ(grid.slotTime(0), keep);
    EXPECT_EQ(grid.slotPcr(0), pcr - 150 * 27000);
    EXPECT_TRUE(grid.takeDiscontinuity());
    EXPECT_FALSE(grid.takeDiscontinuity());
    // A slot labelled with the PCR's own program time leaves when the schedule sends the PCR.
    for (unsigned d = 0; d < 1000 && grid.slotPcr(0) < pcr; ++d) {
        grid.advance();
        ASSERT_TRUE(grid.due(grid.nextDue()));
    }
    EXPECT_LE(grid.slotTime(0) > sent ? grid.slotTime(0) - sent : sent - grid.slotTime(0), 7 * TICKS);

    // Drift of a few ticks moves the departures, not the labels.
    const uint64_t before = grid.slotPcr(0);
    grid.onPcr(pcr + 40 * 27000, sent + 40 * 50000 + 30);
    ASSERT_TRUE(grid.due(grid.nextDue()));
    EXPECT_EQ(grid.slotPcr(0), before);
    EXPECT_FALSE(grid.takeDiscontinuity());
    EXPECT_EQ(grid.jumps(), 1u);

    // Another source: PCRs of another clock whose line is elsewhere. The next datagram leaves
    // when it would have, its labels are the new clock's, and the next PCR is flagged.
    const unsigned long long departure = grid.slotTime(0);
    grid.onPcr(900000000, sent + 60 * 50000);
    ASSERT_TRUE(grid.due(grid.nextDue()));
    // (to the 27 MHz unit the label is rounded to: two ticks)
    EXPECT_NEAR(static_cast<double>(grid.slotTime(0)), static_cast<double>(departure), 2);
    const long long behind_units = (static_cast<long long>(departure) - static_cast<long long>(sent + 60 * 50000)) * 27 / 50;
    EXPECT_EQ(static_cast<long long>(grid.slotPcr(0)), 900000000 + behind_units);
    EXPECT_EQ(labels(grid)[6], 6 * UNITS);
    EXPECT_TRUE(grid.takeDiscontinuity());
    EXPECT_EQ(grid.jumps(), 2u);
}

TEST(CbrSchedulerTest, LabelsWrapWithThePcr) {
    CbrScheduler grid;
    ASSERT_TRUE(grid.configure(RATE, 7, T0));
    const uint64_t near_end = RANGE - 27000;  // 1 ms before the wrap
    grid.onPcr(near_end, T0);
    grid.takeDiscontinuity();
    // Past the wrap the PCRs continue on the same line: no jump.
    grid.onPcr(13000, T0 + 40000 * 50 / 27);
    EXPECT_EQ(grid.jumps(), 1u);
    bool wrapped = false;
    uint64_t last = 0;
    for (unsigned d = 0; d < 20; ++d) {
        ASSERT_TRUE(grid.due(grid.nextDue()));
        for (unsigned j = 0; j < 7; ++j) {
            const uint64_t label = grid.slotPcr(j);
            ASSERT_LT(label, RANGE);
            if (d + j > 0) {
                EXPECT_EQ((label + RANGE - last) % RANGE, UNITS);
            }
            wrapped |= label < last;
            last = label;
        }
        grid.advance();
    }
    EXPECT_TRUE(wrapped);
    EXPECT_FALSE(grid.takeDiscontinuity());
}

// After a stall the grid gives up whole datagrams rather than sending them in a burst, and the
// next PCR says so.
TEST(CbrSchedulerTest, AStallIsSkippedInWholeDatagrams) {
    CbrScheduler grid;
    ASSERT_TRUE(grid.configure(RATE, 7, T0));
    const unsigned long long now = T0 + 6 * TICKS + CbrScheduler::MAX_BEHIND + 10 * 7 * TICKS + 5;
    ASSERT_TRUE(grid.due(now));
    EXPECT_EQ(grid.skippedSlots() % 7, 0u);
    EXPECT_GT(grid.skippedSlots(), 0u);
    EXPECT_LE(grid.slotTime(6), now);
    EXPECT_GT(grid.slotTime(6) + 7 * TICKS, now);
    EXPECT_EQ(labels(grid)[6], 6 * UNITS);
    EXPECT_TRUE(grid.takeDiscontinuity());
    // A datagram a little late is sent late, not skipped.
    const unsigned long long next_last = grid.slotTime(6) + 7 * TICKS;
    grid.advance();
    ASSERT_TRUE(grid.due(next_last + 50000));
    EXPECT_FALSE(grid.takeDiscontinuity());
}

TEST(CbrSchedulerTest, RefusesWhatItCannotRun) {
    CbrScheduler grid;
    EXPECT_FALSE(grid.configure(RATE, 0, T0));
    EXPECT_FALSE(grid.enabled());
    EXPECT_FALSE(grid.configure(RATE, 8, T0));
    EXPECT_FALSE(grid.due(grid.nextDue()));
    EXPECT_TRUE(grid.configure(0, 7, T0));
    EXPECT_FALSE(grid.enabled());
}

TEST(CbrSchedulerTest, RestampChangesOnlyThePcr) {
    std::array<unsigned char, 188> packet;
    packet.fill(0x5A);
    packet[0] = 0x47;
    packet[3] = 0x30;
    tspcr::writePcr(packet.data(), 123456789, false, 20);
    packet[5] |= 0x40;  // random access
    std::array<unsigned char, 188> expected = packet;
    CbrScheduler::restamp(packet.data(), 987654321, true);
    EXPECT_EQ(tspcr::readPcr(packet.data()), 987654321u);
    EXPECT_TRUE(tspcr::discontinuity(packet.data()));
    EXPECT_EQ(packet[5], expected[5] | 0x80);
    for (unsigned i = 0; i < 188; ++i) {
        if (i < 5 || i > 11) {
            EXPECT_EQ(packet[i], expected[i]) << i;
        }
    }
}

}  // namespace
