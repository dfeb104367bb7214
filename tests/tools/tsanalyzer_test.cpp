// The analyser on packets built by the test: the continuity counter rules, the tables that must
// come back within 0.5 s, and datagrams with and without RTP.
#include "tsanalyzer.h"

#include <gtest/gtest.h>

#include "dvb/psisi_test_support.h"

namespace {

using psisi_test::Bytes;
constexpr int64_t MS = 1000000;

// A packet of `pid`: payload only, or adaptation field only (with the discontinuity_indicator
// when asked).
Bytes packet(int pid, int cc, bool payload = true, bool discontinuity = false) {
    Bytes p(188, 0xFF);
    p[0] = 0x47;
    p[1] = static_cast<unsigned char>(pid >> 8);
    p[2] = static_cast<unsigned char>(pid);
    p[3] = static_cast<unsigned char>((payload ? 0x10 : 0x20) | cc);
    if (discontinuity || !payload) {
        p[3] |= 0x20;
        p[4] = payload ? 1 : 183;
        p[5] = discontinuity ? 0x80 : 0x00;
    }
    return p;
}

TEST(TsAnalyzer, ContinuityCounterRules) {
    struct Step {
        int cc;
        bool payload = true;
        bool discontinuity = false;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        uint64_t errors;
    };
    const Case cases[] = {
        {"in order across the wrap", {{14}, {15}, {0}, {1}}, 0},
        {"one repetition is allowed", {{3}, {4}, {4}, {5}}, 0},
        {"a third copy is not", {{3}, {4}, {4}, {4}, {5}}, 1},
        {"a lost packet", {{3}, {5}, {6}}, 1},
        {"out of order", {{3}, {5}, {4}}, 2},
        {"no payload, no increment", {{3}, {3, false}, {4}}, 0},
        {"no payload, but incremented", {{3}, {4, false}, {4}}, 1},
        {"discontinuity_indicator", {{3}, {9, true, true}, {10}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TsAnalyzer a({});
        int64_t t = 0;
        for (const Step& s : c.steps) {
            EXPECT_EQ(a.packet(packet(0x100, s.cc, s.payload, s.discontinuity).data(), t += MS),
                      SyncTracker::GOOD);
        }
        EXPECT_EQ(a.totals()[CONTINUITY_COUNT_ERROR], c.errors);
        EXPECT_EQ(a.pid(0x100).errors[CONTINUITY_COUNT_ERROR], c.errors);
        EXPECT_EQ(a.firstPriorityErrors(), c.errors);
    }
}

TEST(TsAnalyzer, TablesMustComeBackWithinHalfASecond) {
    psisi_test::initCrc();
    const Bytes pat = psisi_test::packetise(psisi_test::longSection(0x00, 1, 0, {0, 7, 0xE1, 0x00}), 0)[0];
    // PMT of program 7: PCR PID 0x101, one video stream 0x101.
    const Bytes pmt_section =
        psisi_test::longSection(0x02, 7, 0, {0xE1, 0x01, 0xF0, 0x00, 0x02, 0xE1, 0x01, 0xF0, 0x00});
    const Bytes pmt = psisi_test::packetise(pmt_section, 0x100)[0];
    TsAnalyzer a({});
    a.begin(0);
    int cc_pat = 0, cc_pmt = 0;
    auto send = [&](const Bytes& p, int& cc, int64_t t) {
        Bytes q = p;
        q[3] = static_cast<unsigned char>(0x10 | (cc++ & 0x0F));
        a.packet(q.data(), t);
    };
    // PAT every 400 ms, then a gap of 600 ms; the PMT every 400 ms until it stops after 1 s.
    for (int64_t t : {300, 700, 1100, 1700, 2100}) {
        send(pat, cc_pat, t * MS);
        if (t <= 1100) {
            send(pmt, cc_pmt, t * MS + MS);
        }
    }
    a.finish(2300 * MS);
    EXPECT_EQ(a.totals()[PAT_ERROR], 1u);
    // Missing from 1.101 s to the end, found once at the end.
    EXPECT_EQ(a.totals()[PMT_ERROR], 1u);
    EXPECT_EQ(a.pid(0x100).errors[PMT_ERROR], 1u);
    EXPECT_EQ(a.pat().intervals.count, 4u);
    EXPECT_EQ(a.pat().intervals.max_ns, 600 * MS);
    ASSERT_EQ(a.programs().count(7), 1u);
    EXPECT_EQ(a.programs().at(7).pcr_pid, 0x101);
    EXPECT_EQ(a.programs().at(7).streams, (std::map<int, int>{{0x101, 0x02}}));
    // The video PID never came, but 2 s is within the PID timeout of 5 s.
    EXPECT_EQ(a.totals()[PID_ERROR], 0u);
    EXPECT_EQ(a.events().size(), 2u);
    EXPECT_EQ(a.events()[0].time_ns, 1700 * MS);
    EXPECT_EQ(a.events()[0].indicator, PAT_ERROR);
}

TEST(TsAnalyzer, ProgramsFollowThePatSections) {
    auto patPacket = [](int version, int section, int last, const Bytes& programs, int cc) {
        Bytes p =
            psisi_test::packetise(psisi_test::longSection(0x00, 1, version, programs, section, last), 0)[0];
        p[3] = static_cast<unsigned char>(0x10 | cc);
        return p;
    };
    TsAnalyzer a({});
    // Version 0 in two sections: program 1 on PMT PID 0x100, program 2 on 0x200.
    a.packet(patPacket(0, 0, 1, {0, 1, 0xE1, 0x00}, 0).data(), 0);
    EXPECT_EQ(a.programs().size(), 1u);
    a.packet(patPacket(0, 1, 1, {0, 2, 0xE2, 0x00}, 1).data(), MS);
    ASSERT_EQ(a.programs().size(), 2u);
    EXPECT_EQ(a.programs().at(2).pmt_pid, 0x200);
    EXPECT_EQ(a.pid(0x200).kind, "PMT");
    // Version 1 in one section: program 2 gone, program 1 moved to PMT PID 0x300.
    a.packet(patPacket(1, 0, 0, {0, 1, 0xE3, 0x00}, 2).data(), 2 * MS);
    ASSERT_EQ(a.programs().size(), 1u);
    EXPECT_EQ(a.programs().at(1).pmt_pid, 0x300);
    EXPECT_EQ(a.pid(0x100).kind, "");
    EXPECT_EQ(a.pid(0x300).program, 1);
    EXPECT_EQ(a.transportStreamId(), 1);
    EXPECT_EQ(a.firstPriorityErrors() + a.secondPriorityErrors(), 0u);
}

TEST(TsAnalyzer, DatagramsWithAndWithoutRtp) {
    Bytes two;
    psisi_test::append(two, packet(0x100, 0));
    psisi_test::append(two, packet(0x100, 1));
    // RTP with one CSRC and a header extension of one word in front of the packets.
    Bytes rtp = {0x91, 33, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 9, 9, 9, 9, 0xBE, 0xDE, 0, 1, 7, 7, 7, 7};
    psisi_test::append(rtp, two);
    Bytes odd = two;
    odd.resize(300);
    TsAnalyzer a({});
    a.datagram(two.data(), two.size(), MS);
    a.datagram(rtp.data(), rtp.size(), 2 * MS);
    a.datagram(odd.data(), odd.size(), 3 * MS);
    EXPECT_EQ(a.datagrams(), 3u);
    EXPECT_EQ(a.rtpDatagrams(), 1u);
    EXPECT_EQ(a.oddDatagrams(), 1u);
    EXPECT_EQ(a.packets(), 5u);
    EXPECT_EQ(a.totals()[SYNC_BYTE_ERROR], 0u);
    // 0 1 | 0 1 | 0: the counter jumps back twice.
    EXPECT_EQ(a.totals()[CONTINUITY_COUNT_ERROR], 2u);
}

}  // namespace
