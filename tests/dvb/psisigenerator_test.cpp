/*
 * Tests PsisiGenerator, which takes a decoded table through setEncodedTable and turns it into
 * 188-byte TS packets when output is polled with a time in microseconds, a queue and an allocator;
 * output returns how long to wait before the next poll. The fixture lends the generator packets
 * from a 64-packet pool and keeps each emitted packet in `held` until release returns it. Emitted
 * packets are copied to byte vectors, checked header field by header field, reassembled into
 * sections and decoded again with the CRC checked. The tests cover repetition timing, version
 * numbering, table changes in mid-section, pool exhaustion, encoding failures and time going
 * backwards.
 */
#include "dvb/psisigenerator.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "dvb/psisi/codecfactory.h"
#include "dvb/psisi/pat.h"
#include "dvb/psisi/sdt.h"
#include "dvb/psisi/tdttot.h"
#include "orm/attributenames.h"
#include "psisi_test_support.h"
#include "tspacketpool.h"
#include "utils.h"

namespace {

using psisi_test::Bytes;
using psisi_test::LogCapture;

// Times are in microseconds, the unit the codecs' intervals and the generator's delays use.
constexpr uint64_t MS = 1000;
constexpr uint64_t T0 = 1000000000;  // an arbitrary monotonic start
// The tables' repetition intervals, as their codecs give them (whole multiples of 10 ms).
const uint64_t PAT_INTERVAL = psisi_test::intervalUs(0x00);
// Read once at static initialisation from the codec singleton; the tests rely on these values, not
// on fixed numbers.
const uint64_t SDT_INTERVAL = psisi_test::intervalUs(0x42);

// Builds an unencoded PAT object; the generator encodes it.
std::unique_ptr<Section> patTable(std::unordered_map<int, int> programs) {
    auto p = std::make_unique<PAT>(ST_PAT);
    p->payload.programs = std::move(programs);
    return p;
}

// An SDT of `count` services whose section takes three packets when count is 10.
std::unique_ptr<Section> sdtTable(int count, const std::string& tag = "") {
    // `tag` goes into every service name, so a test can tell which table a decoded section came
    // from.
    auto s = std::make_unique<SDT>(ST_SDT);
    for (int i = 1; i <= count; ++i) {
        SdtServicePayload& svc = s->payload.services[i];
        svc.attributes[SERVICE_TYPE] = 1;
        svc.attributes[PROVIDER_NAME] = "Prov";
        svc.attributes[SERVICE_NAME] = utils::string_format("Service number %02d%s padded", i, tag.c_str());
    }
    return s;
}

class Generator : public ::testing::Test {
  protected:
    // The CRC table must be filled before decode checks a section's CRC.
    void SetUp() override {
        psisi_test::initCrc();
        pool.init(64);
        allocate = fastdelegate::MakeDelegate<&TsPacketPool::alloc>(&pool);
    }
    // Returns packets a failing assertion left in `held`.
    void TearDown() override { release(); }

    // Polls at `now` and returns what was emitted (0 or 1 packet) and the returned delay.
    std::vector<Bytes> poll(PsisiGenerator& g, uint64_t now, uint64_t* delay = nullptr) {
        std::deque<TsPacket*> queue;
        // The caller passes `now`; the generator decides whether a packet is due and takes it from
        // the allocator only then.
        const uint64_t d = g.output(now, &queue, allocate);
        if (delay != nullptr) {
            *delay = d;
        }
        std::vector<Bytes> out;
        for (TsPacket* p : queue) {
            // Each packet is stamped with the generator's SID.
            EXPECT_EQ(p->sid, g.sid);
            out.emplace_back(p->data, p->data + TS_PACKET_SIZE);
            // The packet stays out of the pool until release; loops release each round so the 64
            // packets never run out.
            held.push_back(p);
        }
        return out;
    }
    void release() {
        for (TsPacket* p : held) {
            pool.free(p);
        }
        held.clear();
    }

    TsPacketPool pool;
    fastdelegate::FastDelegate0<TsPacket*> allocate;
    std::vector<TsPacket*> held;
};

bool pusi(const Bytes& p) {
    return (p[1] & 0x40) != 0;
}
int pidOf(const Bytes& p) {
    return ((p[1] & 0x1F) << 8) | p[2];
}
int ccOf(const Bytes& p) {
    return p[3] & 0x0F;
}

// Section bytes carried by consecutive packets, starting at a packet with a section start.
Bytes reassemble(const std::vector<Bytes>& packets) {
    Bytes s;
    for (const Bytes& p : packets) {
        // With payload_unit_start_indicator set, the section begins after the pointer_field at
        // byte 4 plus the bytes it skips; otherwise at byte 4. No adaptation field is expected.
        const size_t from = pusi(p) ? 5 + p[4] : 4;
        s.insert(s.end(), p.begin() + static_cast<long>(from), p.end());
    }
    // section_length plus its 3 header bytes; stuffing after it is cut off. A one-program PAT has
    // section_length 13, giving 16 bytes.
    const size_t length = 3 + (((s[1] & 0x0F) << 8) | s[2]);
    s.resize(length);
    return s;
}

std::unique_ptr<Section> decode(const Bytes& section) {
    SectionData sd = psisi_test::sectionData(section);
    EXPECT_TRUE(sd.checkCrc32());
    // The codec is chosen by the table_id in the first byte.
    return CodecFactory::getInstance().codecs.at(section[0])->decodeSection(&sd);
}

TEST_F(Generator, OnePacketTablePolledOftenGoesOutOncePerInterval) {
    // The arguments are PID then SID, as toString shows.
    PsisiGenerator g(0, 257);
    EXPECT_EQ(g.toString(), "SID 257 PID 0");
    g.setEncodedTable(patTable({{1, 0x1000}}));
    std::vector<Bytes> sent;
    std::vector<uint64_t> times;
    for (uint64_t t = T0; t < T0 + 10000 * MS; t += 10 * MS) {
        uint64_t delay = 0;
        for (Bytes& p : poll(g, t, &delay)) {
            sent.push_back(p);
            times.push_back(t);
            // Right after a packet goes out the next one is a full interval away.
            EXPECT_EQ(delay, PAT_INTERVAL);
        }
        if (!sent.empty() && times.back() != t) {
            // Between packets the delay counts down to the next due time: sent at T0, polled at T0
            // + 10 ms, the delay is PAT_INTERVAL - 10 ms.
            EXPECT_EQ(delay, times.back() + PAT_INTERVAL - t);
        }
        release();
    }
    // Sends at T0, T0 + interval, and so on below T0 + 10 s, which is a rounded-up division.
    ASSERT_EQ(sent.size(), (10000 * MS + PAT_INTERVAL - 1) / PAT_INTERVAL);
    // More than 16 packets make the counter check cross the wrap from 15 to 0.
    ASSERT_GT(sent.size(), 16u);  // the continuity counter wraps
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(times[i], T0 + i * PAT_INTERVAL);
        const Bytes& p = sent[i];
        EXPECT_EQ(p[0], 0x47);
        EXPECT_EQ(pidOf(p), 0);
        EXPECT_TRUE(pusi(p));
        EXPECT_EQ(p[1] & 0x80, 0);     // no transport error
        EXPECT_EQ(p[3] & 0xF0, 0x10);  // payload only, not scrambled
        EXPECT_EQ(ccOf(p), static_cast<int>(i % 16));
        EXPECT_EQ(p[4], 0);
        Bytes s = reassemble({p});
        // 8 header bytes, one 4-byte program entry and the 4-byte CRC.
        EXPECT_EQ(s.size(), 16u);
        EXPECT_EQ((s[5] >> 1) & 0x1F, 1);  // the first table is version 1
        // Stuffing starts after the pointer_field and the 16 section bytes, at byte 21.
        for (size_t b = 5 + s.size(); b < TS_PACKET_SIZE; ++b) {
            ASSERT_EQ(p[b], 0xFF);
        }
        auto pat = decode(s);
        EXPECT_EQ(static_cast<PAT&>(*pat).payload.programs, (std::unordered_map<int, int>{{1, 0x1000}}));
    }
}

TEST_F(Generator, MultiPacketSectionGoesOutWholeEachInterval) {
    PsisiGenerator g(0x11, 256);
    g.setEncodedTable(sdtTable(10));
    std::vector<Bytes> sent;
    std::vector<uint64_t> times;
    // The bound includes T0 + 4 intervals, so five repetitions of three packets each are sent.
    for (uint64_t t = T0; t < T0 + 4 * SDT_INTERVAL + 1; t += 10 * MS) {
        for (Bytes& p : poll(g, t)) {
            sent.push_back(p);
            times.push_back(t);
        }
        release();
    }
    ASSERT_EQ(sent.size(), 15u);
    for (size_t i = 0; i < sent.size(); ++i) {
        // All three packets of a repetition leave in the same poll.
        EXPECT_EQ(times[i], T0 + (i / 3) * SDT_INTERVAL) << i;
        EXPECT_EQ(pusi(sent[i]), i % 3 == 0) << i;
        EXPECT_EQ(ccOf(sent[i]), static_cast<int>(i % 16)) << i;
    }
    EXPECT_EQ(sent[0][4], 0);
    // A repetition differs from the first packet only in its continuity counter.
    EXPECT_EQ(sent[3], [&] {
        Bytes again = sent[0];
        again[3] = static_cast<unsigned char>(0x10 | 3);
        return again;
    }());
    Bytes section = reassemble({sent[0], sent[1], sent[2]});
    // Longer than two packets' payload (183 after the pointer_field, then 184) and no longer than
    // three.
    ASSERT_GT(section.size(), 183u + 184u);
    ASSERT_LE(section.size(), 183u + 2 * 184u);
    // The last packet carries the tail of the section and stuffing only.
    const size_t tail = section.size() - 183 - 184;
    for (size_t b = 4 + tail; b < TS_PACKET_SIZE; ++b) {
        ASSERT_EQ(sent[2][b], 0xFF) << b;
    }
    auto sdt = decode(section);
    EXPECT_EQ(static_cast<SDT&>(*sdt).payload.services.size(), 10u);
    EXPECT_EQ(static_cast<SDT&>(*sdt).payload.services.at(7).attributes.at(SERVICE_NAME).get<std::string>(),
              "Service number 07 padded");
}

TEST_F(Generator, NewTableGoesOutAtOnceWithTheNextVersion) {
    PsisiGenerator g(0, 256);
    // Version is 0 before any table; the first table gets 1.
    EXPECT_EQ(g.version(), 0);
    std::vector<int> versions;
    uint64_t t = T0;
    for (int i = 0; i < 33; ++i) {
        g.setEncodedTable(patTable({{1, 0x100 + i}}));
        t += 1 * MS;  // the previous packet left 1 ms ago
        auto out = poll(g, t);
        ASSERT_EQ(out.size(), 1u) << i;
        Bytes s = reassemble(out);
        versions.push_back((s[5] >> 1) & 0x1F);
        EXPECT_EQ(static_cast<PAT&>(*decode(s)).payload.programs.at(1), 0x100 + i);
        EXPECT_EQ(g.version(), versions.back());
        release();
    }
    EXPECT_EQ(versions.front(), 1);
    EXPECT_EQ(versions[30], 31);
    // The 5-bit version_number wraps from 31 to 0.
    EXPECT_EQ(versions[31], 0);
    EXPECT_EQ(versions[32], 1);
}

// A table change while a multi-packet section is half sent (the pool ran dry in the middle of
// it): the next packet must start the new section (payload_unit_start_indicator, pointer_field
// 0), never carry the new section's bytes from the old read position.
TEST_F(Generator, TableChangeInTheMiddleOfASectionStartsTheNewSection) {
    struct Scarce {
        TsPacketPool* pool;
        int left;
        // Hands out `left` packets, then nullptr, as a pool running dry would.
        TsPacket* alloc() { return left-- > 0 ? pool->alloc() : nullptr; }
    };
    // The new table is either the same size, three packets, or a single packet.
    for (int next_services : {10, 1}) {
        PsisiGenerator g(0x11, 256);
        g.setEncodedTable(sdtTable(10));
        Scarce scarce{&pool, 2};
        auto two = fastdelegate::MakeDelegate<&Scarce::alloc>(&scarce);
        std::deque<TsPacket*> partial;
        // Only two of the three packets of the first table can be allocated.
        g.output(T0, &partial, two);
        ASSERT_EQ(partial.size(), 2u);  // two of three packets are out
        // These packets came from the pool and must go back through release.
        held.insert(held.end(), partial.begin(), partial.end());
        g.setEncodedTable(sdtTable(next_services, "X"));
        std::vector<Bytes> sent;
        for (uint64_t t = T0 + 1 * MS; sent.size() < 4; t += 10 * MS) {
            for (Bytes& p : poll(g, t)) {
                sent.push_back(p);
            }
        }
        release();
        ASSERT_TRUE(pusi(sent[0])) << next_services;
        EXPECT_EQ(sent[0][4], 0);
        // table_id 0x42 follows the pointer_field directly, so no old bytes precede it.
        EXPECT_EQ(sent[0][5], 0x42);
        const size_t packets = next_services == 10 ? 3 : 1;
        std::vector<Bytes> first(sent.begin(), sent.begin() + static_cast<long>(packets));
        auto sdt = decode(reassemble(first));
        ASSERT_EQ(static_cast<SDT&>(*sdt).payload.services.size(), static_cast<size_t>(next_services));
        EXPECT_EQ(
            static_cast<SDT&>(*sdt).payload.services.at(1).attributes.at(SERVICE_NAME).get<std::string>(),
            "Service number 01X padded");
        // After the new section the next repetition starts with a new section.
        EXPECT_TRUE(pusi(sent[packets]));
        // Continuity carries on across the change.
        for (size_t i = 0; i < sent.size(); ++i) {
            // Two packets already went out, so counting resumes at 2.
            EXPECT_EQ(ccOf(sent[i]), static_cast<int>((2 + i) % 16));
        }
    }
}

TEST_F(Generator, EmptyPoolLosesTheSlotAndLogsOncePerHundred) {
    PsisiGenerator g(0, 258);
    g.setEncodedTable(patTable({}));
    struct Empty {
        TsPacket* alloc() { return nullptr; }
    } empty;
    auto none = fastdelegate::MakeDelegate<&Empty::alloc>(&empty);
    LogCapture log(google::GLOG_ERROR);
    uint64_t t = T0;
    for (int i = 0; i < 250; ++i) {
        std::deque<TsPacket*> queue;
        // A failed allocation still returns a full interval: the slot is skipped, not retried at
        // once.
        EXPECT_EQ(g.output(t, &queue, none), PAT_INTERVAL);
        EXPECT_TRUE(queue.empty());
        t += PAT_INTERVAL;
    }
    // 250 failures are logged three times, once per hundred.
    EXPECT_EQ(log.count("SID 258 PID 0:  pool empty"), 3);
    // The slot is skipped: the next packet is due one interval later, with the first CC.
    EXPECT_TRUE(poll(g, t - 1).empty());
    auto out = poll(g, t);
    ASSERT_EQ(out.size(), 1u);
    // No packet was ever sent, so the counter is still at 0.
    EXPECT_EQ(ccOf(out[0]), 0);
}

TEST_F(Generator, EncodingFailuresKeepThePreviousTable) {
    PsisiGenerator g(0, 259);
    LogCapture log(google::GLOG_WARNING);
    // Without any table nothing is sent and the poller is told to come back soon.
    uint64_t delay = 0;
    EXPECT_TRUE(poll(g, T0, &delay).empty());
    EXPECT_EQ(delay, PsisiGenerator::NO_TABLE_RETRY_US);

    g.setEncodedTable(patTable({{1, 0x100}}));
    ASSERT_EQ(poll(g, T0).size(), 1u);

    std::unique_ptr<Section> tdt = std::make_unique<TdtTot>(ST_TDT_TOT);
    // A TDT has no encoder, so the table is refused and the PAT kept.
    g.setEncodedTable(tdt);
    EXPECT_EQ(log.count("SID 259 PID 0 table_id 0x70 encoding not implemented"), 1);
    std::unordered_map<int, int> many;
    // 300 four-byte entries make a body of 1200 bytes, which the generator refuses as too long.
    for (int i = 1; i <= 300; ++i) {
        many[i] = 0x100 + i;
    }
    g.setEncodedTable(patTable(many));
    EXPECT_EQ(log.count("SID 259 PID 0: section_length to big"), 1);

    // Neither refused table used a version number or moved the repetition schedule.
    EXPECT_EQ(g.version(), 1);
    EXPECT_TRUE(poll(g, T0 + PAT_INTERVAL - 1).empty());
    auto out = poll(g, T0 + PAT_INTERVAL);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(static_cast<PAT&>(*decode(reassemble(out))).payload.programs.size(), 1u);
    // The next good table takes the next version.
    g.setEncodedTable(patTable({{2, 0x200}}));
    EXPECT_EQ(g.version(), 2);
}

TEST_F(Generator, BackwardTimeIsReportedAndThePacketSent) {
    PsisiGenerator g(0, 256);
    g.setEncodedTable(patTable({}));
    ASSERT_EQ(poll(g, T0).size(), 1u);
    LogCapture log(google::GLOG_ERROR);
    // A poll with an earlier time than the last send is logged, and a packet still goes out.
    EXPECT_EQ(poll(g, T0 - 100 * MS).size(), 1u);
    EXPECT_EQ(log.count("backward time"), 1);
}

}  // namespace
