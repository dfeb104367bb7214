// The silence watcher on an engine whose byte counters are fed with frames, at times the test
// gives: the alarm after the limit and not before, one wake-up per silence, the alarm taken back
// when packets come again, an alarm of the demultiplexer's own left alone, the status pass
// clearing the counter, and the thread that polls by itself.
#include "streams/silencewatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "dvb/inputmux.h"
#include "net/linux_pf_packet/ethlinuxif.h"

namespace {

using Clock = SilenceWatcher::Clock;
using std::chrono::milliseconds;

constexpr unsigned SID = 3;

class Silence : public ::testing::Test {
  protected:
    Silence() : watcher(engine, [this] { ++wakes; }) {
        mux.restart();
        watcher.setLimit(milliseconds(200));
        watcher.watch({{SID, &mux}});
    }
    // One datagram of seven packets through the engine's dissector, as the engine counts it.
    void frame() {
        constexpr unsigned MAC = 80;
        std::vector<unsigned char> slot(MAC + 42 + 7 * 188);
        auto* f = reinterpret_cast<frame_map*>(slot.data());
        f->tp_mac = MAC;
        f->tp_len = f->tp_snaplen = 42 + 7 * 188;
        for (unsigned k = 0; k < 7; ++k) {
            slot[MAC + 42 + 188 * k] = 0x47;
            slot[MAC + 42 + 188 * k + 1] = 0x01;
            slot[MAC + 42 + 188 * k + 3] = 0x10;
        }
        engine.dissector_delegates[7](SID, f);
    }
    std::string alarm() {
        std::lock_guard<std::recursive_mutex> guard(mux.lock);
        return mux.alarm;
    }
    void setAlarm(const std::string& text) {
        std::lock_guard<std::recursive_mutex> guard(mux.lock);
        mux.alarm = text;
    }
    // Polls at t0 + ms.
    void at(int ms) { watcher.poll(t0 + milliseconds(ms)); }

    EthLinuxIf engine;
    InputMux mux{SID};
    std::atomic<int> wakes{0};
    SilenceWatcher watcher;
    const Clock::time_point t0 = Clock::now();
};

TEST_F(Silence, AlarmAfterTheLimitAndBackWithThePackets) {
    frame();
    at(0);
    frame();
    at(20);
    // Nothing from 20 ms on.
    at(100);
    at(219);
    EXPECT_EQ(alarm(), "");
    EXPECT_EQ(wakes, 0);
    at(220);
    EXPECT_EQ(alarm(), "no packets for 200 ms");
    EXPECT_EQ(wakes, 1);
    at(400);
    at(2000);
    EXPECT_EQ(wakes, 1) << "one wake-up per silence";

    frame();
    at(2020);
    EXPECT_EQ(alarm(), "");
    // And again.
    at(2220);
    EXPECT_EQ(alarm(), "no packets for 200 ms");
    EXPECT_EQ(wakes, 2);
}

// The status pass reads and clears the counter each second: a counter gone to 0 is not traffic.
TEST_F(Silence, CounterClearedByTheStatusPassIsNotTraffic) {
    frame();
    at(0);
    engine.takeStreamBytes(SID);
    at(100);
    at(200);
    EXPECT_EQ(alarm(), "no packets for 200 ms");

    // Traffic, cleared between two polls and counted anew: still traffic.
    frame();
    at(300);
    EXPECT_EQ(alarm(), "");
    engine.takeStreamBytes(SID);
    frame();
    frame();
    at(320);
    at(480);
    EXPECT_EQ(alarm(), "");
}

TEST_F(Silence, AlarmOfTheDemultiplexerIsLeftAlone) {
    setAlarm("PAT repetition interval exceeded 2s");
    frame();
    at(0);
    at(300);
    EXPECT_EQ(alarm(), "PAT repetition interval exceeded 2s");
    EXPECT_EQ(wakes, 0);
    frame();
    at(320);
    EXPECT_EQ(alarm(), "PAT repetition interval exceeded 2s");
}

TEST_F(Silence, SwitchedOffOrForgottenTakesItsAlarmBack) {
    at(300);
    ASSERT_EQ(alarm(), "no packets for 200 ms");
    watcher.setLimit(milliseconds(0));
    EXPECT_EQ(alarm(), "");
    at(1000);
    EXPECT_EQ(alarm(), "") << "off";

    watcher.setLimit(milliseconds(500));
    watcher.poll(Clock::now() + milliseconds(600));
    EXPECT_EQ(alarm(), "no packets for 500 ms");
    watcher.forget(SID);
    EXPECT_EQ(alarm(), "");
    EXPECT_FALSE(watcher.watching(SID));
}

TEST_F(Silence, ThreadNoticesWithinTheLimitAndAPoll) {
    watcher.setLimit(milliseconds(100));
    watcher.start();
    // Generous: 100 ms and a 20 ms poll by design, on a machine that may stall.
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (wakes == 0 && Clock::now() < until) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    watcher.stop();
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(alarm(), "no packets for 100 ms");
}

}  // namespace
