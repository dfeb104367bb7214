// Source switching and configuration reloads of the housekeeper, on real databases and real
// multiplexers: failover and the way back, the operator's one-shot request, outputs whose only
// source fails, records that come in fragments or name a program twice, an input edited on the
// same SID, a registration the demultiplexer lost, and reloads against a busy database.
#include "streams/housekeeper.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "housekeeper_support.h"
#include "logcapture.h"

namespace {

using housekeeper_test::HouseKeeperFixture;

constexpr int IN_A = 11;
constexpr int IN_B = 12;
constexpr int OUT = 21;
constexpr const char* PAT_ALARM = "PAT repetition interval exceeded 2s";

void copyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to + ".tmp", std::ios::binary);
    out << in.rdbuf();
    out.close();
    ASSERT_EQ(rename((to + ".tmp").c_str(), to.c_str()), 0);
}

class Switching : public HouseKeeperFixture {
  protected:
    // Two inputs carrying program 1, candidates of one output with priorities 1 and 2.
    void twoSources(const std::string& down, const std::string& up, const std::string& up_auto) {
        config->input(IN_A);
        config->input(IN_B);
        config->output(OUT);
        config->remux(1, IN_A, "1", OUT, 1);
        config->remux(2, IN_B, "1", OUT, 2);
        config->setting(MUX_SWITCH_DOWN_TIMEOUT, down);
        config->setting(MUX_SWITCH_UP_TIMEOUT, up);
        config->setting(MUX_SWITCH_UP_AUTO, up_auto);
        open();
        materialise();
        keeper->now = [this] { return fake_now; };
        announce(IN_A, 0, {1});
        announce(IN_B, 0, {1});
        ASSERT_TRUE(keeper->reload());
        pass();
    }
    // The alarm reaches the tree with a status pass, and the switch follows in the next pass.
    void alarm(int input_id, const std::string& text) {
        setAlarm(input_id, text);
        pass();
        pass();
    }
    bool appliedActive(const StreamProgram& sp) {
        auto& table = keeper->applied[manager->dbIdToSid(OUT)];
        auto it = table.find(sp);
        return it != table.end() && it->second.active;
    }

    std::chrono::steady_clock::time_point fake_now = std::chrono::steady_clock::now();
    LogCapture log;
};

TEST_F(Switching, FailoverAndBackAfterTheUpTimeout) {
    twoSources("0", "3", "1");
    EXPECT_EQ(onAir(OUT), program(IN_A, 1));
    EXPECT_EQ(output(OUT).input_to_output.size(), 2u) << "both candidates are programs of the output";

    alarm(IN_A, PAT_ALARM);
    EXPECT_EQ(onAir(OUT), program(IN_B, 1));
    EXPECT_TRUE(appliedActive(program(IN_B, 1)));
    EXPECT_FALSE(appliedActive(program(IN_A, 1)));

    // Healthy again: armed for 3 s, then back.
    alarm(IN_A, "");
    EXPECT_EQ(onAir(OUT), program(IN_B, 1));
    ASSERT_EQ(keeper->timers.count(manager->dbIdToSid(OUT)), 1u);
    fake_now += std::chrono::milliseconds(2900);
    pass();
    EXPECT_EQ(onAir(OUT), program(IN_B, 1));
    fake_now += std::chrono::milliseconds(200);
    pass();
    EXPECT_EQ(onAir(OUT), program(IN_A, 1));
    EXPECT_EQ(keeper->timers.count(manager->dbIdToSid(OUT)), 0u);
}

TEST_F(Switching, WithoutAutoTheOperatorsRequestSwitchesBackAndIsConsumed) {
    twoSources("0", "0", "0");
    alarm(IN_A, PAT_ALARM);
    ASSERT_EQ(onAir(OUT), program(IN_B, 1));
    alarm(IN_A, "");
    pass();
    EXPECT_EQ(onAir(OUT), program(IN_B, 1)) << "auto 0 stays on the backup";

    config->requestSwitchUp(OUT);
    ASSERT_EQ(config->pendingSwitchUps(OUT), 1);
    pass();
    EXPECT_EQ(onAir(OUT), program(IN_A, 1));
    EXPECT_EQ(config->pendingSwitchUps(OUT), 0);
}

// With no healthy candidate, the program on air stays with its error while it is a candidate; it
// goes, and leaves the output in the same pass, once its service is gone.
TEST_F(Switching, OnlySourceStaysOnAirWithItsAlarmAndGoesWithItsService) {
    config->input(IN_A);
    config->output(OUT);
    config->remux(1, IN_A, "1", OUT, 1);
    open();
    materialise();
    announce(IN_A, 0, {1, 2});
    ASSERT_TRUE(keeper->reload());
    pass();
    ASSERT_EQ(onAir(OUT), program(IN_A, 1));

    alarm(IN_A, PAT_ALARM);
    EXPECT_EQ(onAir(OUT), program(IN_A, 1));
    // The status shows the error of the source on air.
    pass();
    const auto svc = manager->getOutputStream(manager->dbIdToSid(OUT))
                         ->status_tree.findFirst(NODE_SERVICE, SRC_SERVICE_ID, AttributeValue(1));
    ASSERT_TRUE(svc);
    EXPECT_EQ(status_test::value(svc, SRC_ERROR), AttributeValue(1));
    EXPECT_EQ(status_test::value(svc, ACTIVE), AttributeValue(1));

    announce(IN_A, 1, {2});
    pass();
    EXPECT_FALSE(onAir(OUT));
    EXPECT_TRUE(output(OUT).input_to_output.empty()) << "taken off air and removed in the same pass";
    EXPECT_TRUE(keeper->applied[manager->dbIdToSid(OUT)].empty());
}

TEST_F(Switching, ProgramOnAirStaysWhenNoCandidateIsHealthy) {
    twoSources("0", "0", "1");
    setAlarm(IN_B, PAT_ALARM);
    alarm(IN_A, PAT_ALARM);
    EXPECT_EQ(onAir(OUT), program(IN_A, 1));
    // The backup recovers: down to it at once.
    alarm(IN_B, "");
    EXPECT_EQ(onAir(OUT), program(IN_B, 1));
}

// Fragments of one remux row are one candidate with all its attributes; a second row naming a
// program that is already a candidate does not replace it.
TEST_F(Switching, RecordsMergedByIdAndFirstRecordOfAProgramKept) {
    config->input(IN_A);
    config->input(IN_B);
    config->output(OUT);
    open();
    materialise();
    announce(IN_A, 0, {1});
    announce(IN_B, 0, {1});
    RemuxRecord first;
    first.id = 1;
    first.src_id = IN_A;
    first.src_name = "1";
    first.dst_id = OUT;
    first.priority = 1;
    first.attributes[AUDIO_STREAM_PID] = 0x103;
    RemuxRecord backup = first;
    backup.id = 2;
    backup.src_id = IN_B;
    backup.priority = 1;
    backup.attributes.clear();
    backup.attributes[PCR_SYNC] = -1;
    RemuxRecord fragment = first;
    fragment.attributes.clear();
    fragment.attributes[PCR_SYNC] = 0x102;
    // The same program again, later: it must not turn the active candidate inactive.
    RemuxRecord again = first;
    again.id = 3;
    again.priority = 5;
    keeper->buildRemuxTable({first, backup, fragment, again});

    const auto& table = keeper->target[manager->dbIdToSid(OUT)];
    ASSERT_EQ(table.size(), 2u);
    const RemuxProperties& a = table.at(program(IN_A, 1));
    EXPECT_TRUE(a.active);
    EXPECT_EQ(a.priority, 1);
    EXPECT_EQ(a.attributes.size(), 2u);
    EXPECT_EQ(a.attributes.at(PCR_SYNC), AttributeValue(0x102));
    EXPECT_FALSE(table.at(program(IN_B, 1)).active);
}

TEST_F(Switching, RecordsThatNameNoInputOrNoLiveOutputAreSkipped) {
    config->input(IN_A);
    config->output(OUT);
    config->output(22);
    config->remux(1, OUT, "1", 22, 1);     // source is an output
    config->remux(2, IN_A, "1", IN_A, 1);  // destination is an input
    execSql(cfg, "INSERT INTO stream_config (id, node_type) VALUES (99, 0);");
    config->remux(3, IN_A, "1", 99, 1);                               // a stream without configuration
    config->remux(4, IN_A, "1", 22, 1, {{AUDIO_STREAM_PID, "abc"}});  // made a text below
    config->remux(5, IN_A, "1", OUT, 1, {{PCR_SYNC, "-1"}});
    execSql(cfg, "UPDATE attribute SET attr_type = 1 WHERE id = 'audio_stream_pid';");
    open();
    materialise();
    announce(IN_A, 0, {1});
    ASSERT_TRUE(keeper->reload());
    pass();
    EXPECT_EQ(log.count("invalid remux record", google::GLOG_WARNING), 4) << log.text();
    EXPECT_EQ(onAir(OUT), program(IN_A, 1));
    EXPECT_FALSE(onAir(22));
    // Said at the reload, not every pass.
    pass();
    EXPECT_EQ(log.count("invalid remux record", google::GLOG_WARNING), 4);
}

TEST_F(Switching, SettingThatIsNotAnIntegerIsIgnored) {
    config->setting(MUX_SWITCH_DOWN_TIMEOUT, "thirty");
    config->setting(MUX_SWITCH_UP_TIMEOUT, "7");
    execSql(cfg, "UPDATE attribute SET attr_type = 1 WHERE id = 'mux_switch_down_timeout';");
    open();
    ASSERT_TRUE(keeper->reload());
    EXPECT_TRUE(log.contains("setting mux_switch_down_timeout is not an integer", google::GLOG_ERROR));
    EXPECT_FALSE(keeper->setting(MUX_SWITCH_DOWN_TIMEOUT));
    EXPECT_EQ(keeper->setting(MUX_SWITCH_UP_TIMEOUT), 7);
}

// An input edited in place is deleted and made again, here on the same SID: its candidates leave
// the outputs first, so that the new stream's program is added and put on air afresh, with its
// elementary streams.
TEST_F(Switching, EditedInputOnTheSameSidComesBackOnAirWithItsStreams) {
    config->input(IN_A);
    config->output(OUT);
    config->remux(1, IN_A, "1", OUT, 1);
    open();
    materialise();
    announce(IN_A, 0, {1});
    ASSERT_TRUE(keeper->reload());
    pass();
    const unsigned sid = manager->dbIdToSid(IN_A);
    ASSERT_EQ(onAir(OUT), program(IN_A, 1));

    config->attribute(IN_A, MCAST_PORT, "5002");
    ASSERT_TRUE(keeper->reload());
    // The engine of this test refuses streams: the old one is gone, nothing replaced it yet.
    EXPECT_TRUE(log.contains("invalid database record: ", google::GLOG_ERROR));
    EXPECT_EQ(manager->getInputStream(sid), nullptr);
    EXPECT_TRUE(output(OUT).input_to_output.empty());
    EXPECT_TRUE(keeper->applied[manager->dbIdToSid(OUT)].empty());
    pass();

    materialise();
    ASSERT_EQ(manager->dbIdToSid(IN_A), sid);
    announce(IN_A, 0, {1});
    pass();
    ASSERT_EQ(onAir(OUT), program(IN_A, 1));
    OutputMux& mux = output(OUT);
    std::lock_guard<std::recursive_mutex> guard(mux.lock);
    const ProgramInformation& on_air = mux.programs.at(mux.active);
    EXPECT_EQ(on_air.streams.size(), 2u);
    EXPECT_EQ(mux.pat.programs.count(mux.active), 1u);
}

// A program that leaves the PAT for a moment loses its output registration in the
// demultiplexer; the next pass registers it again, and PMT changes reach the output again.
TEST_F(Switching, LostRegistrationIsRestored) {
    config->input(IN_A);
    config->output(OUT);
    config->remux(1, IN_A, "1", OUT, 1);
    open();
    materialise();
    announce(IN_A, 0, {1});
    ASSERT_TRUE(keeper->reload());
    pass();
    ASSERT_EQ(onAir(OUT), program(IN_A, 1));
    InputMux& in = *input(IN_A).input_mux;

    status_test::deliver(in, status_test::pat(1, {}));
    announce(IN_A, 2, {1});
    ASSERT_EQ(in.outputs.count(1), 0u);
    keeper->pass();
    EXPECT_EQ(in.outputs.count(1), 1u);
    EXPECT_TRUE(log.contains("(1:1) registered again with OUT SID"));

    status_test::deliver(in, status_test::pmt(1, 3, {{0x102, ES_VIDEO}, {0x105, ES_AUDIO}}));
    OutputMux& mux = output(OUT);
    std::lock_guard<std::recursive_mutex> guard(mux.lock);
    EXPECT_EQ(mux.programs.at(mux.active).streams.count(0x105), 1u);
}

// A configuration database that is busy past the busy timeout right after a change: everything
// stays as it was, and the reload succeeds once the database is free.
TEST_F(Switching, BusyConfigurationKeepsTheRunningOne) {
    config->input(IN_A);
    config->output(OUT);
    config->remux(1, IN_A, "1", OUT, 1);
    config->setting(MUX_SWITCH_UP_TIMEOUT, "9");
    execSql(cfg, "INSERT INTO alarm_config (id, attr_id, lvl) VALUES (4, 'bitrate', 2);");
    LockHolder holder(cfg, "BEGIN EXCLUSIVE;");
    open();
    materialise();
    announce(IN_A, 0, {1});
    ASSERT_TRUE(keeper->reload());
    pass();
    ASSERT_EQ(onAir(OUT), program(IN_A, 1));

    config->setting(MUX_SWITCH_UP_TIMEOUT, "4");
    ASSERT_TRUE(holder.hold());
    EXPECT_FALSE(keeper->reload());
    EXPECT_FALSE(keeper->reload());
    EXPECT_EQ(log.count("configuration not reloaded", google::GLOG_ERROR), 1) << "said once";
    EXPECT_EQ(keeper->setting(MUX_SWITCH_UP_TIMEOUT), 9);
    EXPECT_EQ(persister->alarmDefinitions().size(), 1u);
    EXPECT_EQ(keeper->remux_records.size(), 1u);
    pass();
    EXPECT_EQ(onAir(OUT), program(IN_A, 1));

    ASSERT_TRUE(holder.release());
    EXPECT_TRUE(keeper->reload());
    EXPECT_EQ(keeper->setting(MUX_SWITCH_UP_TIMEOUT), 4);
    EXPECT_TRUE(log.contains("configuration reloaded"));
}

// While the configuration database is busy the one-shot request cannot be read: that output goes
// on without it, and the rest of the pass (other outputs, status) still runs.
TEST_F(Switching, UnreadableOneshotIsNoRequest) {
    config->input(IN_A);
    config->input(IN_B);
    config->output(OUT);
    config->output(22);
    for (int out : {OUT, 22}) {
        config->remux(out * 10 + 1, IN_A, "1", out, 1);
        config->remux(out * 10 + 2, IN_B, "1", out, 2);
    }
    config->setting(MUX_SWITCH_UP_AUTO, "0");
    LockHolder holder(cfg, "BEGIN EXCLUSIVE;");
    open();
    materialise();
    keeper->now = [this] { return std::chrono::steady_clock::now(); };
    announce(IN_A, 0, {1});
    announce(IN_B, 0, {1});
    ASSERT_TRUE(keeper->reload());
    pass();
    setAlarm(IN_A, PAT_ALARM);
    pass();
    pass();
    ASSERT_EQ(onAir(22), program(IN_B, 1));
    setAlarm(IN_A, "");
    pass();
    config->requestSwitchUp(22);

    ASSERT_TRUE(holder.hold());
    setAlarm(IN_B, "x");
    pass();
    EXPECT_EQ(onAir(22), program(IN_B, 1));
    EXPECT_TRUE(
        log.contains("mux_switch_up_oneshot not readable, taken as no request", google::GLOG_WARNING));
    // The status of the pass was written all the same.
    EXPECT_EQ(queryInt(status,
                       "SELECT count(*) FROM stream_status_attribute WHERE attr_id = 'tr101290_error' "
                       "AND attr_value = 'x'"),
              1);

    ASSERT_TRUE(holder.release());
    pass();
    EXPECT_EQ(onAir(22), program(IN_A, 1));
    EXPECT_EQ(onAir(OUT), program(IN_B, 1));
    EXPECT_EQ(config->pendingSwitchUps(22), 0);
}

}  // namespace

namespace {

// The running housekeeper reloads when the configuration database changes, however it changes:
// written in place, replaced by a rename, or gone for a while and made again. Passes never reload
// by themselves, so each reload counted here was the watcher's doing.
TEST_F(Switching, RunningHousekeeperReloadsOnEveryKindOfChange) {
    config->input(IN_A);
    config->output(OUT);
    config->remux(1, IN_A, "1", OUT, 1);
    open();
    materialise();
    keeper->start(persister.get());
    auto reloadsBeyond = [&](uint64_t n) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (keeper->reloadCount() <= n && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return keeper->reloadCount() > n;
    };
    // One change may wake the loop more than once (a write of several pages read as two batches
    // of events, a replacement's own move reported after its new name), and on a busy machine the
    // second wake can come after the first reload was seen. Each step waits for a second without a
    // reload before it counts, so that it counts only the reloads of its own change.
    auto settle = [&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        uint64_t seen = keeper->reloadCount();
        auto quiet_since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - quiet_since < std::chrono::seconds(1) &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (keeper->reloadCount() != seen) {
                seen = keeper->reloadCount();
                quiet_since = std::chrono::steady_clock::now();
            }
        }
    };
    ASSERT_TRUE(reloadsBeyond(0)) << "the first reload";
    // Passes go by without reloading.
    uint64_t n = keeper->reloadCount();
    const uint64_t passes = keeper->passCount();
    while (keeper->passCount() < passes + 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(keeper->reloadCount(), n);

    config->setting(MUX_SWITCH_UP_TIMEOUT, "5");
    EXPECT_TRUE(reloadsBeyond(n)) << "written in place";
    EXPECT_TRUE(log.contains("configutation changed"));

    settle();
    n = keeper->reloadCount();
    copyFile(cfg, cfg + ".new");
    execSql(cfg + ".new", "UPDATE sys_config_attribute SET attr_value = '6';");
    ASSERT_EQ(rename((cfg + ".new").c_str(), cfg.c_str()), 0);
    EXPECT_TRUE(reloadsBeyond(n)) << "replaced by a rename";

    // Gone for a while (nothing to reload meanwhile, and whatever fails is said at most once);
    // made again: reloaded.
    settle();
    n = keeper->reloadCount();
    copyFile(cfg, cfg + ".saved");
    ASSERT_EQ(unlink(cfg.c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(keeper->reloadCount(), n);
    copyFile(cfg + ".saved", cfg);
    EXPECT_TRUE(reloadsBeyond(n)) << "made again";
    keeper->stop();
    EXPECT_LE(log.count("configuration not reloaded", google::GLOG_ERROR), 1);
}

}  // namespace
