// The transmit schedule, driven without a kernel ring: slots in memory, a clock set by the test,
// and the test clearing released slots where the kernel would.
#include "net/linux_pf_packet/txring.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "logcapture.h"
#include "net/linux_pf_packet/tspcr.h"
#include "utils.h"

namespace {

constexpr unsigned long long MS = 50000;  // ticks
constexpr unsigned long long START = 1000000000ull;
constexpr int PCR_PID = 0x100;
constexpr unsigned SID = 256;

unsigned long long fake_now = START;
uint64_t fakeClock() {
    return fake_now;
}

using Packet = std::array<unsigned char, 188>;

Packet esPacket(int pid) {
    Packet p;
    p.fill(0xAB);
    p[0] = 0x47;
    p[1] = static_cast<unsigned char>(pid >> 8);
    p[2] = static_cast<unsigned char>(pid);
    p[3] = 0x10;
    return p;
}

// Adaptation field carrying `pcr27` (27 MHz units).
Packet pcrPacket(int pid, unsigned long long pcr27, bool discontinuity = false) {
    Packet p = esPacket(pid);
    tspcr::writePcr(p.data(), pcr27, discontinuity);
    return p;
}

struct FlagSaver {
    ~FlagSaver() {
        FLAGS_tx_delay = tx_delay;
        FLAGS_non_pcr_interframe_gap = gap;
    }
    int tx_delay = FLAGS_tx_delay;
    int gap = FLAGS_non_pcr_interframe_gap;
};

struct TxRingTest : ::testing::Test {
    TxRingTest() {
        char tmpl[] = "/tmp/txring_test.XXXXXX";
        dir = mkdtemp(tmpl);
        fake_now = START;
    }
    ~TxRingTest() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // A ring whose receive clock (ns / 20) equals the time base: arrival ms m is tick START + m.
    std::unique_ptr<TxRing> makeRing(unsigned slots = TxRing::SLOTS) {
        auto ring = std::make_unique<TxRing>();
        ring->setClock(&fakeClock);
        EXPECT_EQ(ring->initInMemory(SID, logPath(), slots), 0);
        ring->fillHeaders(header(0xC0).data(), 42);
        return ring;
    }
    static std::array<unsigned char, 42> header(unsigned char first) {
        std::array<unsigned char, 42> h;
        for (unsigned i = 0; i < h.size(); ++i)
            h[i] = static_cast<unsigned char>(first + i);
        return h;
    }
    std::string logPath() const { return dir + "/sid_256.log"; }
    static unsigned long long arrivalNs(unsigned long long ms) { return (START + ms * MS) * 20; }

    // A PCR packet whose PCR and arrival both read `ms` milliseconds after the start.
    static void pcrAt(TxRing& ring, unsigned long long ms, bool discontinuity = false) {
        ring.eqnueueTs(arrivalNs(ms), pcrPacket(PCR_PID, 1000000 + ms * 27000, discontinuity).data());
    }
    static void esAt(TxRing& ring, unsigned long long ms) {
        ring.eqnueueTs(arrivalNs(ms), esPacket(0x101).data());
    }
    // The same at microsecond resolution, for packets a datagram apart.
    static Packet pcrAtUs(TxRing& ring, unsigned long long us, int pid = PCR_PID,
                          unsigned long long pcr0 = 1000000) {
        Packet p = pcrPacket(pid, pcr0 + us * 27);
        mark(p, marks++);
        ring.eqnueueTs((START + us * 50) * 20, p.data());
        return p;
    }
    static Packet esNumbered(TxRing& ring) {
        Packet p = esPacket(0x101);
        mark(p, marks++);
        ring.eqnueueTs(0, p.data());
        return p;
    }
    // A number in the payload, to follow each packet through the datagrams.
    static void mark(Packet& p, uint32_t n) { memcpy(p.data() + 184, &n, 4); }
    static uint32_t markOf(const unsigned char* p) {
        uint32_t n;
        memcpy(&n, p + 184, 4);
        return n;
    }
    // The kernel's part for datagram frames: the frames released since the last call, in ring
    // order, whose slots become free again.
    std::vector<std::vector<unsigned char>> takeDatagrams(TxRing& ring) {
        std::vector<std::vector<unsigned char>> out;
        for (;;) {
            frame_map* f = ring.datagramSlot(taken);
            if (f->tp_status != TP_STATUS_SEND_REQUEST)
                return out;
            const unsigned char* bytes = reinterpret_cast<const unsigned char*>(f) + 32;
            out.emplace_back(bytes, bytes + f->tp_len);
            f->tp_status = TP_STATUS_AVAILABLE;
            taken = (taken + 1) % ring.getDatagramSlots();
        }
    }
    // The kernel's part: released frames are sent and their slots become free again.
    static void kernelSends(TxRing& ring) {
        for (unsigned i = 0; i < ring.getSlots(); ++i) {
            if (ring.slot(i)->tp_status == TP_STATUS_SEND_REQUEST)
                ring.slot(i)->tp_status = TP_STATUS_AVAILABLE;
        }
    }
    int logLines() const {
        std::ifstream in(logPath());
        int n = 0;
        for (std::string line; std::getline(in, line);)
            ++n;
        return n;
    }

    std::string dir;
    FlagSaver flags;
    LogCapture log;
    unsigned taken = 0;
    static inline uint32_t marks = 0;
};

TEST_F(TxRingTest, DelayIsTheFlagPlusASpreadRedrawnAtEachReset) {
    auto ring = makeRing();
    EXPECT_GE(ring->getDelay(), 7500000u);
    EXPECT_LE(ring->getDelay(), 7525000u);
    EXPECT_TRUE(log.contains("OUT SID 256 delay " + std::to_string(ring->getDelay()) + " (" +
                             std::to_string(ring->getDelay() / 50) + " us)"));
    FLAGS_tx_delay = 100;
    ring->reset();
    EXPECT_GE(ring->getDelay(), 5000000u);
    EXPECT_LE(ring->getDelay(), 5025000u);
    std::ifstream in(logPath());
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "# now send_time usage");
}

// Every queued frame is the header current when it was queued, then the packet. A new header
// (the output added again) goes with the frames queued after it; frames queued before leave as
// they were. Without any header nothing is queued.
TEST_F(TxRingTest, QueuedFramesCarryTheCurrentHeader) {
    FLAGS_non_pcr_interframe_gap = 0;  // every queued frame is due at once
    auto ring = std::make_unique<TxRing>();
    ring->setClock(&fakeClock);
    ASSERT_EQ(ring->initInMemory(SID, logPath(), 8), 0);
    EXPECT_FALSE(ring->hasHeader());
    for (int i = 0; i < 3; ++i)
        esAt(*ring, 0);
    EXPECT_EQ(ring->getFill(), 0u);
    EXPECT_EQ(ring->getHeaderlessDrops(), 3u);
    EXPECT_EQ(log.count("SID 256 has no output header, packet dropped", google::GLOG_WARNING), 1);

    const auto first = header(0xC0);
    const auto second = header(0x10);
    ring->fillHeaders(first.data(), first.size());
    EXPECT_TRUE(ring->hasHeader());
    auto frameAt = [&](unsigned i) { return reinterpret_cast<const unsigned char*>(ring->slot(i)); };
    // Nothing is written into the slots until a packet is queued there.
    EXPECT_EQ(ring->slot(0)->tp_len, 0u);
    esAt(*ring, 0);
    esAt(*ring, 1);
    ring->fillHeaders(second.data(), second.size());
    for (int i = 0; i < 5; ++i)
        esAt(*ring, 2);  // the eighth slot stays empty: at most slots - 1 are queued
    ASSERT_EQ(ring->getFill(), 7u);
    for (unsigned i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ring->slot(i)->tp_len, 230u);
        EXPECT_EQ(memcmp(frameAt(i) + 32, (i < 2 ? first : second).data(), 42), 0);
        EXPECT_EQ(memcmp(frameAt(i) + 74, esPacket(0x101).data(), 188), 0);
    }
    // The slots come round again: the one that last held the first header gets the second.
    ring->transmitIfReady(~0ull >> 1);
    kernelSends(*ring);
    esAt(*ring, 3);
    esAt(*ring, 3);
    EXPECT_EQ(memcmp(frameAt(0) + 32, second.data(), 42), 0);
    EXPECT_EQ(ring->getHeaderlessDrops(), 3u);
}

TEST_F(TxRingTest, InterpolatesBetweenPcrSlots) {
    struct Case {
        unsigned between;  // packets between the two PCR packets
        unsigned long long ms;
    };
    for (const Case c : {Case{9, 10}, Case{2, 10}, Case{0, 40}, Case{20, 7}}) {
        SCOPED_TRACE(c.between);
        auto ring = makeRing();
        ring->setPcrPid(PCR_PID);
        esAt(*ring, 0);  // before any PCR: untimed
        pcrAt(*ring, 0);
        // The first PCR after a reset times only its own slot.
        const unsigned long long first = ring->getSendTime(1);
        EXPECT_EQ(first, START + ring->getDelay());
        EXPECT_EQ(ring->getLastPcrIdx(), 1);
        for (unsigned k = 0; k < c.between; ++k)
            esAt(*ring, k * c.ms / (c.between + 1));
        for (unsigned k = 0; k <= c.between; ++k)
            EXPECT_EQ(ring->getSendTime(2 + k), 0u);
        pcrAt(*ring, c.ms);
        const unsigned n = c.between + 1;
        const unsigned long long second = ring->getSendTime(1 + n);
        EXPECT_EQ(second - first, c.ms * MS);
        const long long step = static_cast<long long>(second - first) / n;
        for (unsigned k = 1; k < n; ++k)
            EXPECT_EQ(ring->getSendTime(1 + k), first + k * step) << "slot " << 1 + k;
        EXPECT_EQ(ring->getSendTime(0), 0u);
        EXPECT_EQ(ring->getLastPcrIdx(), static_cast<int>(1 + n));
    }
}

// Counted across the end of the ring: the distance wraps.
TEST_F(TxRingTest, InterpolatesAcrossTheEndOfTheRing) {
    auto ring = makeRing(16);
    ring->setPcrPid(PCR_PID);
    FLAGS_non_pcr_interframe_gap = 0;
    for (unsigned k = 0; k < 12; ++k)
        esAt(*ring, 0);
    ring->transmitIfReady(START);
    kernelSends(*ring);
    ASSERT_EQ(ring->getSendIdx(), 12u);
    pcrAt(*ring, 0);  // slot 12
    for (unsigned k = 0; k < 5; ++k)
        esAt(*ring, 1);  // slots 13, 14, 15, 0, 1
    pcrAt(*ring, 12);    // slot 2
    ASSERT_EQ(ring->getLastPcrIdx(), 2);
    const unsigned long long first = ring->getSendTime(12);
    const unsigned long long step = 12 * MS / 6;
    unsigned k = 1;
    for (unsigned slot : {13u, 14u, 15u, 0u, 1u})
        EXPECT_EQ(ring->getSendTime(slot), first + k++ * step) << "slot " << slot;
    EXPECT_EQ(ring->getSendTime(2), first + 12 * MS);
}

// Only packets of the PCR PID whose adaptation field carries a PCR time the schedule.
TEST_F(TxRingTest, OnlyRealPcrPacketsOfThePcrPidAreTimed) {
    struct Case {
        const char* what;
        Packet packet;
        bool timed;
    };
    Packet no_flag = pcrPacket(PCR_PID, 27000000);
    no_flag[5] = 0x00;
    Packet empty_field = pcrPacket(PCR_PID, 27000000);
    empty_field[4] = 0;
    Packet no_field = pcrPacket(PCR_PID, 27000000);
    no_field[3] = 0x10;
    const Case cases[] = {
        {"PCR of another PID", pcrPacket(0x101, 27000000), false},
        {"adaptation field without PCR flag", no_flag, false},
        {"adaptation field of length 0", empty_field, false},
        {"no adaptation field", no_field, false},
        {"PCR of the PCR PID", pcrPacket(PCR_PID, 27000000), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto ring = makeRing();
        ring->setPcrPid(PCR_PID);
        ring->eqnueueTs(arrivalNs(0), c.packet.data());
        EXPECT_EQ(ring->getLastPcrIdx(), c.timed ? 0 : -1);
        EXPECT_EQ(ring->getSendTime(0) != 0, c.timed);
        EXPECT_EQ(ring->getFill(), 1u);
    }
}

// A new PCR PID, the discontinuity indicator and a send time too far ahead each start the
// filter over; the last also sends the packet at once.
TEST_F(TxRingTest, FilterRestarts) {
    auto ring = makeRing();
    ring->setPcrPid(PCR_PID);
    pcrAt(*ring, 0);
    EXPECT_EQ(log.count("reset PCR sync"), 1);
    pcrAt(*ring, 10);
    // Naming the same PID again keeps the time line: a packet 3 ms late is still timed on it.
    ring->setPcrPid(PCR_PID);
    ring->eqnueueTs(arrivalNs(13), pcrPacket(PCR_PID, 1000000 + 10 * 27000).data());
    EXPECT_EQ(log.count("reset PCR sync"), 1);
    EXPECT_EQ(ring->getSendTime(2), START + 10 * MS + ring->getDelay());
    // A new PID starts it over: the packet's own arrival is the new base.
    ring->setPcrPid(0x1FF);
    ring->eqnueueTs(arrivalNs(23), pcrPacket(0x1FF, 1000000 + 20 * 27000).data());
    EXPECT_EQ(log.count("reset PCR sync"), 2);
    EXPECT_EQ(ring->getSendTime(3), START + 23 * MS + ring->getDelay());
    ring->setPcrPid(PCR_PID);
    pcrAt(*ring, 20);
    EXPECT_EQ(log.count("reset PCR sync"), 3);
    EXPECT_EQ(ring->getSendTime(4), START + 20 * MS + ring->getDelay());

    // PCR jumps back by 5 s but the packet says so: no backward-PCR restart, a resync.
    ring->eqnueueTs(arrivalNs(30), pcrPacket(PCR_PID, 1000, true).data());
    EXPECT_TRUE(log.contains("SID 256: PCR discontinuity flag set, resync"));
    EXPECT_FALSE(log.contains("backward PCR"));
    EXPECT_EQ(ring->getSendTime(5), START + 30 * MS + ring->getDelay());

    // Arrival 3 delays ahead of the clock: more than twice the delay ahead, sent at once.
    const unsigned long long delay = ring->getDelay();
    fake_now = START + 40 * MS - 2 * delay;
    pcrAt(*ring, 40, true);
    EXPECT_TRUE(log.contains(utils::string_format("SID 256: delay %lli (%lli us) > %llu, reset",
                                                  static_cast<long long>(3 * delay),
                                                  static_cast<long long>(3 * delay / 50), 2 * delay)));
    EXPECT_EQ(ring->getSendTime(6), 0u);
    EXPECT_EQ(ring->getLastPcrIdx(), 6);
}

// Without a PCR PID every packet is due one gap (in microseconds x 50) after the previous.
TEST_F(TxRingTest, WithoutPcrPidPacketsAreSpacedByTheGap) {
    for (int gap : {2200, 1000}) {
        FLAGS_non_pcr_interframe_gap = gap;
        auto ring = makeRing();
        for (unsigned k = 0; k < 4; ++k)
            esAt(*ring, k);
        const unsigned long long step = 50ull * gap;
        EXPECT_EQ(step, gap == 2200 ? 110000u : 50000u);
        for (unsigned k = 0; k < 4; ++k)
            EXPECT_EQ(ring->getSendTime(k), START + (k + 1) * step) << gap << " slot " << k;
    }
}

// Due slots go to the kernel in order, never before their time, one per inter-frame gap.
TEST_F(TxRingTest, ReleasesDueSlotsNoFasterThanTheGap) {
    auto ring = makeRing();
    ring->setPcrPid(PCR_PID);
    pcrAt(*ring, 0);
    for (unsigned k = 0; k < 9; ++k)
        esAt(*ring, 0);
    pcrAt(*ring, 10);
    const unsigned long long t0 = ring->getSendTime(0);
    ASSERT_EQ(ring->getFill(), 11u);

    ring->transmitIfReady(t0 - 1);
    EXPECT_EQ(ring->getSendIdx(), 0u);
    EXPECT_EQ(ring->slot(0)->tp_status, static_cast<uint32_t>(TP_STATUS_AVAILABLE));
    ring->transmitIfReady(t0);
    EXPECT_EQ(ring->getSendIdx(), 1u);
    EXPECT_EQ(ring->slot(0)->tp_status, static_cast<uint32_t>(TP_STATUS_SEND_REQUEST));
    EXPECT_EQ(ring->getFill(), 10u);

    // All ten are due, but a call releases one and the next must wait a gap (2200 ticks).
    const unsigned long long late = t0 + 20 * MS;
    ring->transmitIfReady(late);
    EXPECT_EQ(ring->getSendIdx(), 2u);
    ring->transmitIfReady(late + 2199);
    EXPECT_EQ(ring->getSendIdx(), 2u);
    ring->transmitIfReady(late + 2200);
    EXPECT_EQ(ring->getSendIdx(), 3u);

    // Without a gap one call releases everything that is due.
    FLAGS_non_pcr_interframe_gap = 0;
    ring->transmitIfReady(late + 2200);
    EXPECT_EQ(ring->getSendIdx(), 11u);
    EXPECT_EQ(ring->getFill(), 0u);
    for (unsigned i = 0; i < 11; ++i)
        EXPECT_EQ(ring->slot(i)->tp_status, static_cast<uint32_t>(TP_STATUS_SEND_REQUEST)) << i;
    EXPECT_EQ(ring->slot(11)->tp_status, static_cast<uint32_t>(TP_STATUS_AVAILABLE));
    ring->transmitIfReady(late + MS);
    EXPECT_EQ(ring->getSendIdx(), 11u);
}

// A full queue (4095 packets) drops the packet and clears the schedule: what is queued goes out
// at once, at the gap rate.
TEST_F(TxRingTest, FullQueueResetsTheSchedule) {
    auto ring = makeRing();
    ring->setPcrPid(PCR_PID);
    for (unsigned k = 0; k < 4095; ++k) {
        fake_now = START + k / 10 * MS;
        if (k % 100 == 0)
            pcrAt(*ring, k / 10);
        else
            esAt(*ring, k / 10);
    }
    ASSERT_EQ(ring->getFill(), 4095u);
    ASSERT_GE(ring->getLastPcrIdx(), 0);
    ASSERT_GT(ring->getSendTime(1000), START);
    const int lines_before = logLines();

    fake_now = START;
    esAt(*ring, 500);
    EXPECT_EQ(ring->getFill(), 4095u);
    EXPECT_EQ(ring->getWriteIdx(), 4095u);
    EXPECT_EQ(log.count("SID 256 TXQ full, reset", google::GLOG_WARNING), 1);
    EXPECT_EQ(ring->getLastPcrIdx(), -1);
    for (unsigned i = 0; i < TxRing::SLOTS; ++i)
        ASSERT_EQ(ring->getSendTime(i), 0u) << i;
    EXPECT_GE(ring->getDelay(), 7500000u);
    EXPECT_LE(ring->getDelay(), 7525000u);
    // The history went to the log file.
    EXPECT_EQ(logLines(), lines_before + static_cast<int>(TxRing::SAMPLES));

    unsigned long long now = START;
    ring->transmitIfReady(now);
    ring->transmitIfReady(now);
    EXPECT_EQ(ring->getSendIdx(), 1u);
    for (unsigned k = 2; k <= 5; ++k) {
        now += 2200;
        ring->transmitIfReady(now);
        EXPECT_EQ(ring->getSendIdx(), k);
    }
}

// A queue that runs dry after PCR timing began grows the delay by 50 ms at a time, up to 0.5 s.
TEST_F(TxRingTest, EmptyQueueGrowsTheDelay) {
    auto ring = makeRing();
    ring->setPcrPid(PCR_PID);
    // Empty before any PCR: nothing to learn from.
    esAt(*ring, 0);
    ring->transmitIfReady(START);
    kernelSends(*ring);
    esAt(*ring, 0);
    EXPECT_FALSE(log.contains("TXQ empty"));

    pcrAt(*ring, 0);
    unsigned long long now = START;
    const unsigned long long initial = ring->getDelay();
    unsigned long long expected = initial;
    bool first_at_maximum = true;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        // Drain everything that is queued.
        now += 2 * expected;
        while (ring->getFill() > 0) {
            now += 2200;
            ring->transmitIfReady(now);
        }
        kernelSends(*ring);
        log.clear();
        esAt(*ring, 0);
        if (expected < TxRing::MAX_DELAY) {
            expected += TxRing::DELAY_STEP;
            EXPECT_TRUE(log.contains("TXQ empty, new delay " + std::to_string(expected)));
            EXPECT_TRUE(log.contains("SID 256 TX queue got empty. Buffer increased", google::GLOG_WARNING));
        } else {
            EXPECT_FALSE(log.contains("TXQ empty, new delay"));
            // Rate-limited: the first of every hundred is logged.
            EXPECT_EQ(
                log.contains("SID 256 TX queue got empty. Maximum buffer reached", google::GLOG_WARNING),
                first_at_maximum);
            first_at_maximum = false;
        }
        EXPECT_EQ(ring->getDelay(), expected);
    }
    EXPECT_EQ(expected, initial + 7 * TxRing::DELAY_STEP);
    // The next PCR is timed afresh behind the grown delay.
    pcrAt(*ring, 100);
    EXPECT_EQ(ring->getSendTime(ring->getWriteIdx() - 1), START + 100 * MS + expected);
}

// A failover: the source on air stops, its queue runs dry while the next source is chosen, and
// the output names its PCR PID again (a new one, or the same one carried by the new source).
// That empty queue is the gap between two sources, not a sign that the delay is too short:
// the delay stays. Once the new source's PCRs are timed, a real underrun grows it again.
TEST_F(TxRingTest, EmptyQueueAcrossASourceSwitchKeepsTheDelay) {
    for (const int next_pid : {0x1FF, PCR_PID}) {
        SCOPED_TRACE(next_pid);
        fake_now = START;
        auto ring = makeRing();
        ring->setPcrPid(PCR_PID);
        for (unsigned long long ms = 0; ms <= 100; ms += 20) {
            pcrAt(*ring, ms);
            esAt(*ring, ms);
        }
        const unsigned long long delay = ring->getDelay();
        const auto drain = [&](unsigned long long until) {
            for (unsigned long long now = fake_now; now <= until; now += 2200)
                ring->transmitIfReady(now);
            fake_now = until;
            kernelSends(*ring);
            ASSERT_EQ(ring->getFill(), 0u);
        };
        drain(START + 100 * MS + 2 * delay);

        // The new source, its PCR on a time line of its own, arrives after the switch.
        log.clear();
        ring->setPcrPid(next_pid);
        const unsigned long long base = START + 100 * MS + 3 * delay;
        fake_now = base;
        const auto next_source = [&](unsigned long long ms, bool pcr) {
            const Packet p = pcr ? pcrPacket(next_pid, 90000000 + ms * 27000) : esPacket(0x101);
            ring->eqnueueTs((base + ms * MS) * 20, p.data());
        };
        next_source(0, false);
        ring->transmitIfReady(fake_now);
        kernelSends(*ring);
        next_source(0, false);
        next_source(1, true);
        EXPECT_FALSE(log.contains("TXQ empty"));
        EXPECT_EQ(ring->getDelay(), delay);
        next_source(21, true);
        esAt(*ring, 0);

        // The new source stalls in turn, with no switch: its queue running dry is an underrun.
        drain(base + 21 * MS + 2 * delay);
        next_source(200, false);
        EXPECT_TRUE(log.contains("TXQ empty, new delay " + std::to_string(delay + TxRing::DELAY_STEP)));
        EXPECT_EQ(ring->getDelay(), delay + TxRing::DELAY_STEP);
    }
}

// A slot the kernel still holds is not overwritten; the history is written at most three times.
TEST_F(TxRingTest, SlotStillHeldByTheKernelDropsThePacket) {
    auto ring = makeRing(16);
    FLAGS_non_pcr_interframe_gap = 0;
    ring->setPcrPid(PCR_PID);
    for (unsigned k = 0; k < 15; ++k)
        esAt(*ring, 0);
    ring->transmitIfReady(START);
    ASSERT_EQ(ring->getSendIdx(), 15u);
    esAt(*ring, 0);  // slot 15 was never released
    ASSERT_EQ(ring->getWriteIdx(), 0u);
    ASSERT_EQ(logLines(), 1);
    for (int event = 1; event <= 4; ++event) {
        esAt(*ring, 0);
        EXPECT_EQ(ring->getWriteIdx(), 0u);
        EXPECT_EQ(ring->getFill(), 1u);
        EXPECT_EQ(logLines(), 1 + std::min(event, 3) * static_cast<int>(TxRing::SAMPLES));
    }
    EXPECT_EQ(log.count("SID 256 kernel too slow", google::GLOG_WARNING), 1);
    // Once the kernel lets go, packets are queued again.
    kernelSends(*ring);
    esAt(*ring, 0);
    EXPECT_EQ(ring->getWriteIdx(), 1u);
}

// The history file is never opened through a symbolic link; the ring works without it.
TEST_F(TxRingTest, HistoryFileIsNotOpenedThroughASymbolicLink) {
    const std::string victim = dir + "/victim";
    std::ofstream(victim) << "precious\n";
    ASSERT_EQ(symlink(victim.c_str(), logPath().c_str()), 0);
    auto ring = makeRing(16);
    EXPECT_TRUE(log.contains("OUT SID 256: cannot open " + logPath(), google::GLOG_ERROR));
    // Events that write history pass quietly.
    FLAGS_non_pcr_interframe_gap = 0;
    for (unsigned k = 0; k < 16; ++k)
        esAt(*ring, 0);
    std::ifstream in(victim);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "precious");
}

// Packing outputs.

unsigned get16(const unsigned char* p) {
    return static_cast<unsigned>(p[0]) << 8 | p[1];
}

uint32_t get32(const unsigned char* p) {
    return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2);
}

// The TS packets a datagram carries, after its headers.
std::vector<const unsigned char*> packetsOf(const std::vector<unsigned char>& frame,
                                            Encapsulation encapsulation) {
    std::vector<const unsigned char*> out;
    for (size_t at = encapsulation == ENCAP_RTP ? 54 : 42; at + 188 <= frame.size(); at += 188)
        out.push_back(frame.data() + at);
    return out;
}

TEST_F(TxRingTest, PackingIsOneToSevenPackets) {
    auto ring = makeRing(16);
    EXPECT_FALSE(ring->packs());
    EXPECT_EQ(ring->setPacking(0, ENCAP_UDP), -1);
    EXPECT_EQ(ring->setPacking(8, ENCAP_RTP), -1);
    EXPECT_FALSE(ring->packs());
    EXPECT_EQ(ring->setPacking(1, ENCAP_RTP), 0);  // RTP always builds datagrams
    EXPECT_TRUE(ring->packs());
    EXPECT_EQ(ring->setPacking(7, ENCAP_UDP), 0);
    EXPECT_EQ(ring->getTsPerDatagram(), 7u);
    EXPECT_EQ(ring->getEncapsulation(), ENCAP_UDP);
    EXPECT_EQ(ring->setPacking(1, ENCAP_UDP), 0);
    EXPECT_FALSE(ring->packs());
}

// Packets 100 us apart: a datagram of seven leaves when its seventh is due, with the lengths of
// seven packets, the packets in their order and, for RTP, the first packet's time. When they
// are late, one datagram leaves per inter-frame gap.
TEST_F(TxRingTest, FullDatagramsLeaveWhenTheirLastPacketIsDue) {
    for (Encapsulation encapsulation : {ENCAP_UDP, ENCAP_RTP}) {
        SCOPED_TRACE(encapsulation);
        taken = 0;
        const unsigned rtp = encapsulation == ENCAP_RTP ? 12 : 0;
        auto ring = makeRing();
        ASSERT_EQ(ring->setPacking(7, encapsulation), 0);
        ring->setPcrPid(PCR_PID);
        std::vector<Packet> queued;
        for (unsigned pcr = 0; pcr < 3; ++pcr) {
            queued.push_back(pcrAtUs(*ring, pcr * 1400));
            for (unsigned k = 0; pcr < 2 && k < 13; ++k)
                queued.push_back(esNumbered(*ring));
        }
        const unsigned long long t0 = ring->getSendTime(0);
        for (unsigned i = 0; i < queued.size(); ++i)
            ASSERT_EQ(ring->getSendTime(i), t0 + i * 5000) << i;

        ring->transmitIfReady(t0 + 6 * 5000 - 1);
        EXPECT_TRUE(takeDatagrams(*ring).empty());
        EXPECT_EQ(ring->getSendIdx(), 0u);
        ring->transmitIfReady(t0 + 6 * 5000);
        std::vector<std::vector<unsigned char>> sent = takeDatagrams(*ring);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(ring->getSendIdx(), 7u);
        EXPECT_EQ(ring->getFill(), queued.size() - 7);
        // Nothing of the one-packet frames is handed to the kernel.
        EXPECT_EQ(ring->slot(0)->tp_status, static_cast<uint32_t>(TP_STATUS_AVAILABLE));

        // Late: slots 7 to 20 are due; the second datagram must wait a gap (2200 ticks).
        const unsigned long long late = t0 + 20 * 5000;
        ring->transmitIfReady(late);
        ring->transmitIfReady(late + 2199);
        EXPECT_EQ(ring->getSendIdx(), 14u);
        ring->transmitIfReady(late + 2200);
        EXPECT_EQ(ring->getSendIdx(), 21u);
        for (auto& frame : takeDatagrams(*ring))
            sent.push_back(frame);
        ASSERT_EQ(sent.size(), 3u);

        const auto h = header(0xC0);
        for (unsigned d = 0; d < sent.size(); ++d) {
            SCOPED_TRACE(d);
            const std::vector<unsigned char>& frame = sent[d];
            ASSERT_EQ(frame.size(), 42 + rtp + 7 * 188);
            EXPECT_EQ(memcmp(frame.data(), h.data(), 16), 0);
            EXPECT_EQ(get16(frame.data() + 16), 28 + rtp + 7 * 188);
            EXPECT_EQ(get16(frame.data() + 38), 8 + rtp + 7 * 188);
            const auto packets = packetsOf(frame, encapsulation);
            ASSERT_EQ(packets.size(), 7u);
            for (unsigned k = 0; k < 7; ++k)
                EXPECT_EQ(memcmp(packets[k], queued[7 * d + k].data(), 188), 0) << k;
            if (rtp != 0) {
                EXPECT_EQ(frame[42], 0x80);
                EXPECT_EQ(frame[43], 33);
                EXPECT_EQ(get16(frame.data() + 44),
                          static_cast<uint16_t>(ring->getBuilder().nextSequence() - 3 + d));
                EXPECT_EQ(get32(frame.data() + 46), ring->getBuilder().timestampOf(t0 + 7 * d * 5000));
                EXPECT_EQ(get32(frame.data() + 50), ring->getBuilder().ssrc());
            }
        }
    }
}

// At low rates a datagram leaves as soon as the next packet is not due within 2 ms of its
// first, and no packet waits longer than that for a next one that is not even queued.
TEST_F(TxRingTest, NoPacketWaitsMoreThanTwoMillisecondsForCompany) {
    struct Case {
        unsigned spacing_us;
        unsigned packets;
        // (us after the first packet's time, packets) of each datagram
        std::vector<std::pair<unsigned, unsigned>> datagrams;
    };
    const Case cases[] = {
        {1000, 10, {{2000, 3}, {5000, 3}, {8000, 3}, {11000, 1}}},
        {5000, 4, {{0, 1}, {5000, 1}, {10000, 1}, {17000, 1}}},
        {250, 10, {{1500, 7}, {3750, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spacing_us);
        taken = 0;
        auto ring = makeRing();
        ASSERT_EQ(ring->setPacking(7, ENCAP_UDP), 0);
        ring->setPcrPid(PCR_PID);
        for (unsigned k = 0; k < c.packets; ++k)
            pcrAtUs(*ring, k * c.spacing_us);
        const unsigned long long t0 = ring->getSendTime(0);
        std::vector<std::pair<unsigned, unsigned>> seen;
        for (unsigned long long now = t0; now <= t0 + 20 * MS; now += 500) {
            ring->transmitIfReady(now);
            for (const auto& frame : takeDatagrams(*ring))
                seen.emplace_back(static_cast<unsigned>((now - t0) / 50),
                                  static_cast<unsigned>(packetsOf(frame, ENCAP_UDP).size()));
        }
        EXPECT_EQ(seen, c.datagrams);
        EXPECT_EQ(ring->getFill(), 0u);
    }
}

// Generated tables leave with the next datagram, in the places the due packets leave, at once:
// on the wire they keep the Muxer's timing, not the stream's delay. They never enter the
// stream's queue, so they neither wait for a schedule nor touch the delay.
TEST_F(TxRingTest, TablePacketsJoinTheNextDatagram) {
    auto ring = makeRing();
    ASSERT_EQ(ring->setPacking(7, ENCAP_RTP), 0);
    ring->setPcrPid(PCR_PID);
    Packet pat = esPacket(0x0000);
    pat[1] = 0x40;  // a section starts
    Packet sdt = esPacket(0x0011);
    pcrAtUs(*ring, 0);
    for (int k = 0; k < 13; ++k)
        esNumbered(*ring);
    pcrAtUs(*ring, 1400);
    const unsigned long long t0 = ring->getSendTime(0);

    // Three packets due, the fourth within 2 ms: the datagram would wait, but a table sends it.
    ring->transmitIfReady(t0 + 2 * 5000);
    EXPECT_TRUE(takeDatagrams(*ring).empty());
    ASSERT_TRUE(ring->injectTable(pat.data()));
    EXPECT_EQ(ring->getFill(), 15u);
    ring->transmitIfReady(t0 + 2 * 5000);
    auto sent = takeDatagrams(*ring);
    ASSERT_EQ(sent.size(), 1u);
    auto packets = packetsOf(sent[0], ENCAP_RTP);
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(markOf(packets[0]), markOf(reinterpret_cast<const unsigned char*>(ring->slot(0)) + 74));
    EXPECT_EQ(memcmp(packets[3], pat.data(), 188), 0);
    EXPECT_EQ(get32(sent[0].data() + 46), ring->getBuilder().timestampOf(t0));
    EXPECT_EQ(ring->getFill(), 12u);

    // Seven packets due: they fill a datagram, the tables take the next one with what is due
    // then, one gap later.
    const unsigned long long late = t0 + 12 * 5000;
    ASSERT_TRUE(ring->injectTable(pat.data()));
    ASSERT_TRUE(ring->injectTable(sdt.data()));
    ring->transmitIfReady(late);
    ring->transmitIfReady(late + 2200);
    sent = takeDatagrams(*ring);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(packetsOf(sent[0], ENCAP_RTP).size(), 7u);
    packets = packetsOf(sent[1], ENCAP_RTP);
    ASSERT_EQ(packets.size(), 5u);  // slots 10 to 12, then the two tables
    EXPECT_EQ(memcmp(packets[3], pat.data(), 188), 0);
    EXPECT_EQ(memcmp(packets[4], sdt.data(), 188), 0);

    // Everything out; the queue is empty after PCR timing began. A table alone leaves at once,
    // stamped with the time it leaves, and the delay stays as it was.
    for (unsigned long long now = late + 2 * 2200; ring->getFill() > 0; now += MS)
        ring->transmitIfReady(now);
    takeDatagrams(*ring);
    const unsigned long long delay = ring->getDelay();
    log.clear();
    ASSERT_TRUE(ring->injectTable(sdt.data()));
    ring->transmitIfReady(t0 + 100 * MS);
    EXPECT_FALSE(log.contains("TXQ empty"));
    EXPECT_EQ(ring->getDelay(), delay);
    sent = takeDatagrams(*ring);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 54u + 188);
    EXPECT_EQ(memcmp(sent[0].data() + 54, sdt.data(), 188), 0);
    EXPECT_EQ(get32(sent[0].data() + 46), ring->getBuilder().timestampOf(t0 + 100 * MS));
    EXPECT_EQ(ring->getWriteIdx(), 15u);

    // The hand-over holds a bounded number; beyond it packets are counted and dropped.
    unsigned accepted = 0;
    while (ring->injectTable(pat.data()) && accepted < 10000)
        ++accepted;
    EXPECT_GE(accepted, TxRing::TABLE_QUEUE);
    EXPECT_LT(accepted, 10000u);
    EXPECT_EQ(ring->getTableDrops(), 1u);
    EXPECT_TRUE(log.contains("OUT SID 256 table packets waiting for the engine, packet dropped",
                             google::GLOG_WARNING));
}

// A new source between datagrams: its PCRs restart the schedule, and the receivers see one RTP
// stream going on (same SSRC, sequence numbers one apart, timestamps never going back) and
// every packet once, in order.
TEST_F(TxRingTest, SourceSwitchBetweenDatagramsKeepsTheRtpStream) {
    auto ring = makeRing();
    ASSERT_EQ(ring->setPacking(7, ENCAP_RTP), 0);
    ring->setPcrPid(PCR_PID);
    std::vector<uint32_t> queued;
    for (unsigned pcr = 0; pcr < 3; ++pcr) {
        queued.push_back(markOf(pcrAtUs(*ring, pcr * 1400).data()));
        for (unsigned k = 0; k < 13; ++k)
            queued.push_back(markOf(esNumbered(*ring).data()));
    }
    const unsigned long long t0 = ring->getSendTime(0);
    std::vector<std::vector<unsigned char>> sent;
    unsigned long long now = t0;
    for (; ring->getSendIdx() < 14; now += 500)
        ring->transmitIfReady(now);
    for (auto& frame : takeDatagrams(*ring))
        sent.push_back(frame);
    ASSERT_EQ(sent.size(), 2u);

    // The other source: another PCR PID and a clock 100 s ahead, its packets 50 us apart.
    ring->setPcrPid(0x200);
    for (unsigned pcr = 0; pcr < 4; ++pcr) {
        queued.push_back(markOf(pcrAtUs(*ring, 4200 + pcr * 700, 0x200, 2700000000ull).data()));
        for (unsigned k = 0; k < 13; ++k)
            queued.push_back(markOf(esNumbered(*ring).data()));
    }
    EXPECT_EQ(log.count("reset PCR sync"), 2);
    for (; ring->getFill() > 0 && now < t0 + 10 * 50 * MS; now += 500) {
        ring->transmitIfReady(now);
        for (auto& frame : takeDatagrams(*ring))
            sent.push_back(frame);
    }
    ASSERT_EQ(ring->getFill(), 0u);

    std::vector<uint32_t> received;
    for (size_t d = 0; d < sent.size(); ++d) {
        SCOPED_TRACE(d);
        const std::vector<unsigned char>& frame = sent[d];
        ASSERT_GE(frame.size(), 54u + 188);
        EXPECT_EQ(get32(frame.data() + 50), ring->getBuilder().ssrc());
        if (d > 0) {
            const std::vector<unsigned char>& before = sent[d - 1];
            EXPECT_EQ(static_cast<uint16_t>(get16(frame.data() + 44) - get16(before.data() + 44)), 1u);
            EXPECT_LT(static_cast<int32_t>(get32(before.data() + 46) - get32(frame.data() + 46)), 1);
        }
        for (const unsigned char* p : packetsOf(frame, ENCAP_RTP))
            received.push_back(markOf(p));
    }
    EXPECT_EQ(received, queued);
    EXPECT_EQ(static_cast<uint16_t>(ring->getBuilder().nextSequence() - get16(sent.back().data() + 44)), 1u);
}

// With every datagram frame still held by the kernel the packets wait in their slots, and go
// out in order once frames are free.
TEST_F(TxRingTest, BusyDatagramFramesKeepThePacketsQueued) {
    FLAGS_non_pcr_interframe_gap = 0;
    auto ring = makeRing();
    ASSERT_EQ(ring->setPacking(1, ENCAP_RTP), 0);
    std::vector<uint32_t> queued;
    const unsigned total = TxRing::DATAGRAM_SLOTS + 6;
    for (unsigned k = 0; k < total; ++k)
        queued.push_back(markOf(esNumbered(*ring).data()));
    ring->transmitIfReady(START + MS);
    EXPECT_EQ(ring->getSendIdx(), TxRing::DATAGRAM_SLOTS);
    EXPECT_EQ(ring->getFill(), 6u);
    EXPECT_EQ(log.count("SID 256 kernel too slow", google::GLOG_WARNING), 1);
    std::vector<uint32_t> received;
    for (int round = 0; round < 2; ++round) {
        for (const auto& frame : takeDatagrams(*ring)) {
            ASSERT_EQ(frame.size(), 54u + 188);
            received.push_back(markOf(frame.data() + 54));
        }
        ring->transmitIfReady(START + MS);
    }
    EXPECT_EQ(received, queued);
    EXPECT_EQ(ring->getFill(), 0u);
}

// A change of source on a stable output: packets leave on the output PIDs, each output PID's
// continuity counter runs on from where the previous source left off (the new source's own
// steps kept), and the first PCR of the new source, and only that one, carries the
// discontinuity indicator. Without rewriting, only the indicator is set.
TEST_F(TxRingTest, NewSourceContinuesCountersAndMarksItsFirstPcr) {
    struct Sent {
        int pid;
        int counter;
        bool pcr;
        bool discontinuity;
    };
    auto queued = [](TxRing& ring, unsigned idx) {
        const unsigned char* p =
            reinterpret_cast<const unsigned char*>(ring.slot(idx)) + TX_FRAME_OFFSET + 42;
        return Sent{(p[1] & 0x1F) << 8 | p[2], p[3] & 0x0F, tspcr::hasPcr(p),
                    tspcr::hasPcr(p) && tspcr::discontinuity(p)};
    };
    auto packet = [](int pid, int counter, bool payload, bool pcr) {
        Packet p = pcr ? pcrPacket(pid, 5000000) : esPacket(pid);
        p[3] = static_cast<unsigned char>((p[3] & 0xC0) | (payload ? 0x10 : 0) | (pcr ? 0x20 : 0) | counter);
        return p;
    };
    for (const bool rewrite : {true, false}) {
        SCOPED_TRACE(rewrite ? "stable output" : "default output");
        auto ring = makeRing();
        if (rewrite) {
            ring->getRewriter().enable(true);
        }
        ring->setPcrPid(0x100);
        ring->newSource();
        unsigned idx = 0;
        // The first source: PCR and video on 0x100, audio on 0x101, its counters at 4 and 9.
        ring->eqnueueTs(arrivalNs(0), packet(0x100, 4, true, true).data());
        ring->eqnueueTs(arrivalNs(1), packet(0x101, 9, true, false).data());
        ring->eqnueueTs(arrivalNs(2), packet(0x100, 5, true, true).data());
        ring->eqnueueTs(arrivalNs(3), packet(0x101, 10, true, false).data());
        // The second source on 0x200/0x201, mapped onto the first one's PIDs; its first video
        // packet is an adaptation field alone, which repeats the counter before it.
        if (rewrite) {
            ring->getRewriter().map(0x200, 0x100);
            ring->getRewriter().map(0x201, 0x101);
        }
        ring->setPcrPid(0x200);
        ring->newSource();
        ring->eqnueueTs(arrivalNs(4), packet(0x201, 2, true, false).data());
        ring->eqnueueTs(arrivalNs(5), packet(0x200, 13, false, true).data());
        ring->eqnueueTs(arrivalNs(6), packet(0x200, 14, true, true).data());
        ring->eqnueueTs(arrivalNs(7), packet(0x201, 4, true, false).data());  // its own gap stays
        std::vector<Sent> want = {{0x100, 4, true, true},    {0x101, 9, false, false},
                                  {0x100, 5, true, false},   {0x101, 10, false, false},
                                  {0x101, 11, false, false}, {0x100, 5, true, true},
                                  {0x100, 6, true, false},   {0x101, 13, false, false}};
        if (!rewrite) {
            want[4] = {0x201, 2, false, false};
            want[5] = {0x200, 13, true, true};
            want[6] = {0x200, 14, true, false};
            want[7] = {0x201, 4, false, false};
        }
        for (const Sent& w : want) {
            const Sent got = queued(*ring, idx);
            EXPECT_EQ(got.pid, w.pid) << idx;
            EXPECT_EQ(got.counter, w.counter) << idx;
            EXPECT_EQ(got.pcr, w.pcr) << idx;
            EXPECT_EQ(got.discontinuity, w.discontinuity) << idx;
            ++idx;
        }
    }
}

// A constant-bitrate output fed by a program of `program_bps` for `seconds`: PCR packets every
// 40 ms, numbered packets evenly between them, arrivals exact. The clock moves in 100 us steps;
// what the ring releases is collected with the time it left.
struct CbrRun {
    std::vector<std::vector<unsigned char>> datagrams;
    std::vector<unsigned long long> left;
    uint32_t queued = 0;
};

CbrRun runCbr(TxRingTest& test, TxRing& ring, uint64_t program_bps, unsigned seconds) {
    CbrRun run;
    const unsigned per_interval = static_cast<unsigned>(program_bps / 1504 / 25);  // packets per 40 ms
    const unsigned long long interval_us = 40000;
    unsigned long long next_us = 0;  // arrival of the next packet
    unsigned in_interval = 0;
    uint32_t number = 0;
    for (unsigned long long us = 0; us <= seconds * 1000000ull; us += 100) {
        fake_now = START + us * 50;
        while (next_us <= us) {
            const unsigned long long interval = next_us / interval_us;
            Packet p = in_interval == 0 ? pcrPacket(PCR_PID, 1000000 + interval * interval_us * 27)
                                        : esPacket(0x101);
            TxRingTest::mark(p, number++);
            ring.eqnueueTs((START + next_us * 50) * 20, p.data());
            if (++in_interval == per_interval) {
                in_interval = 0;
                next_us = (interval + 1) * interval_us;
            } else {
                next_us = interval * interval_us + in_interval * interval_us / per_interval;
            }
        }
        ring.transmitIfReady(fake_now);
        for (auto& d : test.takeDatagrams(ring)) {
            run.datagrams.push_back(std::move(d));
            run.left.push_back(fake_now);
        }
    }
    run.queued = number;
    return run;
}

// 2 Mbit/s into a constant 4 Mbit/s, seven packets per datagram: every datagram is full, they
// leave a grid period apart, nulls fill half the slots, every program packet leaves once and in
// order, and every PCR after the first is exactly where its byte position puts it at 4 Mbit/s.
TEST_F(TxRingTest, ConstantBitrateFillsTheGridAndRestampsPcrs) {
    constexpr uint64_t RATE = 4000000;
    auto ring = makeRing();
    ASSERT_EQ(ring->setPacking(7, ENCAP_UDP), 0);
    ring->setBitrate(RATE);
    EXPECT_TRUE(ring->packs());
    ring->setPcrPid(PCR_PID);
    const CbrRun run = runCbr(*this, *ring, 2000000, 3);

    ASSERT_GT(run.datagrams.size(), 1100u);  // 3 s of 2632 us datagrams
    uint64_t position = 0, nulls = 0, packets = 0;
    uint32_t expected_number = 0;
    bool first_pcr = true;
    uint64_t pcr0 = 0, position0 = 0;
    unsigned pcrs = 0;
    for (size_t d = 0; d < run.datagrams.size(); ++d) {
        const auto& frame = run.datagrams[d];
        ASSERT_EQ(frame.size(), 42 + 7 * 188u) << d;
        for (const unsigned char* p : packetsOf(frame, ENCAP_UDP)) {
            ++packets;
            const int pid = (p[1] & 0x1F) << 8 | p[2];
            if (pid == 0x1FFF) {
                ++nulls;
            } else {
                ASSERT_EQ(markOf(p), expected_number) << "datagram " << d;
                ++expected_number;
                if (pid == PCR_PID) {
                    const uint64_t pcr = tspcr::readPcr(p);
                    if (first_pcr) {
                        EXPECT_TRUE(tspcr::discontinuity(p));
                        pcr0 = pcr;
                        position0 = position;
                        first_pcr = false;
                    } else {
                        EXPECT_FALSE(tspcr::discontinuity(p));
                        // 1504 bits at 4 Mbit/s: exactly 10152 units of 27 MHz per packet.
                        ASSERT_EQ(pcr - pcr0, (position - position0) * 10152) << "packet " << position;
                        ++pcrs;
                    }
                }
            }
            ++position;
        }
        if (d > 0) {
            // 7 x 376 us = 2632 us = 131600 ticks; left within one 100 us clock step of that.
            const long long gap = static_cast<long long>(run.left[d] - run.left[d - 1]);
            EXPECT_NEAR(static_cast<double>(gap), 131600.0, 5000.0) << d;
        }
    }
    EXPECT_GT(pcrs, 60u);
    // Everything that was due has left: what is still queued is the last delay's worth.
    EXPECT_GE(expected_number + ring->getFill(), run.queued);
    EXPECT_EQ(expected_number + ring->getFill(), run.queued);
    // Half the slots after the program started (tables none here).
    EXPECT_GT(nulls, packets * 4 / 10);
    EXPECT_FALSE(ring->isBitrateExceeded());
    EXPECT_EQ(ring->getBitrateDrops(), 0u);
    EXPECT_NEAR(static_cast<double>(ring->getPeakBitrate()), 2000000.0, 60000.0);
}

// 2 Mbit/s into a constant 1 Mbit/s: the datagrams stay full and on the grid, packets wait until
// they are half a second late and the oldest are then dropped, counted; the output reports its
// rate exceeded and the program's peak, and logs an error. What leaves is still in order.
TEST_F(TxRingTest, ConstantBitrateBelowTheProgramReportsAndDropsTheOldest) {
    auto ring = makeRing();
    ASSERT_EQ(ring->setPacking(7, ENCAP_RTP), 0);
    ring->setBitrate(1000000);
    ring->setPcrPid(PCR_PID);
    const CbrRun run = runCbr(*this, *ring, 2000000, 4);
    uint32_t last = 0;
    bool any = false;
    for (const auto& frame : run.datagrams) {
        ASSERT_EQ(frame.size(), 54 + 7 * 188u);
        for (const unsigned char* p : packetsOf(frame, ENCAP_RTP)) {
            if (((p[1] & 0x1F) << 8 | p[2]) == 0x1FFF)
                continue;
            if (any) {
                ASSERT_GT(markOf(p), last);
            }
            last = markOf(p);
            any = true;
        }
    }
    EXPECT_TRUE(ring->isBitrateExceeded());
    EXPECT_GT(ring->getBitrateDrops(), 0u);
    EXPECT_NEAR(static_cast<double>(ring->getPeakBitrate()), 2000000.0, 60000.0);
    EXPECT_TRUE(log.contains("output bitrate exceeded"));
}

// One packet per datagram at a constant rate: the generated tables come through the hand-over
// and take the first free slots; with nothing else to send the grid carries nulls, one per slot.
TEST_F(TxRingTest, ConstantBitrateOnePerDatagramCarriesTablesThenNulls) {
    auto ring = makeRing();
    ASSERT_EQ(ring->setPacking(1, ENCAP_UDP), 0);
    ring->setBitrate(1504000);  // a packet per millisecond
    EXPECT_TRUE(ring->packs());
    Packet table = esPacket(0);
    for (uint32_t n = 0; n < 3; ++n) {
        mark(table, n);
        ASSERT_TRUE(ring->injectTable(table.data()));
    }
    for (unsigned ms = 0; ms < 10; ++ms)
        ring->transmitIfReady(START + ms * MS);
    const auto sent = takeDatagrams(*ring);
    ASSERT_EQ(sent.size(), 10u);
    for (unsigned d = 0; d < sent.size(); ++d) {
        ASSERT_EQ(sent[d].size(), 42u + 188u) << d;
        const unsigned char* p = sent[d].data() + 42;
        const int pid = (p[1] & 0x1F) << 8 | p[2];
        if (d < 3) {
            EXPECT_EQ(pid, 0) << d;
            EXPECT_EQ(markOf(p), d);
        } else {
            EXPECT_EQ(pid, 0x1FFF) << d;
        }
    }
}

// Without a PCR PID (nothing on air names one) packets are untimed: a constant-rate output sends
// them in the next free slots, every one, rather than taking them for packets long overdue.
TEST_F(TxRingTest, ConstantBitrateSendsUntimedPacketsInTheNextSlots) {
    auto ring = makeRing();
    ASSERT_EQ(ring->setPacking(7, ENCAP_UDP), 0);
    ring->setBitrate(4000000);
    std::vector<uint32_t> sent;
    for (unsigned ms = 0; ms < 2000; ++ms) {
        fake_now = START + ms * MS;
        if (ms >= 1000 && ms < 1020)
            esNumbered(*ring);
        ring->transmitIfReady(fake_now);
        for (const auto& frame : takeDatagrams(*ring)) {
            for (const unsigned char* p : packetsOf(frame, ENCAP_UDP)) {
                if (((p[1] & 0x1F) << 8 | p[2]) != 0x1FFF)
                    sent.push_back(markOf(p));
            }
        }
    }
    ASSERT_EQ(sent.size(), 20u);
    for (unsigned k = 1; k < sent.size(); ++k)
        EXPECT_EQ(sent[k], sent[k - 1] + 1);
    EXPECT_EQ(ring->getBitrateDrops(), 0u);
    EXPECT_FALSE(ring->isBitrateExceeded());
}

// Delay recovery, on hours of a steady 10-PCR/s source whose packets are queued as they arrive
// (on the time base's line) unless the test holds them back.
struct RecoveryRun {
    explicit RecoveryRun(TxRing& r) : ring(r) {}
    // `seconds` of input; packets that arrive before `stall_end` are queued only then, and none
    // arrive in [hole_from, hole_to). The delay is read once a second.
    void run(double seconds, unsigned long long stall_end = 0, unsigned long long hole_from = 0,
             unsigned long long hole_to = 0) {
        const unsigned long long end = t + static_cast<unsigned long long>(seconds * 1000) * MS;
        for (; t < end; t += 100 * MS) {
            fake_now = std::max(t, stall_end);
            if (t < hole_from || t >= hole_to) {
                const unsigned long long ns = t * 20;
                ring.eqnueueTs(ns, pcrPacket(PCR_PID, (t - START) * 27 / 50).data());
                ring.eqnueueTs(ns, esPacket(0x101).data());
            }
            for (unsigned long long now = fake_now; now < t + 100 * MS; now += 25 * MS) {
                ring.transmitIfReady(now);
                TxRingTest::kernelSends(ring);
            }
            if ((t - START) % (1000 * MS) == 0)
                delays.push_back(ring.getDelay());
        }
    }
    TxRing& ring;
    unsigned long long t = START;
    std::vector<unsigned long long> delays;  // one a second
};

TEST_F(TxRingTest, DelayRecoveryBringsAnUnderrunsStepBackSlowly) {
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        log.clear();
        auto ring = makeRing(256);
        ring->setPcrPid(PCR_PID);
        ring->setDelayRecovery(on);
        const unsigned long long configured = ring->getConfiguredDelay();
        RecoveryRun source(*ring);
        source.run(20);
        // 300 ms lost upstream: the queue runs dry and the delay steps up.
        source.run(20, 0, source.t, source.t + 300 * MS);
        ASSERT_EQ(ring->getUnderruns(), 1u);
        ASSERT_EQ(ring->getDelay(), configured + TxRing::DELAY_STEP);
        EXPECT_EQ(ring->getCurrentDelay(), ring->getDelay());
        source.run(4 * 3600);
        if (!on) {
            EXPECT_EQ(ring->getDelay(), configured + TxRing::DELAY_STEP);
            EXPECT_FALSE(log.contains("delay recovery"));
            continue;
        }
        EXPECT_EQ(ring->getDelay(), configured);
        EXPECT_EQ(ring->getUnderruns(), 1u);
        EXPECT_EQ(log.count("input steady, delay recovery from"), 1);
        EXPECT_EQ(log.count("delay recovered to " + std::to_string(configured / 50) + " us"), 1);
        // Nothing for the first five minutes of steady input; then never faster than 5 us a
        // second, and the rate changing by no more than 0.075 Hz/s of 27 MHz allows: over two
        // 100 s windows, 27.8 us (1389 ticks).
        size_t stepped = 0, begun = 0;
        while (source.delays[stepped] != configured + TxRing::DELAY_STEP)
            ++stepped;
        for (size_t k = stepped; k < source.delays.size() && begun == 0; ++k)
            if (source.delays[k] != source.delays[stepped])
                begun = k;
        EXPECT_GE(begun - stepped, 299u);
        unsigned long long previous_drop = 0;
        for (size_t k = begun; k + 100 < source.delays.size(); k += 100) {
            const unsigned long long drop = source.delays[k] - source.delays[k + 100];
            EXPECT_LE(drop, 100 * 250 + 1) << k;
            const long long change = static_cast<long long>(drop) - static_cast<long long>(previous_drop);
            EXPECT_LE(std::llabs(change), 1389) << k;
            previous_drop = drop;
        }
        // 50 ms at 5 us/s is 10000 s, plus the ramps.
        size_t done = begun;
        while (done < source.delays.size() && source.delays[done] != configured)
            ++done;
        EXPECT_GE(done - begun, 10000u);
        EXPECT_LE(done - begun, 13000u);
    }
}

TEST_F(TxRingTest, DelayRecoveryStopsAtTheLatenessSeenAndAtAnUnderrun) {
    auto ring = makeRing(256);
    ring->setPcrPid(PCR_PID);
    ring->setDelayRecovery(true);
    const unsigned long long configured = ring->getConfiguredDelay();
    RecoveryRun source(*ring);
    source.run(20);
    source.run(20, 0, source.t, source.t + 300 * MS);
    ASSERT_EQ(ring->getDelay(), configured + TxRing::DELAY_STEP);
    // The engine held the input back 170 ms once: the delay may not come back below that plus
    // the 10 ms margin.
    source.run(1);
    source.run(400, source.t + 170 * MS);
    EXPECT_GE(ring->getMaxLateness(), static_cast<long long>(170 * MS));
    source.run(4 * 3600);
    EXPECT_EQ(ring->getDelay(),
              static_cast<unsigned long long>(ring->getMaxLateness()) + TxRing::RECOVERY_MARGIN);
    EXPECT_GT(ring->getDelay(), configured);

    // Another step up while it recovers: recovery stops, and waits for five steady minutes again.
    source.run(20, 0, source.t, source.t + 300 * MS);
    source.run(600);
    ASSERT_TRUE(ring->isRecovering());
    const unsigned long long during = ring->getDelay();
    log.clear();
    source.run(20, 0, source.t, source.t + 300 * MS);
    EXPECT_TRUE(log.contains("delay recovery stopped by an underrun"));
    EXPECT_FALSE(ring->isRecovering());
    EXPECT_GT(ring->getDelay(), during);
    const unsigned long long stepped = ring->getDelay();
    source.run(200);
    EXPECT_EQ(ring->getDelay(), stepped);
    source.run(200);
    EXPECT_LT(ring->getDelay(), stepped);
}

}  // namespace
