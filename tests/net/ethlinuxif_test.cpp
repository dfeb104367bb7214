// The engine's tables as the multiplexers use them before (and while) the rings run: PID
// actions, PCR PIDs, the injection pool and the injection of generated packets.
#include "net/linux_pf_packet/ethlinuxif.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logcapture.h"
#include "net/netutils.h"

namespace {

size_t word(unsigned sid, int pid) {
    return (static_cast<size_t>(sid) << 13) + static_cast<size_t>(pid);
}

TEST(EthLinuxIf, TablesAreReadyAndEmptyBeforeInit) {
    EthLinuxIf engine;
    ASSERT_NE(engine.stream_pid_map, nullptr);
    ASSERT_NE(engine.pid_byte_counters, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(engine.stream_pid_map) % 32, 0u);
    size_t nonzero = 0;
    for (size_t i = 0; i < EthLinuxIf::TABLE_WORDS; ++i) {
        nonzero += engine.stream_pid_map[i] != 0;
        nonzero += engine.pid_byte_counters[i] != 0;
    }
    EXPECT_EQ(nonzero, 0u);
    EXPECT_EQ(engine.inject_sock, -1);
    for (unsigned sid = 256; sid < 280; ++sid) {
        EXPECT_EQ(engine.getPcrPid(sid), -1);
        EXPECT_FALSE(engine.hasOutputHeader(sid));
    }
}

TEST(EthLinuxIf, PidActionsSetAndClearSingleBits) {
    EthLinuxIf engine;
    LogCapture log;
    struct Case {
        int pid;
        unsigned target;
        uint32_t mask;
        const char* line;
    };
    const Case cases[] = {
        {0x100, 257, 0x00000002, "setPidAction(5, 256, 257) 00000002"},
        {0, 0x80000000u, 0x80000000, "setPidAction(5, 0, 2147483648) 80000000"},
        {0x100, 279, 0x00800000, "setPidAction(5, 256, 279) 00800000"},
        {0x100, 256, 0x00000001, "setPidAction(5, 256, 256) 00000001"},
        {0x1FFF, 3, 0x00000008, "setPidAction(5, 8191, 3) 00000008"},
    };
    for (const Case& c : cases) {
        const uint32_t before = engine.stream_pid_map[word(5, c.pid)];
        EXPECT_EQ(engine.setPidAction(5, c.pid, c.target), 0);
        EXPECT_EQ(engine.stream_pid_map[word(5, c.pid)], before | c.mask) << c.line;
        EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
    EXPECT_EQ(engine.getPidAction(5, 0x100), 0x00800003u);
    // Setting twice is harmless and one clear withdraws it.
    EXPECT_EQ(engine.setPidAction(5, 0x100, 257), 0);
    EXPECT_EQ(engine.clearPidAction(5, 0x100, 257), 0);
    EXPECT_TRUE(log.contains("clearPidAction(5, 256, 257) 00000002"));
    EXPECT_EQ(engine.getPidAction(5, 0x100), 0x00800001u);
    EXPECT_EQ(engine.clearPidAction(5, 0, 0x80000000u), 0);
    EXPECT_EQ(engine.getPidAction(5, 0), 0u);
    // Neighbouring inputs and PIDs are untouched.
    EXPECT_EQ(engine.getPidAction(4, 0x100), 0u);
    EXPECT_EQ(engine.getPidAction(6, 0x100), 0u);
    EXPECT_EQ(engine.getPidAction(5, 0x101), 0u);
}

TEST(EthLinuxIf, RefusesWhatLiesOutsideTheTables) {
    EthLinuxIf engine;
    LogCapture log;
    struct Case {
        unsigned sid;
        int pid;
        unsigned target;
    };
    // SID 0 and 64, PIDs outside 13 bits, targets past ring 23 (280 is ring 24, 511 would shift
    // by 255) and a bit that names nothing.
    const Case cases[] = {{0, 0x100, 256}, {64, 0x100, 256}, {5, -1, 256},           {5, 8192, 256},
                          {5, 0x100, 280}, {5, 0x100, 511},  {5, 0x100, 0x40000000}, {1000, 0, 0x80000000u}};
    for (const Case& c : cases) {
        EXPECT_EQ(engine.setPidAction(c.sid, c.pid, c.target), -1)
            << c.sid << " " << c.pid << " " << c.target;
        EXPECT_EQ(engine.clearPidAction(c.sid, c.pid, c.target), -1);
    }
    EXPECT_EQ(log.count("refused", google::GLOG_ERROR), 16);
    size_t nonzero = 0;
    for (size_t i = 0; i < EthLinuxIf::TABLE_WORDS; ++i) {
        nonzero += engine.stream_pid_map[i] != 0;
    }
    EXPECT_EQ(nonzero, 0u);
}

// The Muxer's receive thread and the housekeeper route PIDs of the same input at the same time;
// a plain read-modify-write would lose or resurrect the other thread's bit. The window is a few
// nanoseconds, so the thread-sanitizer build is what catches a plain update every time.
TEST(EthLinuxIf, ConcurrentUpdatesOfOneWordLoseNothing) {
    EthLinuxIf engine;
    const int32_t saved = FLAGS_minloglevel;
    FLAGS_minloglevel = google::GLOG_ERROR;
    ASSERT_EQ(engine.setPidAction(9, 0x200, 0x80000000u), 0);
    std::atomic<int> wrong{0};
    auto worker = [&](unsigned target, uint32_t mask) {
        for (int i = 0; i < 20000; ++i) {
            engine.setPidAction(9, 0x200, target);
            if ((engine.getPidAction(9, 0x200) & mask) == 0) {
                ++wrong;
            }
            engine.clearPidAction(9, 0x200, target);
            if ((engine.getPidAction(9, 0x200) & mask) != 0) {
                ++wrong;
            }
        }
    };
    std::thread a(worker, 256u, 0x1u);
    std::thread b(worker, 257u, 0x2u);
    a.join();
    b.join();
    FLAGS_minloglevel = saved;
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(engine.getPidAction(9, 0x200), 0x80000000u);
}

TEST(EthLinuxIf, PcrPidIsKeptPerOutput) {
    EthLinuxIf engine;
    LogCapture log;
    EXPECT_EQ(engine.setPcrPid(257, 0x100), 0);
    EXPECT_TRUE(log.contains("SID 257 PCR pid set to 256"));
    EXPECT_EQ(engine.getPcrPid(257), 0x100);
    EXPECT_EQ(engine.getPcrPid(256), -1);
    EXPECT_EQ(engine.setPcrPid(279, 0x1FFF), 0);
    EXPECT_EQ(engine.getPcrPid(279), 0x1FFF);
    // No PCR yet (-1 from a program without PMT) is kept as it is.
    EXPECT_EQ(engine.setPcrPid(257, static_cast<unsigned>(-1)), 0);
    EXPECT_EQ(engine.getPcrPid(257), -1);
    EXPECT_EQ(engine.setPcrPid(280, 0x100), -1);
    EXPECT_EQ(engine.getPcrPid(280), -1);
}

TEST(EthLinuxIf, InjectionPoolHoldsThousandPackets) {
    EthLinuxIf engine;
    std::set<TsPacket*> seen;
    for (unsigned i = 0; i < EthLinuxIf::INJECT_POOL_SIZE; ++i) {
        TsPacket* p = engine.dvbAlloc();
        ASSERT_NE(p, nullptr) << i;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p->data) % 64, 0u);
        seen.insert(p);
    }
    EXPECT_EQ(seen.size(), EthLinuxIf::INJECT_POOL_SIZE);
    EXPECT_EQ(engine.dvbAlloc(), nullptr);
    // Injection gives the packet back even when it cannot be sent.
    TsPacket* p = *seen.begin();
    EXPECT_EQ(engine.dvbInject(256, p), -1);
    EXPECT_EQ(engine.dvbAlloc(), p);
}

class Injection : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
        engine.inject_sock = sv[0];
        for (unsigned i = 0; i < EthLinuxIf::HEADER_LEN; ++i) {
            header[i] = static_cast<unsigned char>(0xA0 + i);
        }
    }
    void TearDown() override {
        close(sv[0]);
        close(sv[1]);
    }
    TsPacket* packet(unsigned char fill) {
        TsPacket* p = engine.dvbAlloc();
        memset(p->data, fill, TS_PACKET_SIZE);
        p->data[0] = 0x47;
        return p;
    }
    // Bytes of the next frame on the wire side, or -1 when none is waiting.
    ssize_t receive(unsigned char* frame, size_t room) { return recv(sv[1], frame, room, MSG_DONTWAIT); }

    EthLinuxIf engine;
    int sv[2] = {-1, -1};
    unsigned char header[EthLinuxIf::HEADER_LEN];
};

TEST_F(Injection, FrameIsTheOutputHeaderFollowedByThePacket) {
    ASSERT_EQ(engine.setOutputHeader(258, header, sizeof header), 0);
    EXPECT_TRUE(engine.hasOutputHeader(258));
    EXPECT_EQ(engine.dvbInject(258, packet(0x5A)), 0);
    unsigned char frame[512];
    ASSERT_EQ(receive(frame, sizeof frame), static_cast<ssize_t>(EthLinuxIf::FRAME_LEN));
    EXPECT_EQ(memcmp(frame, header, sizeof header), 0);
    EXPECT_EQ(frame[42], 0x47);
    for (unsigned i = 43; i < EthLinuxIf::FRAME_LEN; ++i) {
        ASSERT_EQ(frame[i], 0x5A) << i;
    }
    EXPECT_EQ(receive(frame, sizeof frame), -1);
}

// An output whose header was never built (its stream failed to be added, or not yet) would send
// frames with an all-zero Ethernet/IP header: nothing leaves, and the packet is not lost.
TEST_F(Injection, NothingIsSentWithoutAnOutputHeader) {
    ASSERT_EQ(engine.setOutputHeader(258, header, sizeof header), 0);
    LogCapture log;
    for (unsigned sid : {257u, 259u, 300u, 5u}) {
        EXPECT_EQ(engine.dvbInject(sid, packet(0x11)), -1) << sid;
    }
    unsigned char frame[512];
    EXPECT_EQ(receive(frame, sizeof frame), -1);
    EXPECT_EQ(log.count("has no output header, PSI/SI packet not sent", google::GLOG_ERROR), 1);
    unsigned n = 0;
    while (engine.dvbAlloc() != nullptr) {
        ++n;
    }
    EXPECT_EQ(n, EthLinuxIf::INJECT_POOL_SIZE);

    EXPECT_EQ(engine.setOutputHeader(259, header, 41), -1);
    EXPECT_EQ(engine.setOutputHeader(255, header, sizeof header), -1);
    EXPECT_EQ(engine.setOutputHeader(280, header, sizeof header), -1);
    EXPECT_FALSE(engine.hasOutputHeader(259));
}

TEST_F(Injection, NothingIsSentBeforeTheSocketExists) {
    ASSERT_EQ(engine.setOutputHeader(256, header, sizeof header), 0);
    engine.inject_sock = -1;
    LogCapture log;
    EXPECT_EQ(engine.dvbInject(256, packet(0x22)), -1);
    EXPECT_TRUE(log.contains("SID 256 injection socket not open", google::GLOG_ERROR));
    unsigned char frame[512];
    EXPECT_EQ(receive(frame, sizeof frame), -1);
}

// An output added again while its packets flow. The control thread publishes each new header
// while the engine thread queues packets and releases them, the kernel (played here) sends the
// released frames, the injection path sends PSI/SI behind the same output's header, and a
// status reader asks for the input's packaging while the engine thread analyses it anew. Every
// frame that leaves carries one whole header of the two in use, never a mix; the thread
// sanitizer build checks that no thread touches what another is writing.
TEST(EthLinuxIfThreads, OutputAddedAgainWhilePacketsFlow) {
    constexpr unsigned SID = 5;
    constexpr unsigned OUTPUT = 256;
    constexpr int ADDS = 1000;
    const int32_t saved_level = FLAGS_minloglevel;
    const int32_t saved_gap = FLAGS_non_pcr_interframe_gap;
    FLAGS_minloglevel = google::GLOG_ERROR;
    FLAGS_non_pcr_interframe_gap = 0;  // released as soon as queued

    auto engine = std::make_unique<EthLinuxIf>();
    char tmpl[] = "/tmp/readd_test.XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    TxRing& ring = engine->getTxRing(0);
    ASSERT_EQ(ring.initInMemory(OUTPUT, dir + "/ring0", 64), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    int size = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    engine->inject_sock = sv[0];

    const char* groups[2] = {"239.2.2.2", "239.2.2.3"};
    unsigned char headers[2][EthLinuxIf::HEADER_LEN];
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(net::makeUdpHeader("lo", groups[i], TS_PACKET_SIZE, headers[i]), 42);
    ASSERT_NE(memcmp(headers[0], headers[1], 42), 0);
    auto known = [&](const unsigned char* h) {
        return memcmp(h, headers[0], 42) == 0 || memcmp(h, headers[1], 42) == 0;
    };
    ASSERT_EQ(engine->addOutputStream(OUTPUT, "lo", groups[0]), 0);
    ASSERT_EQ(engine->setPidAction(SID, 0x100, OUTPUT), 0);
    engine->setHandler(SID, &engine->analyse_delegate);

    // One datagram of seven packets of the routed PID, as a receive slot holds it.
    std::vector<unsigned char> slot(2048, 0);
    frame_map* frame = reinterpret_cast<frame_map*>(slot.data());
    frame->tp_mac = 80;
    frame->tp_len = frame->tp_snaplen = 42 + 7 * 188;
    for (unsigned k = 0; k < 7; ++k) {
        unsigned char* p = slot.data() + 80 + 42 + 188 * k;
        memset(p, 0x33, 188);
        p[0] = 0x47;
        p[1] = 0x01;
        p[2] = 0x00;
        p[3] = 0x10;
    }

    std::atomic<bool> adding{true};
    std::atomic<bool> engine_done{false};
    std::atomic<unsigned long> dispatched{0}, sent{0}, injected{0}, bad{0}, mixed_info{0};
    std::thread engine_thread([&] {
        while (adding.load(std::memory_order_acquire)) {
            // Only as fast as the kernel sends, so that packets flow rather than overflow.
            bool room = ring.getFill() + 7 < ring.getSlots();
            for (unsigned k = 0; room && k < 7; ++k)
                room = __atomic_load_n(&ring.slot(ring.getWriteIdx() + k)->tp_status, __ATOMIC_ACQUIRE) == 0;
            if (room) {
                engine->dispatch(SID, frame);
                dispatched += 7;
            }
            engine->processTx();
        }
        // What is still queued leaves too.
        for (int i = 0; i < 100; ++i)
            engine->processTx();
        engine_done.store(true, std::memory_order_release);
    });
    std::thread kernel([&] {
        for (;;) {
            const bool last_turn = engine_done.load(std::memory_order_acquire);
            for (unsigned i = 0; i < ring.getSlots(); ++i) {
                frame_map* f = ring.slot(i);
                if (__atomic_load_n(&f->tp_status, __ATOMIC_ACQUIRE) != TP_STATUS_SEND_REQUEST)
                    continue;
                const unsigned char* bytes = reinterpret_cast<const unsigned char*>(f) + 32;
                if (f->tp_len != 230 || !known(bytes) || bytes[42] != 0x47 || bytes[43] != 0x01)
                    ++bad;
                ++sent;
                __atomic_store_n(&f->tp_status, TP_STATUS_AVAILABLE, __ATOMIC_RELEASE);
            }
            if (last_turn)
                break;
        }
    });
    std::thread injector([&] {
        unsigned char received[512];
        while (adding.load(std::memory_order_acquire)) {
            TsPacket* p = engine->dvbAlloc();
            if (p == nullptr)
                continue;
            memset(p->data, 0x44, TS_PACKET_SIZE);
            p->data[0] = 0x47;
            engine->dvbInject(OUTPUT, p);
            if (recv(sv[1], received, sizeof(received), 0) == static_cast<ssize_t>(EthLinuxIf::FRAME_LEN)) {
                if (!known(received) || received[42] != 0x47 || received[43] != 0x44)
                    ++bad;
                ++injected;
            }
        }
    });
    std::thread status([&] {
        while (adding.load(std::memory_order_acquire)) {
            if (!engine->hasDissectInfo(SID))
                continue;
            const EthTsDissect d = engine->getDissectInfo(SID);
            if (d.packet_size != 188 || d.packet_count != 7 || d.offset != 42)
                ++mixed_info;
        }
    });

    for (int i = 1; i <= ADDS; ++i) {
        ASSERT_EQ(engine->addOutputStream(OUTPUT, "lo", groups[i % 2]), 0);
        // As adding the input again does: its next frame is analysed afresh.
        engine->setHandler(SID, &engine->analyse_delegate);
    }
    adding.store(false, std::memory_order_release);
    engine_thread.join();
    kernel.join();
    injector.join();
    status.join();
    FLAGS_minloglevel = saved_level;
    FLAGS_non_pcr_interframe_gap = saved_gap;

    printf("%d additions: %lu packets dispatched, %lu frames sent, %lu PSI/SI frames injected\n", ADDS,
           dispatched.load(), sent.load(), injected.load());
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_EQ(mixed_info.load(), 0u);
    EXPECT_GT(sent.load(), 0u);
    EXPECT_GT(injected.load(), 0u);
    // The last header added is the one frames queued now carry.
    engine->setHandler(SID, &engine->dissector_delegates[7]);
    engine->dispatch(SID, frame);
    const unsigned last = ring.getWriteIdx() == 0 ? ring.getSlots() - 1 : ring.getWriteIdx() - 1;
    EXPECT_EQ(memcmp(reinterpret_cast<const unsigned char*>(ring.slot(last)) + 32, headers[ADDS % 2], 42), 0);

    engine.reset();
    close(sv[0]);
    close(sv[1]);
    std::system(("rm -rf '" + dir + "'").c_str());
}

// A packing output in RTP: the Muxer's transmit thread injects tables while the engine thread
// forwards the stream and the kernel (played here) sends the datagrams. Every table packet the
// injection took arrives once and in order, inside datagrams whose RTP sequence numbers follow
// on; the thread sanitizer build checks the hand-over between the two threads.
TEST(EthLinuxIfThreads, TablesOfAPackingOutputArriveInOrder) {
    constexpr unsigned SID = 5;
    constexpr unsigned OUTPUT = 256;
    constexpr uint32_t TABLES = 3000;
    const int32_t saved_level = FLAGS_minloglevel;
    const int32_t saved_gap = FLAGS_non_pcr_interframe_gap;
    FLAGS_minloglevel = google::GLOG_ERROR;
    FLAGS_non_pcr_interframe_gap = 0;

    auto engine = std::make_unique<EthLinuxIf>();
    char tmpl[] = "/tmp/packing_test.XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    TxRing& ring = engine->getTxRing(0);
    ASSERT_EQ(ring.initInMemory(OUTPUT, dir + "/ring0", 256), 0);
    ASSERT_EQ(engine->addOutputStream(OUTPUT, "lo", "239.2.2.2", 5004, 7, ENCAP_RTP), 0);
    ASSERT_EQ(engine->setPidAction(SID, 0x100, OUTPUT), 0);
    engine->setHandler(SID, &engine->dissector_delegates[7]);
    std::vector<unsigned char> slot(2048, 0);
    frame_map* frame = reinterpret_cast<frame_map*>(slot.data());
    frame->tp_mac = 80;
    frame->tp_len = frame->tp_snaplen = 42 + 7 * 188;
    for (unsigned k = 0; k < 7; ++k) {
        unsigned char* p = slot.data() + 80 + 42 + 188 * k;
        memset(p, 0x33, 188);
        p[0] = 0x47;
        p[1] = 0x01;
        p[2] = 0x00;
        p[3] = 0x10;
    }

    std::atomic<uint32_t> received_tables{0};
    std::atomic<bool> finished{false};
    std::atomic<unsigned long> es{0}, bad{0}, datagrams{0};
    std::thread muxer_tx([&] {
        uint32_t next = 0;
        while (next < TABLES && !finished.load(std::memory_order_acquire)) {
            TsPacket* p = engine->dvbAlloc();
            if (p == nullptr)
                continue;
            memset(p->data, 0xFF, TS_PACKET_SIZE);
            p->data[0] = 0x47;
            p->data[1] = 0x40;
            p->data[2] = 0x00;
            p->data[3] = 0x10;
            memcpy(p->data + 4, &next, 4);
            if (engine->dvbInject(OUTPUT, p) == 0)
                ++next;
        }
    });
    std::thread engine_thread([&] {
        while (!finished.load(std::memory_order_acquire)) {
            // The stream is kept flowing, not piled up: while seven or more of its packets are
            // due every datagram is full of them and the tables wait until the backlog clears.
            if (ring.getFill() < 7)
                engine->dispatch(SID, frame);
            engine->processTx();
        }
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    unsigned cursor = 0;
    int last_sequence = -1;
    uint32_t expected_table = 0;
    while (received_tables.load() < TABLES && std::chrono::steady_clock::now() < end) {
        frame_map* f = ring.datagramSlot(cursor);
        if (__atomic_load_n(&f->tp_status, __ATOMIC_ACQUIRE) != TP_STATUS_SEND_REQUEST)
            continue;
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(f) + 32;
        const unsigned sequence = static_cast<unsigned>(bytes[44]) << 8 | bytes[45];
        if (f->tp_len < 54 + 188 || (f->tp_len - 54) % 188 != 0 || bytes[42] != 0x80 || bytes[43] != 33 ||
            (last_sequence >= 0 && sequence != ((static_cast<unsigned>(last_sequence) + 1) & 0xFFFF)))
            ++bad;
        last_sequence = static_cast<int>(sequence);
        for (unsigned at = 54; at + 188 <= f->tp_len; at += 188) {
            const unsigned char* p = bytes + at;
            if (p[1] == 0x40 && p[2] == 0x00) {
                uint32_t number;
                memcpy(&number, p + 4, 4);
                if (number != expected_table)
                    ++bad;
                expected_table = number + 1;
                ++received_tables;
            } else if (p[1] == 0x01 && p[2] == 0x00) {
                ++es;
            } else {
                ++bad;
            }
        }
        ++datagrams;
        __atomic_store_n(&f->tp_status, TP_STATUS_AVAILABLE, __ATOMIC_RELEASE);
        cursor = (cursor + 1) % ring.getDatagramSlots();
    }
    finished.store(true, std::memory_order_release);
    muxer_tx.join();
    engine_thread.join();
    FLAGS_minloglevel = saved_level;
    FLAGS_non_pcr_interframe_gap = saved_gap;

    printf("%lu datagrams: %u table packets, %lu stream packets\n", datagrams.load(), received_tables.load(),
           es.load());
    EXPECT_EQ(received_tables.load(), TABLES);
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_GT(es.load(), 0u);
    engine.reset();
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
