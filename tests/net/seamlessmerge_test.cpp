/*
 * Tests a merge of two legs that carry the same numbered stream of datagrams. A fixture builds
 * datagrams of 188-byte packets with the sender's number inside and offers each one with a leg, a
 * 16-bit sequence number and an arrival time. It records whatever the merge releases through a
 * method callback. Each send polls the merge at its own time before offering, so gaps can expire
 * as time moves on. A parameterized suite works out the expected output and counters from each
 * leg's delay and losses, and single tests check holding, the window, late copies, restarts,
 * strays and hold overflow.
 */
#include "net/linux_pf_packet/seamlessmerge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <tuple>
#include <vector>

namespace {

// Times count MS units per millisecond, so one unit is a nanosecond; leg1_behind_us is therefore
// divided by 1000 to compare in milliseconds.
constexpr unsigned long long MS = 1000000;

// Collects what the merge releases; each datagram carries its sender's number in its first
// packet (bytes 4-7) so that the output can be checked against the sender.
struct Output {
    struct Datagram {
        uint32_t number;
        unsigned count;
        unsigned long long t;
    };
    std::vector<Datagram> datagrams;

    // count is the number of packets in the datagram and t is the release time the merge gives it,
    // not the time it was polled.
    void take(const unsigned char* p, unsigned count, unsigned long long t) {
        uint32_t number;
        // The copy goes through memcpy so that bytes 4-7 need no alignment; host byte order
        // matches what send wrote.
        std::memcpy(&number, p + 4, 4);
        datagrams.push_back({number, count, t});
    }
    std::vector<uint32_t> numbers() const {
        std::vector<uint32_t> out;
        for (const auto& d : datagrams) {
            out.push_back(d.number);
        }
        return out;
    }
};

struct Fixture {
    Output out;
    // The 50 acts as the gap window in milliseconds: the late-copy test relies on a gap opened at
    // 1 ms being given up by 60 ms.
    SeamlessMerge merge{SeamlessMerge::Release::from_method<Output, &Output::take>(&out), 50};

    // count must stay at or below 7 to fit the buffer. Polling before offering lets every expiry
    // due by t happen before this datagram is seen.
    void send(unsigned leg, uint16_t seq, uint32_t number, unsigned long long t, unsigned count = 7) {
        unsigned char packets[7 * 188] = {};
        for (unsigned k = 0; k < count; ++k) {
            // Each packet starts with the transport stream sync byte 0x47.
            packets[k * 188] = 0x47;
        }
        // The number goes only into the first packet, just after its sync byte.
        std::memcpy(packets + 4, &number, 4);
        merge.poll(t);
        merge.offer(leg, seq, packets, count, t);
    }
};

// Half-open range: range(0, 2) is {0, 1}.
std::vector<uint32_t> range(uint32_t from, uint32_t to) {
    std::vector<uint32_t> out;
    for (uint32_t n = from; n < to; ++n) {
        out.push_back(n);
    }
    return out;
}

// One sender, two paths: datagram i leaves at i ms with sequence number first + i; each leg adds
// its delay and loses the datagrams in its set.
struct Paths {
    const char* name;
    // Number of datagrams the sender emits.
    unsigned count;
    // Sequence of datagram 0; later ones wrap modulo 65536.
    uint16_t first;
    // Extra arrival delay per leg, in time units.
    unsigned long long delay[2];
    // Indices each leg never delivers.
    std::set<unsigned> lose[2];
};

class SeamlessPaths : public ::testing::TestWithParam<Paths> {};

TEST_P(SeamlessPaths, EveryNumberOnceInOrderAndCountsPerLeg) {
    const Paths& p = GetParam();
    Fixture f;
    // Time comes first in the tuple so sorting gives arrival order; equal times fall back to leg 0
    // first.
    std::vector<std::tuple<unsigned long long, unsigned, unsigned>> arrivals;  // t, leg, i
    for (unsigned leg = 0; leg < 2; ++leg) {
        for (unsigned i = 0; i < p.count; ++i) {
            if (p.lose[leg].count(i) == 0) {
                arrivals.emplace_back(1000 * MS + i * MS + p.delay[leg], leg, i);
            }
        }
    }
    std::sort(arrivals.begin(), arrivals.end());
    for (const auto& [t, leg, i] : arrivals) {
        // With first 65500, sequence 65535 is reached at i 35 and i 36 wraps to 0.
        f.send(leg, static_cast<uint16_t>(p.first + i), i, t);
    }
    // Polling far ahead lets the window of every open gap pass.
    f.merge.poll(10000 * MS);
    EXPECT_FALSE(f.merge.busy());

    // Numbers that neither leg brings are given up, the others leave once each.
    std::vector<uint32_t> expected;
    unsigned given_up = 0;
    for (unsigned i = 0; i < p.count; ++i) {
        if (p.lose[0].count(i) == 0 || p.lose[1].count(i) == 0) {
            expected.push_back(i);
        } else {
            ++given_up;
        }
    }
    EXPECT_EQ(f.out.numbers(), expected);
    const auto& c = f.merge.counters();
    EXPECT_EQ(c.forwarded.load(), expected.size());
    EXPECT_EQ(c.lost.load(), given_up);
    for (unsigned leg = 0; leg < 2; ++leg) {
        // Losses count from the first datagram the leg brought.
        unsigned first = 0;
        // A leg's losses count only after its first delivery: in leg1_joins_late leg 1 loses 0-29,
        // first becomes 30, and those 30 are not counted as its losses.
        while (first < p.count && p.lose[leg].count(first) != 0) {
            ++first;
        }
        const auto lost = static_cast<uint64_t>(
            std::count_if(p.lose[leg].begin(), p.lose[leg].end(), [first](unsigned i) { return i > first; }));
        EXPECT_EQ(c.legs[leg].received.load(), p.count - p.lose[leg].size()) << "leg " << leg;
        EXPECT_EQ(c.legs[leg].lost.load(), lost) << "leg " << leg;
        EXPECT_EQ(c.legs[leg].late.load(), 0u) << "leg " << leg;
    }
    // The path difference is checked only when both legs delivered something; clean_leg0_behind
    // expects -20 ms.
    if (p.lose[0].size() < p.count && p.lose[1].size() < p.count) {
        const double behind_ms = (static_cast<double>(p.delay[1]) - static_cast<double>(p.delay[0])) / MS;
        EXPECT_NEAR(c.leg1_behind_us.load() / 1000.0, behind_ms, 0.5);
    }
    // Datagrams leave with the time they came, or would have come, on the leg ahead.
    const bool both = p.lose[0].size() < p.count && p.lose[1].size() < p.count;
    // A datagram should leave stamped with its send time plus the smaller delay, within 1 ms,
    // whichever leg carried it.
    const unsigned long long ahead = std::min(p.delay[0], p.delay[1]);
    for (size_t k = 0; k < f.out.datagrams.size(); ++k) {
        const Output::Datagram& d = f.out.datagrams[k];
        const unsigned long long sent = 1000 * MS + d.number * MS;
        if (k > 0) {
            EXPECT_LE(f.out.datagrams[k - 1].t, d.t) << "at " << k;
        }
        if (both) {
            EXPECT_NEAR(static_cast<double>(d.t - sent) / MS, static_cast<double>(ahead) / MS, 1.0)
                << "datagram " << d.number;
        }
    }
}

// every(7, 3, 200) yields 3, 10, 17 and so on up to 199.
std::set<unsigned> every(unsigned step, unsigned offset, unsigned count) {
    std::set<unsigned> out;
    for (unsigned i = offset; i < count; i += step) {
        out.insert(i);
    }
    return out;
}

// Half-open, like range.
std::set<unsigned> span(unsigned from, unsigned to) {
    std::set<unsigned> out;
    for (unsigned i = from; i < to; ++i) {
        out.insert(i);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SeamlessPaths,
    ::testing::Values(
        Paths{"clean_leg1_behind", 200, 100, {0, 20 * MS}, {{}, {}}},
        Paths{"clean_leg0_behind", 200, 100, {20 * MS, 0}, {{}, {}}},
        Paths{"loss_on_the_fast_leg", 200, 100, {0, 20 * MS}, {every(7, 3, 200), {}}},
        Paths{"independent_loss_on_both", 300, 65500, {0, 20 * MS}, {every(7, 3, 300), every(5, 1, 300)}},
        Paths{"independent_loss_equal_delay", 300, 7, {0, 0}, {every(7, 3, 300), every(5, 1, 300)}},
        Paths{"burst_on_the_fast_leg", 300, 1, {0, 20 * MS}, {span(50, 90), {}}},
        Paths{"leg0_dead", 200, 100, {0, 20 * MS}, {span(0, 200), {}}},
        Paths{"leg1_dead", 200, 100, {0, 20 * MS}, {{}, span(0, 200)}},
        Paths{"leg1_joins_late", 300, 9, {0, 20 * MS}, {every(13, 40, 300), span(0, 30)}},
        Paths{"leg1_stops_and_comes_back", 3000, 60000, {0, 20 * MS}, {every(9, 2, 3000), span(500, 1800)}},
        Paths{"leg0_gone_longer_than_a_jump",
              6000,
              65000,
              {0, 20 * MS},
              {span(1000, 5000), every(11, 0, 6000)}},
        Paths{"both_lose_the_same", 200, 100, {0, 20 * MS}, {{10, 11, 50}, {11, 50, 60}}}),
    [](const ::testing::TestParamInfo<Paths>& param_info) { return std::string(param_info.param.name); });

// Consecutive datagrams leave as they arrive; ones behind a gap wait until it is filled.
TEST(SeamlessMerge, ReleasesTheNextNumberAtOnceAndHoldsOnlyBehindAGap) {
    Fixture f;
    f.send(0, 10, 0, 0);
    f.send(0, 11, 1, 1 * MS);
    EXPECT_EQ(f.out.numbers(), range(0, 2));
    // 12 lost on leg 0: 13 and 14 wait for leg 1.
    f.send(0, 13, 3, 3 * MS);
    f.send(0, 14, 4, 4 * MS);
    EXPECT_EQ(f.out.numbers(), range(0, 2));
    EXPECT_EQ(f.merge.heldCount(), 2u);
    // Leg 1's copies of 10 and 11 are duplicates; 12 fills the gap and frees 13 and 14 with it.
    f.send(1, 10, 0, 20 * MS);
    f.send(1, 11, 1, 21 * MS);
    f.send(1, 12, 2, 22 * MS);
    EXPECT_EQ(f.out.numbers(), range(0, 5));
    EXPECT_EQ(f.merge.heldCount(), 0u);
    // The gap filled by the leg 20 ms behind leaves with the time it would have come on leg 0.
    EXPECT_EQ(f.out.datagrams[2].t, 2 * MS);
    EXPECT_EQ(f.out.datagrams[3].t, 3 * MS);
}

// With a 30 ms window, the gap at 501 opens when 502 arrives at 1 ms and expires at 1 + 30 = 31
// ms.
TEST(SeamlessMerge, AGapNeitherLegFillsIsGivenUpWhenTheWindowPasses) {
    Fixture f;
    f.merge.setWindowMs(30);
    f.send(0, 500, 0, 0);
    f.send(0, 502, 2, 1 * MS);
    f.send(0, 503, 3, 2 * MS);
    f.merge.poll(30 * MS);
    EXPECT_EQ(f.out.numbers(), range(0, 1));
    f.merge.poll(31 * MS);
    EXPECT_EQ(f.out.numbers(), (std::vector<uint32_t>{0, 2, 3}));
    EXPECT_EQ(f.merge.counters().lost.load(), 1u);
    // Leg 1 brings it after all: too late, dropped and counted; its copies of the others are
    // copies.
    f.send(1, 501, 1, 35 * MS);
    f.send(1, 502, 2, 36 * MS);
    EXPECT_EQ(f.out.numbers(), (std::vector<uint32_t>{0, 2, 3}));
    EXPECT_EQ(f.merge.counters().legs[1].late.load(), 1u);
    EXPECT_EQ(f.merge.counters().duplicates.load(), 1u);
    // A second gap behind held datagrams gets its own window, from the first one behind it.
    f.send(0, 505, 5, 40 * MS);
    f.send(0, 507, 7, 50 * MS);
    f.merge.poll(70 * MS);
    EXPECT_EQ(f.out.numbers(), (std::vector<uint32_t>{0, 2, 3, 5}));
    f.merge.poll(80 * MS);
    EXPECT_EQ(f.out.numbers(), (std::vector<uint32_t>{0, 2, 3, 5, 7}));
}

TEST(SeamlessMerge, ALateCopyOfAGivenUpNumberIsNoPathDifference) {
    Fixture f;
    // A large base checks that big time values still give an exact 70000 us.
    const unsigned long long base = 1700000000000 * MS;
    f.send(0, 0, 0, base);
    f.send(0, 2, 2, base + 1 * MS);
    // Gap 1 expires at 1 + 50 = 51 ms, before this poll.
    f.merge.poll(base + 60 * MS);
    f.send(1, 1, 1, base + 70 * MS);
    EXPECT_EQ(f.merge.counters().legs[1].late.load(), 1u);
    EXPECT_FALSE(f.merge.counters().measured.load());
    // 2 came on leg 0 at 1 ms and on leg 1 at 71 ms, which gives the first measure: 70 ms.
    f.send(1, 2, 2, base + 71 * MS);
    EXPECT_EQ(f.merge.counters().leg1_behind_us.load(), 70000);
}

// Leg 1 lags by 20 ms; the sequence jumps from 1099 to 40100 at datagram 100, on both legs.
TEST(SeamlessMerge, FollowsASenderRestartOnBothLegsWithinTwoDatagrams) {
    Fixture f;
    // Leg 1 is 20 datagrams behind; the sender restarts at datagram 100 from sequence 40000.
    std::vector<std::tuple<unsigned long long, unsigned, uint16_t, uint32_t>> arrivals;
    for (uint32_t i = 0; i < 200; ++i) {
        const uint16_t seq = i < 100 ? static_cast<uint16_t>(1000 + i) : static_cast<uint16_t>(40000 + i);
        arrivals.emplace_back(i * MS, 0, seq, i);
        arrivals.emplace_back(i * MS + 20 * MS, 1, seq, i);
    }
    std::sort(arrivals.begin(), arrivals.end());
    for (const auto& [t, leg, seq, number] : arrivals) {
        f.send(leg, seq, number, t);
    }
    f.merge.poll(1000 * MS);
    EXPECT_EQ(f.out.numbers(), range(0, 200));
    EXPECT_EQ(f.merge.counters().restarts.load(), 1u);
    EXPECT_EQ(f.merge.counters().lost.load(), 0u);
}

// Only leg 1 carries data, and its sequence jumps from 56 to 30050; every datagram is expected at
// once without a later poll.
TEST(SeamlessMerge, FollowsARestartThatOnlyOneLegStillCarries) {
    Fixture f;
    for (uint32_t i = 0; i < 50; ++i) {
        f.send(1, static_cast<uint16_t>(7 + i), i, i * MS);
    }
    for (uint32_t i = 50; i < 100; ++i) {
        f.send(1, static_cast<uint16_t>(30000 + i), i, i * MS);
    }
    EXPECT_EQ(f.out.numbers(), range(0, 100));
}

TEST(SeamlessMerge, AStrayFarOffTheRunIsDroppedWithoutARestart) {
    Fixture f;
    for (uint32_t i = 0; i < 10; ++i) {
        f.send(0, static_cast<uint16_t>(100 + i), i, i * MS);
    }
    // A single datagram far outside the run, carrying number 999, must not be released nor reset
    // the sequence; later arrivals shift 1 ms later.
    f.send(0, 20000, 999, 10 * MS);
    for (uint32_t i = 10; i < 20; ++i) {
        f.send(0, static_cast<uint16_t>(100 + i), i, i * MS + MS);
    }
    EXPECT_EQ(f.out.numbers(), range(0, 20));
    EXPECT_EQ(f.merge.counters().restarts.load(), 0u);
}

// All of these arrive at 1 ms, well inside the window, so number 1 can only be given up because
// the held datagrams exceed HOLD.
TEST(SeamlessMerge, AGapLongerThanTheHoldIsGivenUpToMakeRoom) {
    Fixture f;
    f.send(0, 0, 0, 0);
    // Leg 0 skips 1; what follows would overflow the hold before the window passes.
    for (uint32_t i = 2; i < SeamlessMerge::HOLD + 10; ++i) {
        f.send(0, static_cast<uint16_t>(i), i, MS);
    }
    std::vector<uint32_t> expected = {0};
    for (uint32_t i = 2; i < SeamlessMerge::HOLD + 10; ++i) {
        expected.push_back(i);
    }
    f.merge.poll(1000 * MS);
    EXPECT_EQ(f.out.numbers(), expected);
    EXPECT_EQ(f.merge.counters().lost.load(), 1u);
}

}  // namespace
