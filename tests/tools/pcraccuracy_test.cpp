// The constant-rate figures on streams built by the test: PCRs stamped exactly from their byte
// position (with the sender's clock on time or 20 ppm off), one PCR misplaced by 1 µs, and the
// faults that must restart the measurement rather than count: a PCR discontinuity, a lost packet,
// a lost RTP datagram. Then the rate over 1 s windows with known arrival times.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "pcraccuracy.h"
#include "ratewindows.h"
#include "tsanalyzer.h"

namespace {

using Packet = std::vector<unsigned char>;

constexpr uint64_t PCR_MODULUS = (1ULL << 33) * 300;
constexpr int PCR_PID = 0x100;
constexpr int VIDEO_PID = 0x101;
constexpr int NULL_PID = 0x1FFF;
// 2500 packets a second: a packet every 400 µs, 1 s windows of exactly 2500 packets.
constexpr double RATE_BPS = 2500 * 188 * 8;
constexpr int64_t PACKET_NS = 400000;
// Every 20 packets: one PCR packet, 4 video packets, 15 null packets (75 % null).
constexpr size_t CYCLE = 20;
constexpr size_t VIDEO_PER_CYCLE = 4;

Packet header(int pid, int cc, bool payload, bool adaptation) {
    Packet p(188, 0xFF);
    p[0] = 0x47;
    p[1] = static_cast<unsigned char>(pid >> 8);
    p[2] = static_cast<unsigned char>(pid);
    p[3] = static_cast<unsigned char>((payload ? 0x10 : 0) | (adaptation ? 0x20 : 0) | (cc & 0x0F));
    return p;
}

// Adaptation field only (the counter does not advance), with a PCR.
Packet pcrPacket(uint64_t pcr, bool discontinuity) {
    Packet p = header(PCR_PID, 0, false, true);
    p[4] = 183;
    p[5] = static_cast<unsigned char>(0x10 | (discontinuity ? 0x80 : 0));
    const uint64_t base = pcr / 300, ext = pcr % 300;
    p[6] = static_cast<unsigned char>(base >> 25);
    p[7] = static_cast<unsigned char>(base >> 17);
    p[8] = static_cast<unsigned char>(base >> 9);
    p[9] = static_cast<unsigned char>(base >> 1);
    p[10] = static_cast<unsigned char>((base & 1) << 7 | 0x7E | ext >> 8);
    p[11] = static_cast<unsigned char>(ext);
    return p;
}

struct Stream {
    std::vector<Packet> packets;
    std::vector<size_t> pcr_slots;  // slot of each PCR packet
};

// `cycles` cycles at RATE_BPS; the PCR of slot k is PCR_base + k bytes at the rate, on a clock
// `ppm` fast. `shift` may change the PCR (in 27 MHz units) of the PCR with a given number;
// `discontinuity_at` restarts the PCR from another base with the discontinuity_indicator.
Stream build(size_t cycles, double ppm, uint64_t base, std::function<int64_t(size_t)> shift = nullptr,
             size_t discontinuity_at = SIZE_MAX) {
    Stream s;
    int video_cc = 0;
    for (size_t c = 0; c < cycles; ++c) {
        const size_t slot = c * CYCLE;
        const size_t number = s.pcr_slots.size();
        const bool restarted = number >= discontinuity_at;
        const double seconds = static_cast<double>(slot) * 188 * 8 / RATE_BPS * (1 + ppm * 1e-6);
        int64_t pcr = static_cast<int64_t>(std::llround(seconds * 27e6)) +
                      static_cast<int64_t>(restarted ? 12345 : base) + (shift ? shift(number) : 0);
        pcr = (pcr % static_cast<int64_t>(PCR_MODULUS) + static_cast<int64_t>(PCR_MODULUS)) %
              static_cast<int64_t>(PCR_MODULUS);
        s.pcr_slots.push_back(slot);
        s.packets.push_back(pcrPacket(static_cast<uint64_t>(pcr), number == discontinuity_at));
        for (size_t v = 0; v < VIDEO_PER_CYCLE; ++v) {
            s.packets.push_back(header(VIDEO_PID, video_cc++, true, false));
        }
        while (s.packets.size() < slot + CYCLE) {
            s.packets.push_back(header(NULL_PID, 0, true, false));
        }
    }
    return s;
}

// Every packet at its place in time at RATE_BPS.
void feed(TsAnalyzer& a, const Stream& s) {
    for (size_t k = 0; k < s.packets.size(); ++k) {
        a.packet(s.packets[k].data(), static_cast<int64_t>(k) * PACKET_NS);
    }
    a.finish(static_cast<int64_t>(s.packets.size()) * PACKET_NS);
}

TEST(PcrAccuracy, ConstantRateStreamIsAccurateWhateverTheSendersClock) {
    struct Case {
        const char* name;
        double ppm;
        uint64_t base;
    };
    // 20 ppm fast, and starting 1 s before the PCR wraps; 50 ppm slow.
    for (const Case& c : {Case{"on time", 0, 0}, Case{"+20 ppm across the wrap", 20, PCR_MODULUS - 27000000},
                          Case{"-50 ppm", -50, 999}}) {
        SCOPED_TRACE(c.name);
        const Stream s = build(500, c.ppm, c.base);  // 4 s
        TsAnalyzer a({});
        feed(a, s);
        const PcrAccuracy::Figures f = a.pcrAccuracy();
        EXPECT_EQ(f.count, 500u);
        // Whole 27 MHz units: within one unit (37 ns) of the line.
        EXPECT_LT(f.max_ns, 37.0);
        EXPECT_LE(f.p999_ns, f.max_ns);
        EXPECT_EQ(f.beyond_limit, 0u);
        EXPECT_EQ(a.totals()[PCR_ACCURACY_ERROR], 0u);
        // No second-priority error at all (the stream has no PAT: that one is first-priority).
        EXPECT_EQ(a.secondPriorityErrors(), 0u);
        // The rate in the sender's PCR time, bytes over PCR seconds: 1 ppm would be 3.8 bit/s.
        EXPECT_NEAR(f.rate_bps, RATE_BPS / (1 + c.ppm * 1e-6), 0.1);
        EXPECT_DOUBLE_EQ(a.nullPercent(), 75.0);
    }
}

TEST(PcrAccuracy, OneMisplacedPcrIsFlaggedAloneWithItsError) {
    constexpr size_t MOVED = 150;
    const Stream s = build(300, 20, 5000, [](size_t n) { return n == MOVED ? 27 : 0; });  // +1 µs
    TsAnalyzer a({});
    feed(a, s);
    ASSERT_NE(a.pid(PCR_PID).pcr_accuracy, nullptr);
    const std::vector<float>& errors = a.pid(PCR_PID).pcr_accuracy->errors();
    ASSERT_EQ(errors.size(), 300u);
    EXPECT_NEAR(errors[MOVED], 1000.0, 40.0);
    for (size_t i = 0; i < errors.size(); ++i) {
        if (i != MOVED) {
            EXPECT_LT(std::fabs(errors[i]), 40.0) << i;
        }
    }
    EXPECT_EQ(a.totals()[PCR_ACCURACY_ERROR], 1u);
    EXPECT_EQ(a.pid(PCR_PID).errors[PCR_ACCURACY_ERROR], 1u);
    std::vector<TsAnalyzer::Event> flagged;
    for (const TsAnalyzer::Event& e : a.events()) {
        if (e.indicator == PCR_ACCURACY_ERROR) {
            flagged.push_back(e);
        }
    }
    ASSERT_EQ(flagged.size(), 1u);
    EXPECT_EQ(flagged[0].pid, PCR_PID);
    EXPECT_EQ(flagged[0].time_ns, static_cast<int64_t>(s.pcr_slots[MOVED]) * PACKET_NS);
    EXPECT_EQ(flagged[0].detail.rfind("PCR +9", 0), 0u) << flagged[0].detail;
    EXPECT_NEAR(a.pcrAccuracy().max_ns, 1000.0, 40.0);
    EXPECT_EQ(a.pcrAccuracy().beyond_limit, 1u);
}

TEST(PcrAccuracy, DiscontinuityAndLostPacketsRestartTheMeasurement) {
    enum Fault { DISCONTINUITY, LOST_VIDEO_PACKET, LOST_RTP_DATAGRAM, LOST_NULLS_WITHOUT_RTP };
    struct Case {
        const char* name;
        Fault fault;
        bool flagged;  // PCRs beyond 500 ns
        uint64_t continuity_errors;
    };
    const Case cases[] = {
        {"PCR restarts from another base with the discontinuity_indicator", DISCONTINUITY, false, 0},
        {"a video packet lost: the continuity counter says so", LOST_VIDEO_PACKET, false, 1},
        {"seven null packets lost: the RTP sequence says so", LOST_RTP_DATAGRAM, false, 0},
        // Nothing tells: every PCR after the gap sits 7 packets (2.8 ms) early against the line
        // fitted through both sides.
        {"seven null packets lost without RTP: nothing tells, the PCRs look wrong", LOST_NULLS_WITHOUT_RTP,
         true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Stream s = build(200, 0, 777, nullptr, c.fault == DISCONTINUITY ? 100 : SIZE_MAX);
        TsAnalyzer a({});
        // Datagrams of 7 packets; the one dropped lies in the middle of the stream.
        const size_t per = 7;
        const size_t drop_video = s.pcr_slots[100] + 1;
        size_t drop_datagram = SIZE_MAX;
        for (size_t d = s.pcr_slots[100] / per;; ++d) {
            bool nulls = true;
            for (size_t k = d * per; k < d * per + per; ++k) {
                nulls = nulls && ((s.packets[k][1] & 0x1F) << 8 | s.packets[k][2]) == NULL_PID;
            }
            if (nulls) {
                drop_datagram = d;
                break;
            }
        }
        const bool rtp = c.fault == LOST_RTP_DATAGRAM;
        uint16_t sequence = 0;
        for (size_t d = 0; d * per < s.packets.size(); ++d) {
            Packet datagram;
            if (rtp) {
                datagram = {0x80,
                            33,
                            static_cast<unsigned char>(sequence >> 8),
                            static_cast<unsigned char>(sequence),
                            0,
                            0,
                            0,
                            0,
                            0,
                            0,
                            0,
                            1};
            }
            ++sequence;
            for (size_t k = d * per; k < std::min(d * per + per, s.packets.size()); ++k) {
                if (!(c.fault == LOST_VIDEO_PACKET && k == drop_video)) {
                    datagram.insert(datagram.end(), s.packets[k].begin(), s.packets[k].end());
                }
            }
            if ((c.fault == LOST_RTP_DATAGRAM || c.fault == LOST_NULLS_WITHOUT_RTP) && d == drop_datagram) {
                continue;
            }
            a.datagram(datagram.data(), datagram.size(), static_cast<int64_t>(d * per) * PACKET_NS);
        }
        a.finish(static_cast<int64_t>(s.packets.size()) * PACKET_NS);
        const PcrAccuracy::Figures f = a.pcrAccuracy();
        EXPECT_EQ(f.count, 200u);
        if (c.flagged) {
            EXPECT_GT(a.totals()[PCR_ACCURACY_ERROR], 100u);
        } else {
            EXPECT_EQ(a.totals()[PCR_ACCURACY_ERROR], 0u);
        }
        EXPECT_EQ(a.totals()[CONTINUITY_COUNT_ERROR], c.continuity_errors);
        EXPECT_EQ(a.totals()[PCR_DISCONTINUITY_INDICATOR_ERROR], 0u);
        if (!c.flagged) {
            EXPECT_LT(f.max_ns, 37.0);
            EXPECT_NEAR(f.rate_bps, RATE_BPS, 0.01);
        }
    }
}

TEST(PcrAccuracy, LongRunsAreCutAndShortRunsSayNothing) {
    // Exact PCRs, 1000 bytes (1000 × 27 units) apart: a run is cut after MAX_RUN PCRs; a run of two
    // after it fits any line and is left out, though it counts toward the rate.
    for (const size_t total : {PcrAccuracy::MAX_RUN + 2, PcrAccuracy::MAX_RUN + 3}) {
        PcrAccuracy accuracy;
        for (uint64_t i = 0; i < total; ++i) {
            accuracy.add(i * 1000, (i * 27000) % PCR_MODULUS, -1);
        }
        accuracy.finish();
        const PcrAccuracy::Figures f = accuracy.figures();
        EXPECT_EQ(f.count, total == PcrAccuracy::MAX_RUN + 2 ? PcrAccuracy::MAX_RUN : total);
        EXPECT_LT(f.max_ns, 1.0);
        EXPECT_DOUBLE_EQ(f.rate_bps, 8e6);
    }
}

TEST(RateWindows, WholeOneSecondWindowsOfArrivalTime) {
    // Through the analyser: packets exactly 400 µs apart, 3.2 s: three whole windows of 2500.
    {
        const Stream s = build(400, 0, 0);
        TsAnalyzer a({});
        for (size_t k = 0; k < 8000; ++k) {
            a.packet(s.packets[k].data(), 1000000000000 + static_cast<int64_t>(k) * PACKET_NS);
        }
        const RateWindows::Figures f = a.rateWindows();
        EXPECT_EQ(f.windows, 3u);
        EXPECT_DOUBLE_EQ(f.mean_bps, RATE_BPS);
        EXPECT_DOUBLE_EQ(f.min_bps, RATE_BPS);
        EXPECT_DOUBLE_EQ(f.max_bps, RATE_BPS);
        EXPECT_DOUBLE_EQ(f.deviation_percent, 0.0);
    }
    // Uneven windows: 1000, 900, 1100 bytes, a second with nothing, 1000 bytes, and a last window
    // still open at the end. A datagram a little late in the order counts in the open window.
    RateWindows w;
    const int64_t S = RateWindows::WINDOW_NS;
    const int64_t t0 = 5 * S + 123;
    w.add(t0, 600);
    w.add(t0 + S - 1, 400);
    w.add(t0 + S, 900);
    w.add(t0 + S - 10, 0);
    w.add(t0 + 2 * S + S / 2, 1100);
    w.add(t0 + 4 * S, 500);
    w.add(t0 + 4 * S - 5, 500);
    w.add(t0 + 5 * S, 7777);
    const RateWindows::Figures f = w.figures();
    EXPECT_EQ(f.windows, 5u);
    EXPECT_DOUBLE_EQ(f.mean_bps, 4000.0 * 8 / 5);
    EXPECT_DOUBLE_EQ(f.min_bps, 0.0);
    EXPECT_DOUBLE_EQ(f.max_bps, 1100.0 * 8);
    EXPECT_DOUBLE_EQ(f.deviation_percent, 100.0);
    EXPECT_EQ(RateWindows().figures().windows, 0u);
}

}  // namespace
