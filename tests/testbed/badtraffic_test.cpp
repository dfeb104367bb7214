// The garbage is what it says it is: whatever a receiver takes for TS packets on the target never
// uses a spared PID (traffic to nobody uses them on purpose), the kinds that must not look like TS
// datagrams do not, and the big tables are whole sections with a correct CRC while the bad-CRC
// ones are not.
#include "badtraffic.h"

#include <gtest/gtest.h>

#include <map>

#include "capture.h"
#include "dvb/psisi/psisi_utils.h"

namespace {

using testbed::BadTraffic;
using testbed::Bytes;

BadTraffic::Target target() {
    BadTraffic::Target t;
    t.group = "239.1.1.1";
    t.port = 5000;
    t.program = 1;
    t.pmt_pid = 0x1000;
    t.spared = {0x100, 0x101};
    t.big_tables = true;
    return t;
}

std::vector<testbed::CapturedTs> tsOf(const Bytes& frame) {
    return testbed::udpTsPackets({{0, frame}});
}

// The sections that start in a run of packets of one PID (pointer_field 0 as the generator
// writes them), each as long as its section_length says.
std::vector<Bytes> sections(const std::vector<testbed::CapturedTs>& packets, int pid) {
    std::vector<Bytes> out;
    Bytes s;
    for (const auto& p : packets) {
        if (p.pid() != pid)
            continue;
        if (p.pusi())
            s.assign(p.bytes.begin() + 5, p.bytes.end());
        else if (!s.empty())
            s.insert(s.end(), p.bytes.begin() + 4, p.bytes.end());
        if (s.size() >= 3) {
            const size_t length = 3u + ((s[1] & 0x0F) << 8 | s[2]);
            if (s.size() >= length) {
                out.push_back(Bytes(s.begin(), s.begin() + static_cast<long>(length)));
                s.clear();
            }
        }
    }
    return out;
}

TEST(BadTraffic, IsWhatItSays) {
    psisi_utils::generate_crc_table();
    const BadTraffic traffic({target()}, {{"239.1.1.9", 5000}}, 7);
    std::map<BadTraffic::Kind, size_t> frames, ts_datagrams;
    size_t big_pats = 0, big_pmts = 0, bad_crcs = 0, elsewhere_spared = 0;
    for (const BadTraffic::Frame& f : traffic.frames()) {
        ++frames[f.kind];
        const auto packets = tsOf(f.bytes);
        ts_datagrams[f.kind] += !packets.empty();
        // Traffic to the target spares its PIDs; traffic to nobody uses them on purpose.
        const bool to_target = f.bytes.size() > 37 && f.bytes[30] == 239 && f.bytes[31] == 1 &&
                               f.bytes[32] == 1 && f.bytes[33] == 1 &&
                               (f.bytes[36] << 8 | f.bytes[37]) == 5000;
        size_t spared_used = 0;
        for (const auto& p : packets)
            spared_used += target().spared.count(p.pid());
        if (to_target)
            ASSERT_EQ(spared_used, 0u) << BadTraffic::name(f.kind);
        else
            elsewhere_spared += spared_used;
        if (f.kind == BadTraffic::BIG_PAT) {
            for (const Bytes& s : sections(packets, 0x00)) {
                EXPECT_EQ(psisi_utils::crc32(s.data(), static_cast<unsigned>(s.size())), 0u);
                EXPECT_EQ((s.size() - 12) / 4, static_cast<size_t>(BadTraffic::BIG_PAT_PROGRAMS));
                ++big_pats;
            }
        }
        if (f.kind == BadTraffic::BIG_PMT) {
            for (const Bytes& s : sections(packets, BadTraffic::BIG_PAT_FIRST_PMT_PID)) {
                EXPECT_EQ(psisi_utils::crc32(s.data(), static_cast<unsigned>(s.size())), 0u);
                ++big_pmts;
            }
        }
        if (f.kind == BadTraffic::BAD_CRC) {
            for (int pid : {0x00, 0x11, 0x1000}) {
                for (const Bytes& s : sections(packets, pid)) {
                    EXPECT_NE(psisi_utils::crc32(s.data(), static_cast<unsigned>(s.size())), 0u);
                    ++bad_crcs;
                }
            }
        }
    }
    for (int k = 0; k < BadTraffic::KINDS; ++k)
        EXPECT_GT(frames[static_cast<BadTraffic::Kind>(k)], 0u)
            << BadTraffic::name(static_cast<BadTraffic::Kind>(k));
    // Never whole TS datagrams of 1 to 7 packets: a receiver must drop them as they come.
    for (BadTraffic::Kind k :
         {BadTraffic::RANDOM_BYTES, BadTraffic::TRUNCATED, BadTraffic::MANY_PACKETS, BadTraffic::BAD_SYNC})
        EXPECT_EQ(ts_datagrams[k], 0u) << BadTraffic::name(k);
    // Always whole TS datagrams: what is wrong with them is inside the packets.
    for (BadTraffic::Kind k :
         {BadTraffic::FEW_PACKETS, BadTraffic::TRANSPORT_ERROR, BadTraffic::CC_JUMP, BadTraffic::BAD_CRC,
          BadTraffic::PAST_END, BadTraffic::BIG_PAT, BadTraffic::BIG_PMT})
        EXPECT_EQ(ts_datagrams[k], frames[k]) << BadTraffic::name(k);
    EXPECT_EQ(big_pats, frames[BadTraffic::BIG_PAT]);
    EXPECT_EQ(big_pmts, frames[BadTraffic::BIG_PMT]);
    EXPECT_EQ(bad_crcs, frames[BadTraffic::BAD_CRC]);
    EXPECT_GT(elsewhere_spared, 0u);
}

}  // namespace
