// Frame handling of the engine on synthetic ring slots: packaging detection, dissection routed by
// the PID action table into transmit rings held in memory or to the PSI/SI receiver, and the
// recording of one input.
#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logcapture.h"
#include "net/linux_pf_packet/ethlinuxif.h"
#include "net/linux_pf_packet/tspcr.h"
#include "utils.h"

namespace {

constexpr unsigned MAC = 80;  // where the frame starts in its slot, as the kernel sets tp_mac
constexpr uint32_t SEC = 1700000000;
constexpr uint32_t NSEC = 123456789;

// One receive slot holding a UDP frame of `packets` TS packets on `pids` (cycled).
struct Slot {
    Slot(unsigned packets, std::vector<int> pids = {0x100}, unsigned len = 0) : bytes(2048, 0) {
        frame()->tp_mac = MAC;
        frame()->tp_sec = SEC;
        frame()->tp_nsec = NSEC;
        const unsigned length = len != 0 ? len : 42 + 188 * packets;
        frame()->tp_len = length;
        frame()->tp_snaplen = length;
        for (unsigned k = 0; k < packets && 42 + 188 * (k + 1) <= 2048 - MAC; ++k) {
            unsigned char* p = packet(k);
            const int pid = pids[k % pids.size()];
            memset(p, static_cast<int>(0x10 + k), 188);
            p[0] = 0x47;
            p[1] = static_cast<unsigned char>(pid >> 8);
            p[2] = static_cast<unsigned char>(pid);
            p[3] = 0x10;
        }
    }
    frame_map* frame() { return reinterpret_cast<frame_map*>(bytes.data()); }
    unsigned char* packet(unsigned k) { return bytes.data() + MAC + 42 + 188 * k; }
    std::vector<unsigned char> bytes;
};

// Stands in for the Muxer's input.
struct PsiRecorder {
    void input(unsigned int sid, const unsigned char* data, unsigned int len) {
        sids.push_back(sid);
        packets.emplace_back(data, data + len);
    }
    std::vector<unsigned> sids;
    std::vector<std::vector<unsigned char>> packets;
};

struct DissectTest : ::testing::Test {
    DissectTest() : engine(std::make_unique<EthLinuxIf>()) {
        char tmpl[] = "/tmp/dissect_test.XXXXXX";
        dir = mkdtemp(tmpl);
        engine->setPsiInput(EthLinuxIf::PsiInput::from_method<PsiRecorder, &PsiRecorder::input>(&psi));
    }
    ~DissectTest() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    void initRings(std::initializer_list<unsigned> rings) {
        const unsigned char header[42] = {0x01, 0x00, 0x5E};
        for (unsigned i : rings) {
            ASSERT_EQ(engine->getTxRing(i).initInMemory(256 + i, dir + "/ring" + std::to_string(i)), 0);
            engine->getTxRing(i).fillHeaders(header, sizeof(header));
        }
    }
    // Puts `sid` into analysis and feeds it one conforming frame of `n` packets.
    void detect(unsigned sid, unsigned n) {
        engine->setHandler(sid, &engine->analyse_delegate);
        Slot s(n);
        engine->dispatch(sid, s.frame());
        ASSERT_EQ(engine->getHandler(sid), &engine->dissector_delegates[n]);
    }

    std::unique_ptr<EthLinuxIf> engine;
    PsiRecorder psi;
    std::string dir;
    LogCapture log;
};

// Each count from 1 to 7 switches the stream to its own dissector and subscribes its PAT; the
// frame that was analysed is not dissected.
TEST_F(DissectTest, AnalysisPicksTheDissectorForOneToSevenPackets) {
    for (unsigned n = 1; n <= 7; ++n) {
        SCOPED_TRACE(n);
        const unsigned sid = 10 + n;
        engine->setHandler(sid, &engine->analyse_delegate);
        Slot s(n);
        engine->dispatch(sid, s.frame());
        EXPECT_TRUE(log.contains(utils::string_format("SID %u detected TS %ux188 at offset 42", sid, n)));
        EXPECT_EQ(engine->getHandler(sid), &engine->dissector_delegates[n]);
        EXPECT_EQ(engine->getPidAction(sid, 0), EthLinuxIf::MUXER_TARGET);
        const EthTsDissect d = engine->getDissectInfo(sid);
        EXPECT_EQ(d.packet_size, 188u);
        EXPECT_EQ(d.packet_count, n);
        EXPECT_EQ(d.offset, 42u);
        EXPECT_EQ(engine->takeStreamBytes(sid), 0u);
        EXPECT_EQ(engine->takePidBytes(sid, 0x100), 0u);
    }
    EXPECT_TRUE(psi.sids.empty());
    // Later frames are dissected without another line.
    log.clear();
    Slot s(7);
    engine->dispatch(17, s.frame());
    EXPECT_EQ(engine->takeStreamBytes(17), 7u * 188);
    EXPECT_FALSE(log.contains("TS 7x188"));
}

// Frames that are not 42 + N x 188 bytes of packets are dropped, counted by reason and reported
// with the stream's SID, and the stream stays in analysis; eight packets are detected but not
// supported.
TEST_F(DissectTest, MalformedFramesKeepTheStreamInAnalysis) {
    const unsigned sid = 5;
    engine->setHandler(sid, &engine->analyse_delegate);
    struct Case {
        const char* what;
        unsigned packets;
        unsigned len;
        int bad_sync;  // packet whose sync byte is broken, -1 none
        FrameRefusal refusal;
        const char* line;
        google::LogSeverity severity;
    };
    const Case cases[] = {
        {"229 bytes", 1, 229, -1, REFUSAL_TOO_SHORT, "SID 5: 229 bytes RAW frame - too short",
         google::GLOG_INFO},
        {"1000 bytes", 5, 1000, -1, REFUSAL_NOT_WHOLE_TS, "SID 5: 1000 bytes RAW frame - no divisible by 188",
         google::GLOG_INFO},
        {"third packet without sync", 7, 0, 2, REFUSAL_NO_SYNC, "SID 5: at 418 found 0x46 expected 0x47",
         google::GLOG_INFO},
        {"eight packets", 8, 0, -1, REFUSAL_UNSUPPORTED, "SID 5: 8 TS per UDP not supported",
         google::GLOG_WARNING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Slot s(c.packets, {0x100}, c.len);
        if (c.bad_sync >= 0)
            s.packet(static_cast<unsigned>(c.bad_sync))[0] = 0x46;
        engine->dispatch(sid, s.frame());
        EXPECT_TRUE(log.contains(c.line, c.severity)) << log.text();
        EXPECT_EQ(engine->getHandler(sid), &engine->analyse_delegate);
        EXPECT_EQ(engine->getPidAction(sid, 0), 0u);
        EXPECT_EQ(engine->getInputFrameStats(sid).last_refusal, c.refusal);
    }
    EXPECT_TRUE(log.contains("SID 5 detected TS 8x188 at offset 42"));
    // The same frames many times over: each reason is counted every time but reported a few
    // times in a row only, and a sender that keeps to eight packets gets no line per frame.
    // Another input's trouble is reported on its own.
    const unsigned rounds = 3 * LogLimit::BURST;
    for (unsigned i = 0; i < rounds; ++i) {
        for (const Case& c : cases) {
            Slot s(c.packets, {0x100}, c.len);
            if (c.bad_sync >= 0)
                s.packet(static_cast<unsigned>(c.bad_sync))[0] = 0x46;
            engine->dispatch(sid, s.frame());
        }
    }
    const InputFrameStats stats = engine->getInputFrameStats(sid);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(stats.refused[c.refusal], rounds + 1);
        // A machine that stalls for seconds may let one more through.
        EXPECT_GE(log.count(c.line), static_cast<int>(LogLimit::BURST));
        EXPECT_LE(log.count(c.line), static_cast<int>(LogLimit::BURST) + 1);
    }
    EXPECT_EQ(stats.refusedTotal(), 4 * (rounds + 1));
    EXPECT_EQ(log.count("TS 8x188"), log.count("8 TS per UDP"));
    engine->setHandler(sid + 1, &engine->analyse_delegate);
    Slot other(1, {0x100}, 229);
    engine->dispatch(sid + 1, other.frame());
    EXPECT_TRUE(log.contains("SID 6: 229 bytes RAW frame - too short"));
    EXPECT_EQ(engine->getInputFrameStats(sid + 1).refused[REFUSAL_TOO_SHORT], 1u);
    EXPECT_EQ(engine->getHandler(sid), &engine->analyse_delegate);
    // A valid frame ends the analysis.
    Slot good(7);
    engine->dispatch(sid, good.frame());
    EXPECT_TRUE(log.contains("SID 5 changed TS 7x188 at offset 42"));
    EXPECT_EQ(engine->getHandler(sid), &engine->dissector_delegates[7]);
    EXPECT_FALSE(engine->getInputFrameStats(sid).rtp);
}

// Each set bit sends the packet to its ring (several bits, several rings); bit 31 sends it to
// the PSI/SI receiver only; no bit drops it. Every packet is counted whatever its action.
TEST_F(DissectTest, ActionWordsRouteEveryPacket) {
    initRings({0, 1, 2, 3});
    const unsigned sid = 9;
    detect(sid, 7);
    engine->setPidAction(sid, 0x100, 256);
    engine->setPidAction(sid, 0x100, 258);
    engine->setPidAction(sid, 0x101, 256);
    engine->setPidAction(sid, 0x101, 258);
    engine->setPidAction(sid, 0x101, EthLinuxIf::MUXER_TARGET);
    engine->setPidAction(sid, 0x102, 257);
    engine->takeStreamBytes(sid);

    // PIDs 0x100, 0x101, 0x102, 0x103 (no action), then again.
    Slot s(7, {0x100, 0x101, 0x102, 0x103});
    engine->dispatch(sid, s.frame());
    EXPECT_EQ(engine->getTxRing(0).getFill(), 2u);
    EXPECT_EQ(engine->getTxRing(2).getFill(), 2u);
    EXPECT_EQ(engine->getTxRing(1).getFill(), 2u);
    EXPECT_EQ(engine->getTxRing(3).getFill(), 0u);
    // The packets as received, in order, behind the room for the header.
    const unsigned char* slot0 = reinterpret_cast<const unsigned char*>(engine->getTxRing(0).slot(0));
    const unsigned char* slot1 = reinterpret_cast<const unsigned char*>(engine->getTxRing(0).slot(1));
    EXPECT_EQ(memcmp(slot0 + 74, s.packet(0), 188), 0);
    EXPECT_EQ(memcmp(slot1 + 74, s.packet(4), 188), 0);
    ASSERT_EQ(psi.sids.size(), 2u);
    EXPECT_EQ(psi.sids[0], sid);
    EXPECT_EQ(psi.packets[0], std::vector<unsigned char>(s.packet(1), s.packet(1) + 188));
    EXPECT_EQ(psi.packets[1], std::vector<unsigned char>(s.packet(5), s.packet(5) + 188));

    EXPECT_EQ(engine->takeStreamBytes(sid), 7u * 188);
    EXPECT_EQ(engine->takePidBytes(sid, 0x100), 2u * 188);
    EXPECT_EQ(engine->takePidBytes(sid, 0x101), 2u * 188);
    EXPECT_EQ(engine->takePidBytes(sid, 0x102), 2u * 188);
    EXPECT_EQ(engine->takePidBytes(sid, 0x103), 188u);
    EXPECT_EQ(engine->takePidBytes(sid, 0x103), 0u);
}

// A watched PID is measured whatever else its action says: packets, continuity errors (a single
// repeat and a flagged discontinuity are none; a packet without payload keeps the counter) and
// the arrival of PCRs. Routing is the same as without the watch, and PIDs not watched are not
// measured.
TEST_F(DissectTest, WatchedPidsAreMeasured) {
    initRings({0});
    const unsigned sid = 9;
    detect(sid, 7);
    engine->setPidAction(sid, 0x100, 256);
    ASSERT_EQ(engine->watchPid(sid, 0x100, true), 0);
    ASSERT_EQ(engine->watchPid(sid, 0x101, true), 0);
    EXPECT_EQ(engine->getPidAction(sid, 0x100), 1u | EthLinuxIf::WATCH_TARGET);
    EXPECT_EQ(engine->getPidAction(sid, 0x101), EthLinuxIf::WATCH_TARGET);
    EXPECT_EQ(engine->watchPid(0, 0x100, true), -1);
    EXPECT_EQ(engine->watchPid(sid, 8192, true), -1);

    // (PID, adaptation_field_control, CC, adaptation flags): flags 0x80 discontinuity, 0x10 PCR.
    struct P {
        int pid, control, cc, flags;
    };
    auto frame = [](std::vector<P> ps) {
        std::vector<int> pids;
        for (const P& p : ps) {
            pids.push_back(p.pid);
        }
        auto slot = std::make_unique<Slot>(7, pids);
        for (unsigned k = 0; k < 7; ++k) {
            unsigned char* p = slot->packet(k);
            p[3] = static_cast<unsigned char>(ps[k].control << 4 | ps[k].cc);
            p[4] = 7;
            p[5] = static_cast<unsigned char>(ps[k].flags);
        }
        return slot;
    };
    const uint32_t before = EthLinuxIf::watchClockMs();
    auto first = frame({{0x100, 1, 0, 0},
                        {0x101, 1, 5, 0},
                        {0x100, 1, 1, 0},
                        {0x100, 1, 2, 0},
                        {0x100, 1, 2, 0},      // a repeat
                        {0x102, 1, 9, 0},      // not watched
                        {0x100, 1, 4, 0}});    // 3 missing: error
    auto second = frame({{0x100, 3, 9, 0x80},  // jump, flagged
                         {0x100, 3, 10, 0x10},
                         {0x101, 1, 7, 0},  // 6 missing: error
                         {0x101, 2, 7, 0},  // no payload, counter kept
                         {0x101, 2, 8, 0},  // no payload, counter moved: error
                         {0x102, 1, 3, 0},
                         {0x101, 1, 9, 0}});
    engine->dispatch(sid, first->frame());
    EthLinuxIf::PidWatch video = engine->readPidWatch(sid, 0x100);
    EXPECT_EQ(video.packets, 5u);
    EXPECT_EQ(video.cc_errors, 1u);
    EXPECT_EQ(video.last_pcr_ms, 0u);
    engine->dispatch(sid, second->frame());
    video = engine->readPidWatch(sid, 0x100);
    const EthLinuxIf::PidWatch audio = engine->readPidWatch(sid, 0x101);
    EXPECT_EQ(video.packets, 7u);
    EXPECT_EQ(video.cc_errors, 1u);
    EXPECT_LE(static_cast<uint32_t>(video.last_pcr_ms - before), EthLinuxIf::watchClockMs() - before + 1);
    EXPECT_NE(video.last_pcr_ms, 0u);
    EXPECT_EQ(audio.packets, 5u);
    EXPECT_EQ(audio.cc_errors, 2u);
    EXPECT_EQ(audio.last_pcr_ms, 0u);
    EXPECT_EQ(engine->readPidWatch(sid, 0x102).packets, 0u);
    // Routed as without the watch; watched-only packets go nowhere.
    EXPECT_EQ(engine->getTxRing(0).getFill(), 7u);
    EXPECT_TRUE(psi.sids.empty());

    // Unwatched: the counts stay as they are, the routing too.
    ASSERT_EQ(engine->watchPid(sid, 0x100, false), 0);
    EXPECT_EQ(engine->getPidAction(sid, 0x100), 1u);
    engine->dispatch(sid, first->frame());
    EXPECT_EQ(engine->readPidWatch(sid, 0x100).packets, 7u);
    EXPECT_EQ(engine->getTxRing(0).getFill(), 12u);
}

// A frame's receive time (ns of the receive clock) reaches the ring with its packets, in the
// time base: a PCR packet is timed from it. Here the time base runs 7 s ahead of the receive
// clock, which reads the frame's stamp.
constexpr uint64_t TIME_BASE_AHEAD = 7000000000ull;
uint64_t frameStampNs(void*) {
    return static_cast<uint64_t>(SEC) * 1000000000u + NSEC;
}
uint64_t timeBaseNs(void*) {
    return frameStampNs(nullptr) + TIME_BASE_AHEAD;
}
uint64_t clockAtFrameTime() {
    return timeBaseNs(nullptr) / 20;
}

TEST_F(DissectTest, PacketsCarryTheFramesReceiveTime) {
    initRings({5});
    engine->setReceiveClock(std::make_unique<ReceiveClock>(&timeBaseNs, &frameStampNs, nullptr));
    engine->getTxRing(5).setClock(&clockAtFrameTime);
    const unsigned sid = 3;
    detect(sid, 1);
    engine->setPidAction(sid, 0x1FF, 261);
    engine->setPcrPid(261, 0x1FF);
    Slot s(1, {0x1FF});
    tspcr::writePcr(s.packet(0), 0);
    engine->dispatch(sid, s.frame());
    const TxRing& r = engine->getTxRing(5);
    ASSERT_EQ(r.getFill(), 1u);
    EXPECT_EQ(r.getSendTime(0), timeBaseNs(nullptr) / 20 + r.getDelay());
}

// One dissector per count: all N packets of a frame are taken, none more.
TEST_F(DissectTest, DissectorsTakeExactlyTheirPackets) {
    initRings({0});
    for (unsigned n = 1; n <= 7; ++n) {
        SCOPED_TRACE(n);
        const unsigned sid = 20 + n;
        detect(sid, n);
        engine->setPidAction(sid, 0x100, 256);
        const unsigned before = engine->getTxRing(0).getFill();
        Slot s(n);
        engine->dispatch(sid, s.frame());
        EXPECT_EQ(engine->getTxRing(0).getFill(), before + n);
        EXPECT_EQ(engine->takePidBytes(sid, 0x100), n * 188);
    }
}

// Once dissected, a frame that does not fit the packaging is not cut into packets from the
// slot's old contents: a malformed one is dropped with the analysis' lines, a valid one with
// another count is cut with its own count, and the stream keeps its dissector.
TEST_F(DissectTest, DissectorsCheckEveryFrame) {
    initRings({0});
    const unsigned sid = 30;
    detect(sid, 7);
    engine->setPidAction(sid, 0x100, 256);
    struct Case {
        const char* what;
        unsigned packets;
        unsigned len;
        int bad_sync;
        unsigned forwarded;
        const char* line;
    };
    const Case cases[] = {
        {"short frame", 7, 229, -1, 0, "229 bytes RAW frame - too short"},
        {"not a multiple of 188", 7, 1000, -1, 0, "1000 bytes RAW frame - no divisible by 188"},
        {"bad sync byte", 7, 0, 6, 0, "at 1170 found 0x00 expected 0x47"},
        {"eight packets", 8, 0, -1, 0, "8 TS per UDP not supported"},
        // The sync line is logged once per hundred.
        {"bad sync byte in a smaller frame", 3, 0, 1, 0, nullptr},
        {"one packet", 1, 0, -1, 1, nullptr},
        {"five packets", 5, 0, -1, 5, nullptr},
        {"seven packets", 7, 0, -1, 7, nullptr},
    };
    unsigned fill = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        Slot s(c.packets, {0x100}, c.len);
        if (c.bad_sync >= 0)
            s.packet(static_cast<unsigned>(c.bad_sync))[0] = 0x00;
        engine->dispatch(sid, s.frame());
        fill += c.forwarded;
        EXPECT_EQ(engine->getTxRing(0).getFill(), fill);
        EXPECT_EQ(engine->takeStreamBytes(sid), c.forwarded * 188);
        EXPECT_EQ(engine->getHandler(sid), &engine->dissector_delegates[7]);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.contains(c.line)) << log.text();
        }
        EXPECT_FALSE(log.contains("changed TS 1x188"));
        EXPECT_FALSE(log.contains("changed TS 5x188"));
    }
}

// An RTP header: version 2 (or `version`), payload type 33, `csrcs` CSRCs, an extension of
// `ext_words` 4-byte words (none when negative), padding when asked.
std::vector<unsigned char> rtpHeader(uint16_t seq, unsigned csrcs = 0, int ext_words = -1,
                                     bool padding = false, unsigned version = 2, unsigned type = 33) {
    std::vector<unsigned char> h(12, 0);
    h[0] =
        static_cast<unsigned char>(version << 6 | (padding ? 0x20 : 0) | (ext_words >= 0 ? 0x10 : 0) | csrcs);
    h[1] = static_cast<unsigned char>(type);
    h[2] = static_cast<unsigned char>(seq >> 8);
    h[3] = static_cast<unsigned char>(seq);
    h[8] = 0x12;  // SSRC
    h.resize(12 + 4 * csrcs, 0xC5);
    if (ext_words >= 0) {
        h.insert(h.end(), {0xBE, 0xDE, static_cast<unsigned char>(ext_words >> 8),
                           static_cast<unsigned char>(ext_words)});
        h.resize(h.size() + 4 * static_cast<unsigned>(ext_words), 0xE7);
    }
    return h;
}

// A slot whose datagram is `header` followed by `packets` TS packets on `pid` (the first byte of
// each packet's payload numbers it), `len` bytes long when given.
struct RtpSlot {
    RtpSlot(const std::vector<unsigned char>& header, unsigned packets, unsigned len = 0, int pid = 0x100)
        : bytes(2048, 0), at(42 + static_cast<unsigned>(header.size())) {
        frame()->tp_mac = MAC;
        frame()->tp_sec = SEC;
        frame()->tp_nsec = NSEC;
        const unsigned length = len != 0 ? len : at + 188 * packets;
        frame()->tp_len = length;
        frame()->tp_snaplen = std::min(length, 2048 - MAC);
        std::copy(header.begin(), header.end(), bytes.begin() + MAC + 42);
        for (unsigned k = 0; k < packets && at + 188 * (k + 1) <= 2048 - MAC; ++k) {
            unsigned char* p = packet(k);
            memset(p, 0x20, 188);
            p[0] = 0x47;
            p[1] = static_cast<unsigned char>(pid >> 8);
            p[2] = static_cast<unsigned char>(pid);
            p[3] = 0x10;
            p[4] = static_cast<unsigned char>(k);
        }
    }
    frame_map* frame() { return reinterpret_cast<frame_map*>(bytes.data()); }
    unsigned char* packet(unsigned k) { return bytes.data() + MAC + at + 188 * k; }
    std::vector<unsigned char> bytes;
    unsigned at;
};

// Where the packets lie, or why the datagram is refused, for each packaging; analysis takes the
// valid ones with the dissector of their packaging and starts them in the counters' RTP state.
TEST_F(DissectTest, PackagingOfEachDatagramIsDetected) {
    struct Case {
        const char* what;
        std::vector<unsigned char> header;
        unsigned packets;
        unsigned len;  // 0: header + packets
        int bad_sync;  // packet without its sync byte, -1 none
        FrameRefusal refusal;
        bool rtp;
        unsigned offset;   // of the first packet
        const char* line;  // expected in the log, after "SID <sid>"
    };
    const Case cases[] = {
        {"bare, one packet", {}, 1, 0, -1, REFUSAL_NONE, false, 42, " detected TS 1x188 at offset 42"},
        {"bare, seven packets", {}, 7, 0, -1, REFUSAL_NONE, false, 42, " detected TS 7x188 at offset 42"},
        {"RTP, seven packets", rtpHeader(7), 7, 0, -1, REFUSAL_NONE, true, 54,
         " detected TS 7x188 at offset 54 in RTP"},
        {"RTP, one packet, another payload type", rtpHeader(7, 0, -1, false, 2, 96), 1, 0, -1, REFUSAL_NONE,
         true, 54, " detected TS 1x188 at offset 54 in RTP"},
        {"RTP with two CSRCs", rtpHeader(7, 2), 7, 0, -1, REFUSAL_NONE, true, 62,
         " detected TS 7x188 at offset 62 in RTP"},
        {"RTP with an extension of three words", rtpHeader(7, 0, 3), 4, 0, -1, REFUSAL_NONE, true, 70,
         " detected TS 4x188 at offset 70 in RTP"},
        {"RTP with a CSRC and an empty extension", rtpHeader(7, 1, 0), 7, 0, -1, REFUSAL_NONE, true, 62,
         " detected TS 7x188 at offset 62 in RTP"},
        {"RTP with padding", rtpHeader(7, 0, -1, true), 7, 0, -1, REFUSAL_UNSUPPORTED, true, 0,
         ": RTP padding not supported"},
        {"RTP version 1", rtpHeader(7, 0, -1, false, 1), 7, 0, -1, REFUSAL_UNSUPPORTED, true, 0,
         ": RTP version 1 not supported"},
        {"RTP version 0", rtpHeader(7, 0, -1, false, 0), 2, 0, -1, REFUSAL_UNSUPPORTED, true, 0,
         ": RTP version 0 not supported"},
        {"RTP header alone", rtpHeader(7), 0, 0, -1, REFUSAL_TOO_SHORT, true, 0,
         ": 54 bytes RTP frame - too short behind a 12-byte RTP header"},
        {"half an RTP header", rtpHeader(7), 0, 48, -1, REFUSAL_TOO_SHORT, true, 0,
         ": 48 bytes RTP frame - too short"},
        {"extension header cut", rtpHeader(7, 0, 0), 0, 56, -1, REFUSAL_TOO_SHORT, true, 0,
         ": 56 bytes RTP frame - too short behind a 16-byte RTP header"},
        {"extension longer than the datagram", rtpHeader(7, 0, 400), 0, 1370, -1, REFUSAL_TOO_SHORT, true, 0,
         ": 1370 bytes RTP frame - too short behind a 1616-byte RTP header"},
        {"RTP, not whole packets", rtpHeader(7), 5, 1000, -1, REFUSAL_NOT_WHOLE_TS, true, 0,
         ": 1000 bytes RTP frame - no divisible by 188 behind a 12-byte RTP header"},
        {"RTP, third packet without sync", rtpHeader(7), 7, 0, 2, REFUSAL_NO_SYNC, true, 0,
         ": at 430 found 0x00 expected 0x47 behind a 12-byte RTP header"},
        {"RTP, eight packets", rtpHeader(7), 8, 0, -1, REFUSAL_UNSUPPORTED, true, 0,
         ": 8 TS per UDP not supported in RTP"},
        {"bare, not whole packets",
         {},
         5,
         1000,
         -1,
         REFUSAL_NOT_WHOLE_TS,
         false,
         0,
         ": 1000 bytes RAW frame - no divisible by 188"},
        {"bare, no sync", {}, 3, 0, 0, REFUSAL_NO_SYNC, false, 0, ": at 42 found 0x00 expected 0x47"},
        {"bare, too short", {}, 1, 200, -1, REFUSAL_TOO_SHORT, false, 0, ": 200 bytes RAW frame - too short"},
    };
    unsigned sid = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RtpSlot s(c.header, c.packets, c.len);
        if (c.bad_sync >= 0)
            s.packet(static_cast<unsigned>(c.bad_sync))[0] = 0x00;
        FrameLayout layout;
        EXPECT_EQ(EthLinuxIf::inspectFrame(s.frame(), &layout), c.refusal);
        EXPECT_EQ(layout.rtp, c.rtp);

        engine->setHandler(sid, &engine->analyse_delegate);
        engine->dispatch(sid, s.frame());
        EXPECT_TRUE(log.contains("SID " + std::to_string(sid) + c.line)) << log.text();
        const InputFrameStats stats = engine->getInputFrameStats(sid);
        const EthTsDissect d = engine->getDissectInfo(sid);
        if (c.refusal == REFUSAL_NONE) {
            EXPECT_EQ(layout.offset, c.offset);
            EXPECT_EQ(layout.count, c.packets);
            EXPECT_EQ(d.offset, c.offset);
            EXPECT_EQ(d.packet_count, c.packets);
            EXPECT_EQ(d.rtp, c.rtp);
            EXPECT_EQ(stats.rtp, c.rtp);
            EXPECT_EQ(stats.refusedTotal(), 0u);
            const EthLinuxIf::FrameHandler* expected = !c.rtp ? &engine->dissector_delegates[c.packets]
                                                       : c.offset == 54
                                                           ? &engine->rtp_dissector_delegates[c.packets]
                                                           : &engine->rtp_delegate;
            EXPECT_EQ(engine->getHandler(sid), expected);
            EXPECT_EQ(engine->getPidAction(sid, 0), EthLinuxIf::MUXER_TARGET);
        } else {
            EXPECT_EQ(stats.refused[c.refusal], 1u);
            EXPECT_EQ(stats.refusedTotal(), 1u);
            EXPECT_EQ(stats.last_refusal, c.refusal);
            EXPECT_EQ(engine->getHandler(sid), &engine->analyse_delegate);
        }
        ++sid;
    }
}

// A frame whose capture was cut short is refused, not read past the capture.
TEST_F(DissectTest, RtpFrameCutShortIsRefused) {
    RtpSlot s(rtpHeader(1), 7);
    s.frame()->tp_snaplen = 54 + 3 * 188;
    FrameLayout layout;
    EXPECT_EQ(EthLinuxIf::inspectFrame(s.frame(), &layout), REFUSAL_NO_SYNC);
    EXPECT_EQ(layout.at, 54u + 3 * 188);
    // The extension's length is not captured.
    RtpSlot e(rtpHeader(1, 15, 2), 7);
    e.frame()->tp_snaplen = 42 + 12 + 60 + 2;
    EXPECT_NE(EthLinuxIf::inspectFrame(e.frame(), &layout), REFUSAL_NONE);
}

struct RtpDissectTest : DissectTest {
    // Puts `sid` into analysis with one RTP frame of seven packets behind `header`.
    void detectRtp(unsigned sid, const std::vector<unsigned char>& header) {
        engine->setHandler(sid, &engine->analyse_delegate);
        RtpSlot s(header, 7);
        engine->dispatch(sid, s.frame());
        ASSERT_TRUE(engine->getInputFrameStats(sid).rtp);
        engine->setPidAction(sid, 0x100, 256);
    }
};

// RTP datagrams are cut into their packets from behind the header, whatever its length, and
// routed as bare ones are.
TEST_F(RtpDissectTest, PacketsAreTakenFromBehindTheHeader) {
    initRings({0});
    struct Case {
        const char* what;
        std::vector<unsigned char> first;  // the header of the analysed frame, and of the others
        std::vector<unsigned char> other;
    };
    const Case cases[] = {
        {"12-byte header", rtpHeader(1), rtpHeader(2)},
        {"CSRCs and extension", rtpHeader(1, 3, 2), rtpHeader(2, 3, 2)},
        {"a stream of 12-byte headers carrying one with CSRCs", rtpHeader(1), rtpHeader(2, 4)},
    };
    unsigned sid = 40;
    unsigned fill = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        detectRtp(sid, c.first);
        const EthLinuxIf::FrameHandler* handler = engine->getHandler(sid);
        RtpSlot s(c.other, 7);
        engine->dispatch(sid, s.frame());
        fill += 7;
        ASSERT_EQ(engine->getTxRing(0).getFill(), fill);
        for (unsigned k = 0; k < 7; ++k) {
            const unsigned char* slot =
                reinterpret_cast<const unsigned char*>(engine->getTxRing(0).slot(fill - 7 + k));
            EXPECT_EQ(memcmp(slot + 74, s.packet(k), 188), 0) << k;
        }
        EXPECT_EQ(engine->takeStreamBytes(sid), 7u * 188);
        EXPECT_EQ(engine->getHandler(sid), handler);
        EXPECT_EQ(engine->getInputFrameStats(sid).rtp_datagrams, 1u);
        ++sid;
    }
    // A refused datagram of a dissected stream is counted and goes nowhere.
    RtpSlot padded(rtpHeader(3, 0, -1, true), 7);
    engine->dispatch(sid - 1, padded.frame());
    EXPECT_EQ(engine->getTxRing(0).getFill(), fill);
    EXPECT_EQ(engine->getInputFrameStats(sid - 1).refused[REFUSAL_UNSUPPORTED], 1u);
    EXPECT_TRUE(log.contains("SID " + std::to_string(sid - 1) + ": RTP padding not supported"));
}

// Sequence numbers after the analysed datagram, and what the counters make of them; copies and
// datagrams too late to tell from a copy are dropped, everything else is forwarded.
TEST_F(RtpDissectTest, SequenceNumbersAreAccounted) {
    struct Case {
        const char* what;
        std::vector<uint16_t> seqs;
        uint64_t datagrams, lost, reordered, duplicated;
    };
    const Case cases[] = {
        {"in order", {10, 11, 12, 13}, 4, 0, 0, 0},
        {"two lost", {10, 11, 14, 15}, 4, 2, 0, 0},
        {"one late", {10, 12, 11, 13}, 4, 0, 1, 0},
        {"late and lost", {10, 13, 11, 14}, 4, 1, 1, 0},
        {"copies", {10, 11, 11, 12, 10, 12}, 3, 0, 0, 3},
        {"wrap", {65534, 65535, 0, 1}, 4, 0, 0, 0},
        {"loss over the wrap", {65534, 1, 2}, 3, 2, 0, 0},
        {"late over the wrap", {65535, 1, 0, 2}, 4, 0, 1, 0},
        {"copy over the wrap", {65535, 0, 65535, 1}, 3, 0, 0, 1},
        {"late beyond the window", {100, 200, 130, 201}, 3, 99, 0, 0},
        {"late within the window", {100, 200, 150, 201}, 4, 98, 1, 0},
        {"late from before the first", {100, 101, 98, 102}, 4, 1, 1, 0},
        {"the largest step is loss", {100, 3100}, 2, 2999, 0, 0},
        {"restarted sender", {100, 101, 40000, 40001, 40002}, 5, 0, 0, 0},
        {"restarted sender behind", {5000, 5001, 100, 101, 103}, 5, 1, 0, 0},
        {"restart whose second datagram came first", {100, 101, 40001, 40000, 40002}, 5, 0, 1, 0},
        {"one stray datagram", {100, 101, 40000, 102, 103}, 5, 0, 0, 0},
        {"strays far apart", {100, 101, 40000, 20000, 102}, 5, 0, 0, 0},
        {"copy of the jump", {100, 40000, 40000, 40001}, 3, 0, 0, 1},
    };
    initRings({0});
    unsigned sid = 1;
    for (bool general : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (general ? ", CSRC headers" : ", 12-byte headers"));
            const unsigned csrcs = general ? 1 : 0;
            detectRtp(sid, rtpHeader(c.seqs[0], csrcs));
            engine->getTxRing(0).initInMemory(256, dir + "/ring0");
            for (uint16_t seq : c.seqs) {
                RtpSlot s(rtpHeader(seq, csrcs), 7);
                engine->dispatch(sid, s.frame());
            }
            const InputFrameStats stats = engine->getInputFrameStats(sid);
            EXPECT_EQ(stats.rtp_datagrams, c.datagrams);
            EXPECT_EQ(stats.rtp_lost, c.lost);
            EXPECT_EQ(stats.rtp_reordered, c.reordered);
            EXPECT_EQ(stats.rtp_duplicated, c.duplicated);
            EXPECT_EQ(engine->takeStreamBytes(sid), c.datagrams * 7 * 188);
            EXPECT_EQ(engine->takePidBytes(sid, 0x100), c.datagrams * 7 * 188);
            ++sid;
        }
    }
}

// Two inputs paired as seamless legs: the second leg's datagrams fill the first's gaps, each number
// goes out once and in order, routed as the first input's, and each leg is counted; unpaired,
// the second leg is an input of its own again.
TEST_F(RtpDissectTest, SeamlessLegsAreRoutedAsTheFirstInput) {
    initRings({0});
    const unsigned main_sid = 10, leg_sid = 11;
    detectRtp(main_sid, rtpHeader(0));
    detectRtp(leg_sid, rtpHeader(0));
    engine->clearPidAction(leg_sid, 0x100, 256);
    ASSERT_EQ(engine->setSeamlessLegs(main_sid, leg_sid, 50), 0);
    EXPECT_EQ(engine->setSeamlessLegs(main_sid, main_sid, 50), -1);
    engine->takeStreamBytes(main_sid);
    engine->takeStreamBytes(leg_sid);
    const auto send = [&](unsigned sid, uint16_t seq) {
        RtpSlot s(rtpHeader(seq), 7);
        for (unsigned k = 0; k < 7; ++k)
            s.packet(k)[5] = static_cast<unsigned char>(seq);
        engine->dispatch(sid, s.frame());
    };
    // Number 2 lost on the first leg; 3 waits for the second leg to bring it.
    send(main_sid, 1);
    send(main_sid, 3);
    EXPECT_EQ(engine->getTxRing(0).getFill(), 7u);
    send(leg_sid, 1);
    send(leg_sid, 2);
    send(leg_sid, 3);
    ASSERT_EQ(engine->getTxRing(0).getFill(), 21u);
    for (unsigned k = 0; k < 21; ++k) {
        const unsigned char* slot = reinterpret_cast<const unsigned char*>(engine->getTxRing(0).slot(k));
        EXPECT_EQ(slot[74 + 5], 1 + k / 7) << k;
    }
    const SeamlessLegStats first = engine->getSeamlessStats(main_sid);
    const SeamlessLegStats second = engine->getSeamlessStats(leg_sid);
    EXPECT_TRUE(first.paired && first.main);
    EXPECT_TRUE(second.paired && !second.main);
    EXPECT_EQ(first.partner_sid, leg_sid);
    EXPECT_EQ(second.partner_sid, main_sid);
    EXPECT_EQ(first.received, 2u);
    EXPECT_EQ(second.received, 3u);
    EXPECT_EQ(second.forwarded, 3u);
    EXPECT_EQ(second.duplicates, 2u);
    EXPECT_EQ(second.window_ms, 50u);
    // The first input's rate is the merged stream's; the second leg's is its own.
    EXPECT_EQ(engine->takeStreamBytes(main_sid), 3u * 7 * 188);
    EXPECT_EQ(engine->takeStreamBytes(leg_sid), 3u * 7 * 188);

    engine->clearSeamless(leg_sid);
    EXPECT_FALSE(engine->getSeamlessStats(main_sid).paired);
    send(leg_sid, 4);
    EXPECT_EQ(engine->getTxRing(0).getFill(), 21u);
    send(main_sid, 4);
    EXPECT_EQ(engine->getTxRing(0).getFill(), 28u);
}

// The status pass reads an input's counters while the engine thread writes them: every reading
// is one the engine could have had, and the datagrams taken never go back.
TEST_F(RtpDissectTest, CountersAreReadWhileTheEngineCounts) {
    const unsigned sid = 33;
    detectRtp(sid, rtpHeader(0));
    engine->clearPidAction(sid, 0x100, 256);
    constexpr unsigned DATAGRAMS = 20000;
    std::atomic<bool> done{false};
    std::atomic<unsigned> readings{0};
    std::atomic<bool> went_back{false};
    std::thread status([&] {
        uint64_t last = 0;
        while (!done.load()) {
            const InputFrameStats stats = engine->getInputFrameStats(sid);
            went_back = went_back || stats.rtp_datagrams < last;
            last = stats.rtp_datagrams;
            ++readings;
        }
    });
    while (readings.load() == 0)
        std::this_thread::yield();
    // Every fourth number is skipped.
    uint16_t seq = 0;
    for (unsigned i = 0; i < DATAGRAMS; ++i) {
        seq = static_cast<uint16_t>(seq + (i % 4 == 3 ? 2 : 1));
        RtpSlot s(rtpHeader(seq), 1);
        engine->dispatch(sid, s.frame());
    }
    done = true;
    status.join();
    const InputFrameStats stats = engine->getInputFrameStats(sid);
    EXPECT_EQ(stats.rtp_datagrams, DATAGRAMS);
    EXPECT_EQ(stats.rtp_lost, DATAGRAMS / 4);
    EXPECT_FALSE(went_back.load());
    EXPECT_GT(readings.load(), 0u);
}

// A sender that changes between bare TS and RTP is followed from its first datagram of the new
// packaging, and each change is logged; RTP numbering starts over with each change to RTP.
TEST_F(RtpDissectTest, ChangeOfPackagingIsFollowed) {
    initRings({0});
    const unsigned sid = 12;
    detect(sid, 7);
    engine->setPidAction(sid, 0x100, 256);
    struct Step {
        const char* what;
        std::vector<unsigned char> header;  // empty: bare
        const EthLinuxIf::FrameHandler* handler;
        const char* line;
    };
    const Step steps[] = {
        {"to RTP", rtpHeader(500), &engine->rtp_dissector_delegates[7],
         "SID 12 changed TS 7x188 at offset 54 in RTP, was bare"},
        {"more RTP", rtpHeader(501), &engine->rtp_dissector_delegates[7], nullptr},
        {"back to bare",
         {},
         &engine->dissector_delegates[7],
         "SID 12 changed TS 7x188 at offset 42, was RTP"},
        {"to RTP with CSRCs, numbered afresh", rtpHeader(10, 2), &engine->rtp_delegate,
         "SID 12 changed TS 7x188 at offset 62 in RTP, was bare"},
        {"more of it", rtpHeader(11, 2), &engine->rtp_delegate, nullptr},
        {"bare again", {}, &engine->dissector_delegates[7], "SID 12 changed TS 7x188 at offset 42, was RTP"},
    };
    unsigned fill = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        log.clear();
        RtpSlot s(step.header, 7);
        engine->dispatch(sid, s.frame());
        fill += 7;
        EXPECT_EQ(engine->getTxRing(0).getFill(), fill);
        EXPECT_EQ(engine->getHandler(sid), step.handler);
        EXPECT_EQ(engine->getInputFrameStats(sid).rtp, !step.header.empty());
        EXPECT_EQ(engine->getDissectInfo(sid).rtp, !step.header.empty());
        if (step.line != nullptr)
            EXPECT_TRUE(log.contains(step.line)) << log.text();
        else
            EXPECT_FALSE(log.contains("changed TS")) << log.text();
    }
    const InputFrameStats stats = engine->getInputFrameStats(sid);
    EXPECT_EQ(stats.rtp_datagrams, 4u);
    EXPECT_EQ(stats.rtp_lost, 0u);
    EXPECT_EQ(stats.refusedTotal(), 0u);
}

// The recorded stream's file grows by 1324 bytes per datagram (receive time, most significant
// byte first, then the seven packets) while the stream is dissected as usual.
class SaveTest : public DissectTest {
  protected:
    static constexpr unsigned SID = 61;
    SaveTest() {
        created_dir = mkdir("/tmp/ts", 0755) == 0;
        path = "/tmp/ts/" + std::to_string(SID) + ".timedts";
        unlink(path.c_str());
        engine->setSaveSid(SID);
    }
    ~SaveTest() override {
        unlink(path.c_str());
        if (created_dir)
            rmdir("/tmp/ts");
    }
    std::vector<unsigned char> recorded() {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    bool created_dir = false;
    std::string path;
};

TEST_F(SaveTest, RecordsEachDatagramWithItsTime) {
    initRings({0});
    engine->setPidAction(SID, 0x100, 256);
    engine->setHandler(SID, &engine->analyse_delegate);
    Slot first(7);
    engine->dispatch(SID, first.frame());
    EXPECT_TRUE(log.contains("SID 61 saving to file"));
    EXPECT_EQ(engine->getHandler(SID), &engine->save_delegate);

    std::vector<Slot> frames;
    for (unsigned i = 0; i < 3; ++i) {
        frames.emplace_back(7);
        frames.back().frame()->tp_nsec = NSEC + i;
        frames.back().packet(0)[4] = static_cast<unsigned char>(i);
    }
    Slot short_frame(7, {0x100}, 300);
    engine->dispatch(SID, frames[0].frame());
    engine->dispatch(SID, short_frame.frame());
    engine->dispatch(SID, frames[1].frame());
    engine->dispatch(SID, frames[2].frame());
    // Dissected as usual (the short frame neither recorded nor forwarded).
    EXPECT_EQ(engine->getTxRing(0).getFill(), 21u);

    // The engine going away closes (and flushes) the file.
    engine.reset();
    const std::vector<unsigned char> bytes = recorded();
    ASSERT_EQ(bytes.size(), 3u * 1324);
    for (unsigned i = 0; i < 3; ++i) {
        const unsigned char* record = bytes.data() + 1324 * i;
        unsigned long long t = 0;
        for (int b = 0; b < 8; ++b)
            t = t << 8 | record[b];
        EXPECT_EQ(t, static_cast<unsigned long long>(SEC) * 1000000000ull + NSEC + i);
        EXPECT_EQ(memcmp(record + 8, frames[i].packet(0), 1316), 0) << i;
    }
}

// An RTP stream is recorded the same way: its TS packets, without the RTP header.
TEST_F(SaveTest, RecordsTheTsPacketsOfRtpDatagrams) {
    initRings({0});
    engine->setPidAction(SID, 0x100, 256);
    engine->setHandler(SID, &engine->analyse_delegate);
    RtpSlot first(rtpHeader(1), 7);
    engine->dispatch(SID, first.frame());
    EXPECT_EQ(engine->getHandler(SID), &engine->save_rtp_delegate);
    RtpSlot second(rtpHeader(2), 7);
    second.packet(3)[5] = 0xAB;
    engine->dispatch(SID, second.frame());
    EXPECT_EQ(engine->getTxRing(0).getFill(), 7u);
    engine.reset();
    const std::vector<unsigned char> bytes = recorded();
    ASSERT_EQ(bytes.size(), 1324u);
    EXPECT_EQ(memcmp(bytes.data() + 8, second.packet(0), 1316), 0);
}

// Only the recorded stream with seven packets per datagram is recorded.
TEST_F(SaveTest, OtherStreamsAndPackagingsAreNotRecorded) {
    engine->setHandler(SID, &engine->analyse_delegate);
    engine->setHandler(SID - 1, &engine->analyse_delegate);
    Slot five(5);
    engine->dispatch(SID, five.frame());
    EXPECT_EQ(engine->getHandler(SID), &engine->dissector_delegates[5]);
    Slot seven(7);
    engine->dispatch(SID - 1, seven.frame());
    EXPECT_EQ(engine->getHandler(SID - 1), &engine->dissector_delegates[7]);
    EXPECT_FALSE(log.contains("saving to file"));
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
}

// A symbolic link planted at the recording's path is never followed; the stream stays in
// analysis and the next frame tries again.
TEST_F(SaveTest, RefusesAPlantedSymbolicLink) {
    const std::string victim = dir + "/victim";
    std::ofstream(victim) << "precious\n";
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    engine->setHandler(SID, &engine->analyse_delegate);
    Slot s(7);
    engine->dispatch(SID, s.frame());
    EXPECT_TRUE(log.contains("SID 61 cannot open output file", google::GLOG_WARNING));
    EXPECT_EQ(engine->getHandler(SID), &engine->analyse_delegate);
    engine->dispatch(SID, s.frame());
    EXPECT_EQ(engine->getHandler(SID), &engine->analyse_delegate);
    std::ifstream in(victim);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "precious");

    unlink(path.c_str());
    engine->dispatch(SID, s.frame());
    EXPECT_EQ(engine->getHandler(SID), &engine->save_delegate);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// A write that fails closes the recording and discards the stream's later frames.
TEST_F(SaveTest, WriteFailureStopsTheStream) {
    initRings({0});
    engine->setPidAction(SID, 0x100, 256);
    engine->setHandler(SID, &engine->analyse_delegate);
    Slot s(7);
    engine->dispatch(SID, s.frame());
    ASSERT_EQ(engine->getHandler(SID), &engine->save_delegate);

    // Files of this process may not grow past 64 KiB for a moment.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 65536;
    setrlimit(RLIMIT_FSIZE, &small);
    unsigned frames = 0;
    while (engine->getHandler(SID) == &engine->save_delegate && frames < 5000) {
        engine->dispatch(SID, s.frame());
        ++frames;
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_EQ(engine->getHandler(SID), &engine->discard_delegate);
    EXPECT_TRUE(log.contains("SID 61 error writing to file", google::GLOG_ERROR));
    // The failing frame itself was still dissected; later ones are discarded.
    const unsigned fill = engine->getTxRing(0).getFill();
    EXPECT_EQ(fill, std::min(frames * 7, 4095u));
    engine->dispatch(SID, s.frame());
    EXPECT_EQ(engine->getTxRing(0).getFill(), fill);
}

}  // namespace
