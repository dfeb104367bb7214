// Headers of packed and RTP datagrams: lengths and checksum for every packet count, the RTP
// fields, and the RTP sequence and timestamps over a long run.
#include "net/linux_pf_packet/datagrambuilder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "net/netutils.h"

namespace {

using Frame = std::array<unsigned char, DatagramBuilder::MAX_FRAME_LEN>;

unsigned get16(const unsigned char* p) {
    return static_cast<unsigned>(p[0]) << 8 | p[1];
}

uint32_t get32(const unsigned char* p) {
    return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2);
}

// An output header as the engine builds it for one packet: 198.18.2.1 to 239.2.2.2 port 5004.
std::array<unsigned char, 42> outputHeader() {
    std::array<unsigned char, 42> h = {0x01, 0x00, 0x5e, 0x02, 0x02, 0x02, 0x02, 0x11, 0x22, 0x33, 0x44,
                                       0x55, 0x08, 0x00, 0x45, 0x00, 0x00, 0xd8, 0xd4, 0x31, 0x40, 0x00,
                                       0xff, 0x11, 0x00, 0x00, 198,  18,   2,    1,    239,  2,    2,
                                       2,    0x04, 0xd2, 0x13, 0x8c, 0x00, 0xc4, 0x00, 0x00};
    unsigned short words[10];
    memcpy(words, h.data() + 14, 20);
    const unsigned short checksum = net::ipHeaderChecksum(words, 10);
    memcpy(h.data() + 24, &checksum, 2);
    return h;
}

bool checksumValid(const unsigned char* frame) {
    unsigned short words[10];
    memcpy(words, frame + 14, 20);
    return net::ipHeaderChecksum(words, 10) == 0;
}

// Lengths follow the packet count, with and without RTP; everything else is the output's.
TEST(DatagramBuilder, HeaderLengthsAndChecksumForEveryCount) {
    const auto header = outputHeader();
    DatagramBuilder builder(0x11223344, 100, 0);
    for (Encapsulation encapsulation : {ENCAP_UDP, ENCAP_RTP}) {
        const unsigned rtp = encapsulation == ENCAP_RTP ? 12 : 0;
        for (unsigned packets = 1; packets <= 7; ++packets) {
            SCOPED_TRACE(packets);
            Frame frame;
            frame.fill(0xEE);
            EXPECT_EQ(builder.writeHeaders(frame.data(), header.data(), packets, encapsulation, 5000, 5000),
                      42 + rtp);
            EXPECT_EQ(get16(frame.data() + 16), 28 + rtp + 188 * packets);  // IPv4 total length
            EXPECT_EQ(get16(frame.data() + 38), 8 + rtp + 188 * packets);   // UDP length
            EXPECT_EQ(get16(frame.data() + 40), 0u);                        // no UDP checksum
            EXPECT_TRUE(checksumValid(frame.data()));
            EXPECT_EQ(memcmp(frame.data(), header.data(), 16), 0);
            EXPECT_EQ(memcmp(frame.data() + 18, header.data() + 18, 6), 0);
            EXPECT_EQ(memcmp(frame.data() + 26, header.data() + 26, 12), 0);
            if (rtp == 0) {
                EXPECT_EQ(frame[42], 0xEE);  // the first packet's place
            }
        }
    }
    // One packet without RTP is the output's header itself.
    Frame frame;
    builder.writeHeaders(frame.data(), header.data(), 1, ENCAP_UDP, 0, 0);
    EXPECT_EQ(memcmp(frame.data(), header.data(), 42), 0);
}

TEST(DatagramBuilder, RtpHeaderFields) {
    const auto header = outputHeader();
    DatagramBuilder builder(0xCAFEF00D, 7, 1000);
    Frame frame;
    // 2 s of the time base: 180000 ticks of 90 kHz after the origin.
    builder.writeHeaders(frame.data(), header.data(), 7, ENCAP_RTP, 100000000, 100000000);
    const unsigned char* r = frame.data() + 42;
    EXPECT_EQ(r[0], 0x80);  // version 2, no padding, extension or CSRC
    EXPECT_EQ(r[1], 33);    // marker clear, MPEG-2 TS
    EXPECT_EQ(get16(r + 2), 7u);
    EXPECT_EQ(get32(r + 4), 1000u + 180000u);
    EXPECT_EQ(get32(r + 8), 0xCAFEF00Du);
    EXPECT_EQ(builder.nextSequence(), 8u);
}

// One more per datagram modulo 2^16; the timestamp is the first packet's scheduled time on the
// 90 kHz clock, wrapping modulo 2^32, and never goes back.
TEST(DatagramBuilder, SequenceAndTimestampsOverALongRun) {
    const auto header = outputHeader();
    DatagramBuilder builder(1, 65530, 0xFFFFFF00);
    Frame frame;
    const unsigned char* r = frame.data() + 42;
    unsigned long long scheduled = 50000000;  // 1 s
    unsigned expected = 65530;
    uint32_t previous = 0;
    for (int i = 0; i < 70000; ++i) {
        builder.writeHeaders(frame.data(), header.data(), 7, ENCAP_RTP, scheduled, scheduled + 1000);
        ASSERT_EQ(get16(r + 2), expected % 65536) << i;
        const uint32_t ts = get32(r + 4);
        ASSERT_EQ(ts, static_cast<uint32_t>(0xFFFFFF00u + scheduled * 9 / 5000)) << i;
        if (i > 0) {
            ASSERT_EQ(static_cast<uint32_t>(ts - previous), 45u) << i;  // 0.5 ms
        }
        previous = ts;
        ++expected;
        scheduled += 25000;
    }
    EXPECT_EQ(builder.nextSequence(), (65530u + 70000u) % 65536u);
}

// A packet without a time of its own (schedule cleared), or timed before the previous datagram
// (a restarted schedule with a shorter delay), is stamped with the time it leaves.
TEST(DatagramBuilder, TimestampsDoNotRunBackwards) {
    const auto header = outputHeader();
    DatagramBuilder builder(1, 0, 0);
    Frame frame;
    const unsigned char* r = frame.data() + 42;
    struct Step {
        unsigned long long scheduled, now, stamped;
    };
    const Step steps[] = {
        {0, 5000000, 5000000},        // unscheduled: now
        {6000000, 6001000, 6000000},  // on schedule
        {5500000, 6100000, 6100000},  // earlier than the last: now
        {6050000, 6200000, 6200000},  // still earlier than the last: now
        {6300000, 6300500, 6300000},  // the schedule is ahead again
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.scheduled);
        builder.writeHeaders(frame.data(), header.data(), 1, ENCAP_RTP, s.scheduled, s.now);
        EXPECT_EQ(get32(r + 4), builder.timestampOf(s.stamped));
    }
}

// Each builder draws its own SSRC and start.
TEST(DatagramBuilder, RandomIdentity) {
    std::vector<uint32_t> ssrcs;
    for (int i = 0; i < 8; ++i)
        ssrcs.push_back(DatagramBuilder().ssrc());
    std::sort(ssrcs.begin(), ssrcs.end());
    EXPECT_EQ(std::unique(ssrcs.begin(), ssrcs.end()), ssrcs.end());
}

}  // namespace
