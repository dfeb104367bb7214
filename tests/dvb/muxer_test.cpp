// The Muxer with real demultiplexers, output multiplexers and the engine's injection path (a
// datagram socket pair stands in for the transmit interface). Its time-dependent decisions are
// driven step by step against clocks the test sets; the threads themselves are checked for what
// they deliver, never for how many events fit into a stretch of real time.
#include "dvb/muxer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "dvb/inputmux.h"
#include "dvb/outputmux.h"
#include "net/linux_pf_packet/ethlinuxif.h"
#include "psisi_test_support.h"

namespace {

using psisi_test::Bytes;
using psisi_test::LogCapture;
using std::chrono::milliseconds;

// PAT packets of one section with continuity counters 0, 1, 2, ...
std::vector<Bytes> patPackets(int count) {
    const Bytes pat = psisi_test::patSection(1, {{1, 0x100}}, 0x42);
    std::vector<Bytes> packets;
    for (int i = 0; i < count; ++i) {
        packets.push_back(psisi_test::packetise(pat, 0x00, i % 16).at(0));
    }
    return packets;
}

uint64_t heartbeats(InputMux& mux) {
    std::lock_guard<std::recursive_mutex> guard(mux.lock);
    return mux.heartbeats;
}

size_t queued(Muxer& m) {
    std::lock_guard<std::mutex> guard(m.rx_mutex);
    return m.rx_queue.size();
}

// What the receive thread takes off the queue next, or null.
TsPacket* takeQueued(Muxer& m) {
    std::lock_guard<std::mutex> guard(m.rx_mutex);
    if (m.rx_queue.empty()) {
        return nullptr;
    }
    TsPacket* p = m.rx_queue.front();
    m.rx_queue.pop_front();
    return p;
}

// Waits for a condition that the Muxer's threads make true; false when it never came.
template <typename Condition>
bool eventually(Condition condition) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

// A clock that moves only when the test moves it.
struct ManualClock {
    std::chrono::steady_clock::time_point now =
        std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    Muxer::Clock steady() {
        return [this] { return now; };
    }
    Muxer::MicrosecondClock micros() {
        return [this] {
            return static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count());
        };
    }
};

class MuxerTest : public ::testing::Test {
  protected:
    void SetUp() override { psisi_test::initCrc(); }
};

// With nothing arriving each registered input gets one heartbeat per receive timeout, and with
// the heartbeats its PAT supervision runs.
TEST_F(MuxerTest, EveryReceiveTimeoutIsAHeartbeatForEveryInput) {
    ManualClock clock;
    Muxer m;
    m.setClock(clock.steady(), clock.micros());
    InputMux a(20);
    InputMux b(21);
    a.setClock(clock.steady());
    b.setClock(clock.steady());
    a.restart();
    m.registerInputMux(&a);
    m.registerInputMux(&b);
    LogCapture log(google::GLOG_ERROR);
    for (int i = 0; i < 20; ++i) {
        clock.now += Muxer::HEARTBEAT;
        m.rxDispatch(nullptr);
    }
    EXPECT_EQ(heartbeats(a), 20u);
    EXPECT_EQ(heartbeats(b), 20u);
    EXPECT_TRUE(a.alarm.empty());
    clock.now += milliseconds(1);
    m.rxDispatch(nullptr);
    EXPECT_EQ(a.alarm, "PAT repetition interval exceeded 2s");
    EXPECT_EQ(log.count("IM 20 no PAT for 2001"), 1);
}

// An input that has had neither a packet nor a timeout heartbeat for more than 100 ms is given
// one after every packet of another input, until its own time is refreshed.
TEST_F(MuxerTest, SilentInputIsTickedAfterEveryPacketOfOthers) {
    ManualClock clock;
    Muxer m;
    m.setClock(clock.steady(), clock.micros());
    InputMux busy(22);
    InputMux silent(23);
    busy.restart();
    m.registerInputMux(&busy);
    m.registerInputMux(&silent);
    const std::vector<Bytes> packets = patPackets(6);
    size_t next = 0;
    auto packetOfBusy = [&] {
        m.input(22, packets[next].data(), 188);
        ++next;
        m.rxDispatch(takeQueued(m));
    };
    struct Step {
        milliseconds advance;
        uint64_t silent_heartbeats;
    };
    // Silent since registration: 100 ms is not more than 100 ms; 101 ms is, and so is every
    // packet after it.
    for (const Step& step : {Step{milliseconds(50), 0}, Step{milliseconds(50), 0}, Step{milliseconds(1), 1},
                             Step{milliseconds(0), 2}, Step{milliseconds(30), 3}}) {
        clock.now += step.advance;
        packetOfBusy();
        EXPECT_EQ(heartbeats(silent), step.silent_heartbeats) << next;
    }
    EXPECT_EQ(heartbeats(busy), 0u);
    // A receive timeout refreshes everyone.
    m.rxDispatch(nullptr);
    EXPECT_EQ(heartbeats(silent), 4u);
    clock.now += milliseconds(100);
    packetOfBusy();
    EXPECT_EQ(heartbeats(silent), 4u);
    EXPECT_EQ(heartbeats(busy), 1u);
    ASSERT_EQ(busy.pats.size(), 1u);
    EXPECT_EQ(busy.pats[0].programs.at(1), 0x100);
}

// The engine thread queues while the receive thread is behind: what the pool can hold is kept
// and delivered in order by the running thread, the rest dropped and reported once per hundred.
TEST_F(MuxerTest, FullPoolDropsWhatItCannotHoldAndDeliversTheRestInOrder) {
    Muxer m;
    InputMux in(24);
    in.restart();
    m.registerInputMux(&in);
    LogCapture log(google::GLOG_WARNING);
    const std::vector<Bytes> packets = patPackets(1001);
    for (const Bytes& p : packets) {
        m.input(24, p.data(), static_cast<unsigned>(p.size()));
    }
    EXPECT_EQ(queued(m), Muxer::RX_POOL_SIZE);
    EXPECT_EQ(log.count("PSI/SI receive pool empty"), 1);

    m.start();
    ASSERT_TRUE(eventually([&] { return queued(m) == 0; }));
    m.stop();
    // Continuity counters 0..15 in turn: any reordering would show as a discontinuity.
    EXPECT_EQ(log.count("CC discontinuity"), 0);
    EXPECT_EQ(log.count("duplicate"), 0);
    ASSERT_EQ(in.pats.size(), 1u);

    // Every packet went back to the pool.
    for (int i = 0; i < 1000; ++i) {
        m.input(24, packets[0].data(), 188);
    }
    EXPECT_EQ(log.count("PSI/SI receive pool empty"), 1);
}

TEST_F(MuxerTest, PacketsOfUnregisteredInputsAreReturned) {
    Muxer m;
    InputMux gone(25);
    gone.restart();
    m.registerInputMux(&gone);
    const std::vector<Bytes> packets = patPackets(2);
    m.input(25, packets[0].data(), 188);
    m.input(26, packets[1].data(), 188);
    m.unregisterInputmux(25);
    m.unregisterInputmux(40);  // unknown: nothing happens

    LogCapture log(google::GLOG_ERROR);
    m.start();
    ASSERT_TRUE(eventually([&] { return log.count("SID 26 not registered") == 1; }));
    m.stop();
    EXPECT_EQ(log.count("SID 25 not registered"), 1);
    EXPECT_EQ(queued(m), 0u);
    EXPECT_TRUE(gone.pats.empty());
    EXPECT_EQ(heartbeats(gone), 0u);
    EXPECT_TRUE(m.input_muxes.empty());
    EXPECT_TRUE(m.last_tick.empty());
}

// Frames the engine sent to the socket pair: the PID of each.
std::vector<int> sentPids(int sock) {
    std::vector<int> pids;
    unsigned char frame[512];
    ssize_t n;
    while ((n = recv(sock, frame, sizeof frame, MSG_DONTWAIT)) > 0) {
        EXPECT_EQ(n, static_cast<ssize_t>(EthLinuxIf::FRAME_LEN));
        EXPECT_EQ(frame[EthLinuxIf::HEADER_LEN], 0x47);
        pids.push_back(((frame[EthLinuxIf::HEADER_LEN + 1] & 0x1F) << 8) | frame[EthLinuxIf::HEADER_LEN + 2]);
    }
    return pids;
}

class MuxerTransmitTest : public MuxerTest {
  protected:
    void SetUp() override {
        MuxerTest::SetUp();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
        unsigned char header[EthLinuxIf::HEADER_LEN];
        for (unsigned i = 0; i < sizeof header; ++i) {
            header[i] = static_cast<unsigned char>(i);
        }
        ASSERT_EQ(engine.setOutputHeader(264, header, sizeof header), 0);
        engine.inject_sock = sv[0];
    }
    void TearDown() override {
        engine.inject_sock = -1;
        close(sv[0]);
        close(sv[1]);
        // Every injected packet went back to the engine's pool.
        std::vector<TsPacket*> pool;
        while (TsPacket* p = engine.dvbAlloc()) {
            pool.push_back(p);
        }
        EXPECT_EQ(pool.size(), EthLinuxIf::INJECT_POOL_SIZE);
        for (TsPacket* p : pool) {
            engine.dvbInject(265, p);
        }
    }

    EthLinuxIf& engine = EthLinuxIf::getInstance();
    int sv[2] = {-1, -1};
};

// Each poll injects what is due and says how long the thread may sleep: the PAT and SDT at once
// and then once per repetition interval.
TEST_F(MuxerTransmitTest, EachPollInjectsTheDueTablesOfEveryOutput) {
    const uint64_t pat_interval = psisi_test::intervalUs(0x00);
    const uint64_t sdt_interval = psisi_test::intervalUs(0x42);
    ManualClock clock;
    Muxer m;
    m.setClock(clock.steady(), clock.micros());
    OutputMux out(264);
    OutputMux headless(265);  // its stream was never added to the engine
    out.init();
    headless.init();
    m.registerOutputMux(&out);
    m.registerOutputMux(&headless);
    std::deque<TsPacket*> queue;

    EXPECT_EQ(m.txStep(queue), std::min(pat_interval, sdt_interval));
    std::vector<int> pids = sentPids(sv[1]);
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<int>{0x00, 0x11}));

    clock.now += std::chrono::microseconds(pat_interval - 1);
    EXPECT_EQ(m.txStep(queue), 1u);
    EXPECT_TRUE(sentPids(sv[1]).empty());
    clock.now += std::chrono::microseconds(1);
    m.txStep(queue);
    pids = sentPids(sv[1]);
    EXPECT_EQ(std::count(pids.begin(), pids.end(), 0x00), 1);
    EXPECT_EQ(std::count(pids.begin(), pids.end(), 0x11), sdt_interval == pat_interval ? 1 : 0);
    clock.now += std::chrono::microseconds(std::max(pat_interval, sdt_interval));
    m.txStep(queue);
    pids = sentPids(sv[1]);
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<int>{0x00, 0x11}));
}

// The transmit thread on the real clock: tables keep coming, one after the other.
TEST_F(MuxerTransmitTest, TransmitThreadKeepsSendingTables) {
    Muxer m;
    OutputMux out(264);
    out.init();
    m.registerOutputMux(&out);
    m.start();
    std::vector<int> pids;
    const bool sent = eventually([&] {
        for (int pid : sentPids(sv[1])) {
            pids.push_back(pid);
        }
        return std::count(pids.begin(), pids.end(), 0x00) >= 2 &&
               std::count(pids.begin(), pids.end(), 0x11) >= 2;
    });
    m.stop();
    EXPECT_TRUE(sent);
    for (int pid : pids) {
        EXPECT_TRUE(pid == 0x00 || pid == 0x11) << pid;
    }
}

// The receive thread on the real clock: with nothing arriving, heartbeats keep coming.
TEST_F(MuxerTest, ReceiveThreadGivesHeartbeats) {
    Muxer m;
    InputMux in(27);
    m.registerInputMux(&in);
    m.start();
    EXPECT_TRUE(eventually([&] { return heartbeats(in) >= 3; }));
    m.stop();
}

TEST_F(MuxerTest, SingletonIsOneInstance) {
    EXPECT_EQ(&Muxer::getInstance(), &Muxer::getInstance());
    EXPECT_TRUE(Muxer::getInstance().input_muxes.empty());
}

}  // namespace
