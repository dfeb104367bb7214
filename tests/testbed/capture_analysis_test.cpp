// The analyses the test-bed tests judge the engine by, on captures made up here: which
// datagrams count, what a forwarding fault looks like, and where the schedule's segments and
// lines lie.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "capture.h"
#include "forwarding.h"
#include "pcrtiming.h"
#include "switchtimes.h"

namespace {

using testbed::Bytes;
using testbed::CapturedFrame;
using testbed::CapturedTs;

constexpr uint64_t T0 = 1797000000000000000ull;  // a capture time in ns
constexpr uint64_t MS = 1000000;

// A TS packet of `pid` whose payload is filled with `tag`; with a PCR (27 MHz) when pcr >= 0.
Bytes tsPacket(int pid, int cc, uint8_t tag, long long pcr = -1) {
    Bytes p(188, tag);
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>(pid >> 8);
    p[2] = static_cast<uint8_t>(pid);
    p[3] = static_cast<uint8_t>(0x10 | (cc & 0x0F));
    if (pcr >= 0) {
        p[3] |= 0x20;
        p[4] = 7;
        p[5] = 0x10;
        const unsigned long long base = static_cast<unsigned long long>(pcr) / 300, ext = pcr % 300;
        p[6] = static_cast<uint8_t>(base >> 25);
        p[7] = static_cast<uint8_t>(base >> 17);
        p[8] = static_cast<uint8_t>(base >> 9);
        p[9] = static_cast<uint8_t>(base >> 1);
        p[10] = static_cast<uint8_t>((base & 1) << 7 | 0x7E | ext >> 8);
        p[11] = static_cast<uint8_t>(ext);
    }
    return p;
}

// An Ethernet/IPv4/UDP frame to port 5000 with `payload`.
CapturedFrame udpFrame(uint64_t ns, const Bytes& payload) {
    Bytes f(42, 0);
    f[12] = 0x08;
    f[14] = 0x45;
    f[23] = 17;
    f[36] = 5000 >> 8;
    f[37] = 5000 & 0xFF;
    const size_t udp = payload.size() + 8;
    f[38] = static_cast<uint8_t>(udp >> 8);
    f[39] = static_cast<uint8_t>(udp);
    f.insert(f.end(), payload.begin(), payload.end());
    return {ns, f};
}

TEST(CapturedDatagrams, OnlyWholeSyncedPacketsOneToSevenCount) {
    auto packets = [](int n, int broken) {
        Bytes b;
        for (int i = 0; i < n; ++i) {
            Bytes p = tsPacket(0x100, i, 0x11);
            if (i == broken)
                p[0] = 0;
            b.insert(b.end(), p.begin(), p.end());
        }
        return b;
    };
    // An RTP header (version 2, payload type 33, `csrcs` CSRC entries) in front of a payload.
    auto rtp = [](const Bytes& payload, int csrcs = 0, int type = 33) {
        Bytes b = {static_cast<uint8_t>(0x80 | csrcs),
                   static_cast<uint8_t>(type),
                   0x12,
                   0x34,
                   0,
                   0,
                   0,
                   9,
                   1,
                   2,
                   3,
                   4};
        b.insert(b.end(), static_cast<size_t>(4 * csrcs), 0xCC);
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    };
    struct Case {
        Bytes payload;
        size_t taken;
    };
    const Case cases[] = {
        {packets(1, -1), 1},     {packets(7, -1), 7},      {Bytes(187, 0x47), 0},
        {packets(5, -1), 5},     {Bytes(958, 0x47), 0},    {packets(7, 2), 0},
        {packets(8, -1), 0},     {rtp(packets(7, -1)), 7}, {rtp(packets(1, -1), 2), 1},
        {rtp(packets(7, 3)), 0}, {rtp(packets(8, -1)), 0}, {rtp(packets(3, -1), 0, 96), 0},
        {rtp(Bytes(), 5), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload.size());
        EXPECT_EQ(testbed::udpTsPackets({udpFrame(T0, c.payload)}).size(), c.taken);
    }
    EXPECT_TRUE(testbed::udpTsPackets({udpFrame(T0, packets(1, -1))}, 5001).empty());

    // A written capture reads back as it was, stamps to the nanosecond.
    char dir[] = "/tmp/capture_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/part.pcap";
    const std::vector<CapturedFrame> frames = {udpFrame(T0 + 1, packets(7, -1)),
                                               udpFrame(T0 + 2 * MS + 999, rtp(packets(2, -1)))};
    ASSERT_TRUE(testbed::writePcap(path, frames));
    const std::vector<CapturedFrame> back = testbed::readPcap(path);
    ASSERT_EQ(back.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(back[i].ns, frames[i].ns);
        EXPECT_EQ(back[i].bytes, frames[i].bytes);
    }
    unlink(path.c_str());
    rmdir(dir);
    const CapturedTs pcr{T0, tsPacket(0x100, 0, 0, 27000000 * 3 + 299)};
    EXPECT_TRUE(pcr.hasPcr());
    EXPECT_EQ(pcr.pcrTicks(), (27000000ull * 3 + 299) * 50 / 27);
}

TEST(SwitchTimes, FromTheFailedSourcesLastPacketAndTheReturningSourcesFirst) {
    // The primary (one PID is enough here) sends every 10 ms until 1000 ms, one datagram still in
    // flight arrives at 1300 ms, and it sends again from 5000 ms. The output carries the primary
    // until 1050 ms, the backup (audio first) from 3150 ms, and the primary again from 8100 ms.
    std::vector<CapturedTs> primary, out;
    for (int t = 0; t <= 1000; t += 10)
        primary.push_back({T0 + t * MS, tsPacket(0x100, t / 10, 0)});
    primary.push_back({T0 + 1300 * MS, tsPacket(0x100, 0, 0)});
    for (int t = 5000; t <= 9000; t += 10)
        primary.push_back({T0 + t * MS, tsPacket(0x100, t / 10, 0)});
    for (int t = 0; t <= 1050; t += 10)
        out.push_back({T0 + t * MS, tsPacket(t % 20 ? 0x101 : 0x100, 0, 0)});
    out.push_back({T0 + 3150 * MS, tsPacket(0x201, 0, 0)});
    for (int t = 3200; t < 8100; t += 10)
        out.push_back({T0 + t * MS, tsPacket(0x200, 0, 0)});
    for (int t = 8100; t <= 9000; t += 10)
        out.push_back({T0 + t * MS, tsPacket(0x101, 0, 0)});
    // On an output that keeps its PIDs, each new source shows by its first PCR, flagged as a
    // discontinuity; an unflagged PCR before it is the old source's.
    auto flagged = [](int pid, bool discontinuity) {
        Bytes p = tsPacket(pid, 0, 0, 27000000);
        tspcr::writePcr(p.data(), 27000000, discontinuity);
        return p;
    };
    out.insert(out.begin() + 1, {T0 + 5 * MS, flagged(0x100, true)});
    std::vector<CapturedTs> by_flag = out;
    by_flag.push_back({T0 + 3300 * MS, flagged(0x200, true)});
    by_flag.push_back({T0 + 8120 * MS, flagged(0x100, false)});
    by_flag.push_back({T0 + 8150 * MS, flagged(0x100, true)});
    std::sort(by_flag.begin(), by_flag.end(),
              [](const CapturedTs& a, const CapturedTs& b) { return a.ns < b.ns; });

    struct Case {
        const char* name;
        testbed::SwitchSeen seen;
        uint64_t in_ms;  // 0: nothing found
        uint64_t out_ms;
    };
    const Case cases[] = {
        {"failover", testbed::failoverSeen(primary, out, T0 + 1000 * MS, {0x200, 0x201}), 1300, 3150},
        {"failover, video only", testbed::failoverSeen(primary, out, T0 + 1000 * MS, {0x200}), 1300, 3200},
        // Stopped long after it had died: its last packet is no answer.
        {"died earlier", testbed::failoverSeen(primary, out, T0 + 3400 * MS, {0x200}), 0, 0},
        {"backup never out", testbed::failoverSeen(primary, out, T0 + 1000 * MS, {0x300}), 1300, 0},
        // The primary's PIDs left the output before the stop: only what follows its return counts.
        {"switch back", testbed::switchBackSeen(primary, out, T0 + 4900 * MS, {0x100, 0x101}), 5000, 8100},
        {"not back in", testbed::switchBackSeen(primary, out, T0 + 9500 * MS, {0x100}), 0, 0},
        {"failover by the flag", testbed::failoverSeen(primary, by_flag, T0 + 1000 * MS, {}), 1300, 3300},
        {"switch back by the flag", testbed::switchBackSeen(primary, by_flag, T0 + 4900 * MS, {}), 5000,
         8150},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.seen.in_ns, c.in_ms ? T0 + c.in_ms * MS : 0);
        EXPECT_EQ(c.seen.out_ns, c.out_ms ? T0 + c.out_ms * MS : 0);
        EXPECT_EQ(c.seen.found(), c.in_ms && c.out_ms);
        if (c.seen.found()) {
            EXPECT_NEAR(c.seen.seconds(), static_cast<double>(c.out_ms - c.in_ms) / 1000, 1e-9);
        }
    }
}

TEST(Forwarding, LostRepeatedReorderedAndForeignPacketsAreFaults) {
    // Input: video (tags 0..19) and audio (tags 100..109) interleaved.
    std::vector<CapturedTs> in;
    for (int i = 0; i < 20; ++i) {
        in.push_back({T0 + i * MS, tsPacket(0x100, i, static_cast<uint8_t>(i), i == 4 ? 27000000 : -1)});
        if (i % 2 == 0)
            in.push_back({T0 + i * MS, tsPacket(0x101, i / 2, static_cast<uint8_t>(100 + i / 2))});
    }
    // The output forwards input packets 3 to 24 (a run of both PIDs), then edits follow.
    auto slice = [&](size_t from, size_t to) {
        return std::vector<CapturedTs>(in.begin() + from, in.begin() + to);
    };
    struct Case {
        const char* name;
        std::vector<CapturedTs> out;
        std::string fault;  // empty: none
    };
    std::vector<Case> cases;
    cases.push_back({"intact", slice(3, 25), ""});
    auto lost = slice(3, 25);
    lost.erase(lost.begin() + 6);
    cases.push_back({"lost", lost, "lost"});
    auto repeated = slice(3, 25);
    repeated.insert(repeated.begin() + 6, repeated[5]);
    cases.push_back({"repeated", repeated, "repeats the previous input packet"});
    auto reordered = slice(3, 25);
    std::swap(reordered[4], reordered[5]);  // a video and an audio packet
    cases.push_back({"reordered", reordered, "arrived before it"});
    auto foreign = slice(3, 25);
    foreign.insert(foreign.begin() + 8, {T0, tsPacket(0x100, 5, 0xEE)});
    cases.push_back({"foreign", foreign, "is not the next input packet"});
    auto foreign_pid = slice(3, 25);
    foreign_pid.push_back({T0, tsPacket(0x102, 0, 0xEE)});
    cases.push_back({"unknown PID", foreign_pid, "is no input packet"});
    // The output flags the first PCR of a new source; the flag on any other packet is an edit.
    auto flagged = slice(3, 25);
    flagged[3].bytes[5] |= 0x80;
    cases.push_back({"flagged PCR", flagged, ""});
    auto edited = slice(3, 25);
    edited[6].bytes[5] |= 0x80;
    cases.push_back({"flag without PCR", edited, "is not the next input packet"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testbed::Forwarding f(in, c.out, {0x100, 0x101, 0x102});
        if (c.fault.empty()) {
            EXPECT_TRUE(f.ok());
            ASSERT_EQ(f.runs().count(0x100), 1u);
            EXPECT_EQ(f.runs().at(0x100).first, 2u);
            EXPECT_EQ(f.runs().at(0x100).last, 16u);
            EXPECT_EQ(f.runs().at(0x100).input_total, 20u);
            EXPECT_EQ(f.matches().size(), c.out.size());
        } else {
            ASSERT_EQ(f.faults().size(), 1u);
            EXPECT_NE(f.faults()[0].find(c.fault), std::string::npos) << f.faults()[0];
        }
    }
}

// A PCR every 40 ms on PID 0x100; the source is late by `late` (ms) on some of them.
struct PcrBed {
    std::vector<CapturedTs> in, out;
    static constexpr long long PCR0 = 27000000;  // 1 s
    static int64_t pcrNs(int i) { return (PCR0 / 27 * 1000 + i * 40 * static_cast<int64_t>(MS)); }
    static long long pcr27(int i) { return PCR0 + i * 40 * 27000; }
    uint64_t arrival(int i, double late) const {
        return T0 + static_cast<uint64_t>(i * 40 * static_cast<int64_t>(MS) + late * 1e6);
    }
    void add(int i, double late, double left_after_ms) {
        const Bytes p = tsPacket(0x100, i, 0, pcr27(i));
        in.push_back({arrival(i, late), p});
        out.push_back({arrival(i, late) + static_cast<uint64_t>(left_after_ms * 1e6), p});
    }
};

// A glog line written at `ns`.
std::string glogLine(uint64_t ns, const std::string& text) {
    const time_t seconds = static_cast<time_t>(ns / 1000000000u);
    struct tm t;
    localtime_r(&seconds, &t);
    char stamp[32], line[300];
    strftime(stamp, sizeof stamp, "I%Y%m%d %H:%M:%S", &t);
    snprintf(line, sizeof line, "%s.%06u 4242 pcrjitterfilter.cpp:75] %s\n", stamp,
             static_cast<unsigned>(ns % 1000000000u / 1000), text.c_str());
    return line;
}

TEST(PcrTiming, SegmentsFromTheLogAndLeadAgainstTheirLines) {
    PcrBed bed;
    // Segment 1, delay 150 ms: packets 0-9, packet 0 3 ms late and the others on the line;
    // all leave 150 ms after they arrived, packet 7 2 ms early.
    bed.add(0, 3, 150);
    for (int i = 1; i < 10; ++i)
        bed.add(i, 0, i == 7 ? 148 : 150);
    // The queue ran empty: delay 200 ms, new base at 10. The source is 120 ms late from 12 on;
    // the filter restarts on 14 (the lateness of 12 and 13 was still within its reach).
    bed.add(10, 0, 200);
    bed.add(11, 0, 200);
    for (int i = 12; i < 16; ++i)
        bed.add(i, 120, 200);
    const auto pcrLine = [](int i) {
        return "SID 256: new base PCR " + std::to_string(PcrBed::pcr27(i) * 50 / 27);
    };
    const std::string log =
        glogLine(T0 - 1000 * MS, "OUT SID 256 delay 7500000 (150000 us)") +
        glogLine(bed.arrival(0, 3) + 100000, "SID 256: new base time 1") +
        glogLine(bed.arrival(0, 3) + 100000, pcrLine(0)) +
        glogLine(bed.arrival(10, 0) + 50000, "TXQ empty, new delay 10000000") +
        glogLine(bed.arrival(10, 0) + 50000, "SID 256 TX queue got empty. Buffer increased") +
        glogLine(bed.arrival(10, 0) + 100000, pcrLine(10)) +
        glogLine(bed.arrival(14, 120) + 500000, "SID 256: time jump, resync") +
        "                   \tdelta 6000000\n"
        "                   \t skew -2500000\n";
    const testbed::PcrTiming t(bed.in, bed.out, log, 256, {{0x100, 0, UINT64_MAX}});
    EXPECT_TRUE(t.faults().empty());
    ASSERT_EQ(t.segments().size(), 3u);
    EXPECT_EQ(t.segments()[0].delay_ns, 150000000);
    EXPECT_EQ(t.segments()[1].delay_ns, 200000000);
    EXPECT_EQ(t.segments()[2].delay_ns, 200000000);
    EXPECT_EQ(t.segments()[1].start_ns, bed.arrival(10, 0));
    EXPECT_EQ(t.segments()[2].start_ns, bed.arrival(14, 120));
    ASSERT_EQ(t.samples().size(), 16u);
    std::vector<double> lead;
    for (const auto& s : t.samples())
        lead.push_back(static_cast<double>(s.leadNs(t.segments()[s.segment])) / 1e6);
    // Packet 0 is its segment's line until packet 1 lowers it by 3 ms.
    EXPECT_NEAR(lead[0], 0, 0.01);
    EXPECT_NEAR(lead[1], 0, 0.01);
    EXPECT_NEAR(lead[7], -2, 0.01);
    EXPECT_NEAR(lead[10], 0, 0.01);
    // Late packets before the restart leave late against the line they were timed by; after it
    // the late source is a line of its own.
    EXPECT_NEAR(lead[12], 120, 0.01);
    EXPECT_NEAR(lead[14], 0, 0.01);
    EXPECT_NEAR(lead[15], 0, 0.01);
    EXPECT_NEAR(static_cast<double>(t.samples()[3].lateNs(t.segments()[0])) / 1e6, 0, 0.01);
    EXPECT_NEAR(static_cast<double>(t.samples()[0].lateNs(t.segments()[0])) / 1e6, 3, 0.01);

    // Restarts that cannot be placed in the captures are faults, not silently ignored.
    const testbed::PcrTiming lost(
        bed.in, bed.out,
        glogLine(T0, "SID 256: new base PCR 12345") + glogLine(T0, "SID 256: time jump, resync"), 256,
        {{0x100, 0, UINT64_MAX}});
    EXPECT_EQ(lost.faults().size(), 2u);
}

}  // namespace
