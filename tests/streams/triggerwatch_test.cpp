// The failover triggers on the housekeeper's side, on an engine fed with frames: which PIDs of a
// candidate are judged (what its route carries), the engine's watch on exactly those while an
// output has a trigger on, a verdict from the engine's counts, and the settings as read from an
// output's attributes.
#include "streams/triggerwatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <vector>

#include "dvb/inputmux.h"
#include "net/linux_pf_packet/ethlinuxif.h"
#include "orm/attributenames.h"

namespace {

using Clock = TriggerWatch::Clock;
using std::chrono::milliseconds;

constexpr unsigned SID = 4;
constexpr unsigned OUT = 256;
constexpr int PROGRAM = 1;

class Triggers : public ::testing::Test {
  protected:
    Triggers() {
        std::lock_guard<std::recursive_mutex> guard(mux.lock);
        ProgramInformation& p = mux.programs[PROGRAM];
        p.pmt_version = 0;
        p.pcr_pid = 0x1FF;
        for (const auto& [pid, es_class] : std::map<int, EsClass>{
                 {0x100, ES_VIDEO}, {0x101, ES_AUDIO}, {0x102, ES_AUDIO}, {0x103, ES_SUBTITLE}}) {
            p.streams[pid].pid = pid;
            p.streams[pid].es_class = es_class;
        }
        // A program whose PMT has not come yet.
        mux.programs[2].pcr_pid = 0x2FF;
    }
    // One datagram through the engine's dissector: seven packets on `pids` (cycled), each PID's
    // continuity counter running on.
    void frame(const std::vector<int>& pids) {
        constexpr unsigned MAC = 80;
        std::vector<unsigned char> slot(MAC + 42 + 7 * 188);
        auto* f = reinterpret_cast<frame_map*>(slot.data());
        f->tp_mac = MAC;
        f->tp_len = f->tp_snaplen = 42 + 7 * 188;
        for (unsigned k = 0; k < 7; ++k) {
            unsigned char* p = slot.data() + MAC + 42 + 188 * k;
            const int pid = pids[k % pids.size()];
            p[0] = 0x47;
            p[1] = static_cast<unsigned char>(pid >> 8);
            p[2] = static_cast<unsigned char>(pid);
            p[3] = static_cast<unsigned char>(0x10 | (cc[pid]++ & 0x0F));
        }
        engine.dissector_delegates[7](SID, f);
    }
    std::string judge(int ms, const AttributeMap& route = {{AUDIO_STREAM_PID, AttributeValue(-1)}}) {
        return watch.judge(OUT, StreamProgram{SID, PROGRAM}, &mux, route, t0 + milliseconds(ms));
    }
    bool watched(int pid) { return (engine.getPidAction(SID, pid) & EthLinuxIf::WATCH_TARGET) != 0; }

    EthLinuxIf engine;
    InputMux mux{SID};
    TriggerWatch watch{engine};
    std::map<int, unsigned> cc;
    const Clock::time_point t0 = Clock::now();
};

TEST_F(Triggers, TheCandidatesPidsAreWhatItsRouteCarries) {
    struct Case {
        const char* what;
        AttributeMap route;
        int program;
        std::map<int, bool> pids;
        int pcr_pid;
    };
    const Case cases[] = {
        {"every audio stream",
         {{AUDIO_STREAM_PID, AttributeValue(-1)}},
         PROGRAM,
         {{0x100, true}, {0x101, true}, {0x102, true}, {0x103, true}, {0x1FF, false}},
         0x1FF},
        {"one audio stream",
         {{AUDIO_STREAM_PID, AttributeValue(0x102)}},
         PROGRAM,
         {{0x100, true}, {0x102, true}, {0x103, true}, {0x1FF, false}},
         0x1FF},
        {"a subtitle stream the PMT does not list",
         {{SUBTITLE_STREAM_PID, AttributeValue(0x104)}},
         PROGRAM,
         {{0x100, true}, {0x101, true}, {0x102, true}, {0x1FF, false}},
         0x1FF},
        {"PCR from the video",
         {{PCR_SYNC, AttributeValue(0x100)}},
         PROGRAM,
         {{0x100, true}, {0x101, true}, {0x102, true}, {0x103, true}},
         0x100},
        {"no PMT yet", {}, 2, {}, -1},
        {"no such program", {}, 9, {}, -1},
    };
    std::lock_guard<std::recursive_mutex> guard(mux.lock);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TriggerWatch::Program p = TriggerWatch::programOf(mux, c.program, c.route);
        EXPECT_EQ(p.pids, c.pids);
        EXPECT_EQ(p.pcr_pid, c.pcr_pid);
    }
}

// Audio 0x102 stops: the verdict comes from the engine's counts; only the candidate's PIDs are
// watched, and none once the output's trigger is off.
TEST_F(Triggers, AComponentThatStopsFailsTheCandidate) {
    TriggerWatch::Settings s;
    s.missing_component_ms = 300;
    watch.setSettings({{OUT, s}, {OUT + 1, TriggerWatch::Settings{}}});
    EXPECT_TRUE(watch.active(OUT));
    EXPECT_FALSE(watch.active(OUT + 1));

    EXPECT_EQ(judge(0), "");
    watch.endPass();
    for (int pid : {0x100, 0x101, 0x102, 0x103, 0x1FF}) {
        EXPECT_TRUE(watched(pid)) << pid;
    }
    EXPECT_FALSE(watched(0x104));
    EXPECT_EQ(watch.watchedPids(), 5u);

    frame({0x100, 0x101, 0x102, 0x103, 0x1FF});
    EXPECT_EQ(judge(200), "");
    watch.endPass();
    frame({0x100, 0x101, 0x103, 0x1FF});
    EXPECT_EQ(judge(499), "");
    watch.endPass();
    frame({0x100, 0x101, 0x103, 0x1FF});
    EXPECT_EQ(judge(500), "component 0x102 missing");
    watch.endPass();
    EXPECT_EQ(engine.readPidWatch(SID, 0x100).cc_errors, 0u);

    // Trigger off: nothing judged, nothing watched.
    watch.setSettings({});
    EXPECT_FALSE(watch.active(OUT));
    watch.endPass();
    for (int pid : {0x100, 0x101, 0x102, 0x103, 0x1FF}) {
        EXPECT_FALSE(watched(pid)) << pid;
    }
    EXPECT_EQ(watch.watchedPids(), 0u);
}

TEST_F(Triggers, SettingsFromTheOutputsAttributes) {
    const AttributeMap attributes = {
        {SWITCH_CC_ERRORS_PER_S, AttributeValue(5)},
        {SWITCH_NO_PCR_MS, AttributeValue(600001)},         // beyond the range: off
        {SWITCH_MIN_BITRATE_KBPS, AttributeValue("fast")},  // not an integer: off
        {SWITCH_LOW_BITRATE_MS, AttributeValue(0)},
        {SWITCH_MISSING_COMPONENT_MS, AttributeValue(800)},
    };
    const TriggerWatch::Settings s = TriggerWatch::settingsOf(attributes, "OUT SID 256");
    EXPECT_EQ(s.cc_errors_per_s, 5);
    EXPECT_EQ(s.no_pcr_ms, 0);
    EXPECT_EQ(s.min_bitrate_kbps, 0);
    EXPECT_EQ(s.low_bitrate_ms, 0);
    EXPECT_EQ(s.missing_component_ms, 800);
    EXPECT_TRUE(s.any());
    EXPECT_FALSE(TriggerWatch::settingsOf({}, "OUT SID 256").any());
}

}  // namespace
