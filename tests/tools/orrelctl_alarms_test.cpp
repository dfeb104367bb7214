// Bitrate alarms raised and cleared by evaluations at chosen times, and counted by the daemon's
// own persister.
#include <gtest/gtest.h>

#include "alarmwatcher.h"
#include "orm/attributenames.h"
#include "orm/dbfixture.h"
#include "orm/nodetree.h"
#include "orm/sqlitepersister.h"

namespace {

using std::chrono::seconds;

class AlarmWatcherTest : public DbFixture {
  protected:
    void SetUp() override {
        DbFixture::SetUp();
        // Definition 1 uses the watcher's default threshold, 2 a threshold of its own.
        execSql(cfg,
                "INSERT INTO alarm_config (id, attr_id, lvl, enabled, threshold) VALUES "
                "(1, 'bitrate', 2, 1, NULL), (2, 'bitrate', 2, 0, 150000)");
        persister = std::make_unique<SqlitePersister>(cfg, status, lock);
        persister->init();
        stream = add(NODE_STREAM, nullptr, 1, {{BITRATE, 6000000}});
        service = add(NODE_SERVICE, stream, -1, {{SERVICE_ID, 1}});
        video = add(NODE_ELEMENTARY_STREAM, service, -1, {{PID, 256}, {ES_TYPE, 1}, {BITRATE, 4000000}});
        audio = add(NODE_ELEMENTARY_STREAM, service, -1, {{PID, 257}, {ES_TYPE, 2}, {BITRATE, 192000}});
        subtitles = add(NODE_ELEMENTARY_STREAM, service, -1, {{PID, 258}, {ES_TYPE, 3}, {BITRATE, 0}});
    }

    std::shared_ptr<Node> add(NodeType type, std::shared_ptr<Node> parent, int config_id,
                              const AttributeMap& values) {
        auto n = tree.append(type, parent);
        n->config_id = config_id;
        n->database_id = persister->insertStatusNode(n.get());
        for (const auto& [name, value] : values) {
            n->setAttribute(name, value);
        }
        write();
        return n;
    }

    // The daemon's next status pass.
    void write() {
        std::vector<Node*> nodes;
        for (const auto& n : tree.nodes) {
            nodes.push_back(n.get());
        }
        persister->insertOrUpdateStatusNodeAttributes(nodes);
    }

    void setBitrate(const std::shared_ptr<Node>& n, int bitrate) {
        n->setAttribute(BITRATE, bitrate);
        write();
    }

    // Alarm rows of a node under the enabled definitions, as the daemon counts them.
    int daemonCount(const std::shared_ptr<Node>& n) {
        persister->reloadAlarmDefinitions();
        return persister->getAlarmCountForNode(n->database_id);
    }

    int rows() { return queryInt(status, "SELECT count(*) FROM stream_status_attribute_alarm"); }

    std::unique_ptr<SqlitePersister> persister;
    NodeTree tree;
    std::shared_ptr<Node> stream, service, video, audio, subtitles;
    const AlarmWatcher::Clock::time_point t0{seconds(1000)};
};

TEST_F(AlarmWatcherTest, RaisedAfterTheHoldAndClearedOnRecovery) {
    AlarmWatcher watcher(cfg, status, 10000, seconds(5));
    setBitrate(video, 0);
    EXPECT_TRUE(watcher.evaluate(t0).empty());
    EXPECT_TRUE(watcher.evaluate(t0 + seconds(4)).empty());
    EXPECT_EQ(daemonCount(video), 0);

    const auto raised = watcher.evaluate(t0 + seconds(5));
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_TRUE(raised[0].raised);
    EXPECT_EQ(raised[0].pid, 256);
    EXPECT_EQ(raised[0].definition, 1);
    EXPECT_EQ(raised[0].threshold, 10000);
    EXPECT_EQ(daemonCount(video), 1);
    // Raised once, however long it lasts.
    EXPECT_TRUE(watcher.evaluate(t0 + seconds(6)).empty());
    EXPECT_EQ(rows(), 1);

    setBitrate(video, 4000000);
    const auto cleared = watcher.evaluate(t0 + seconds(7));
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_FALSE(cleared[0].raised);
    EXPECT_EQ(daemonCount(video), 0);
    EXPECT_EQ(rows(), 0);
}

TEST_F(AlarmWatcherTest, ADipShorterThanTheHoldStartsOver) {
    AlarmWatcher watcher(cfg, status, 10000, seconds(5));
    setBitrate(audio, 5000);
    watcher.evaluate(t0);
    watcher.evaluate(t0 + seconds(3));
    setBitrate(audio, 192000);
    watcher.evaluate(t0 + seconds(4));
    setBitrate(audio, 5000);
    EXPECT_TRUE(watcher.evaluate(t0 + seconds(5)).empty());
    EXPECT_TRUE(watcher.evaluate(t0 + seconds(9)).empty());
    EXPECT_EQ(watcher.evaluate(t0 + seconds(10)).size(), 1u);
    EXPECT_EQ(daemonCount(audio), 1);
}

TEST_F(AlarmWatcherTest, OnlyVideoAndAudioAreWatched) {
    AlarmWatcher watcher(cfg, status, 10000, seconds(0));
    // Silent subtitles are normal; an alarm row on them (left by an earlier watcher) is cleared.
    execSql(status,
            "INSERT INTO stream_status_attribute_alarm (src_id, config_id) SELECT id, 1 FROM "
            "stream_status_attribute WHERE attr_id = 'bitrate' AND node_id = " +
                std::to_string(subtitles->database_id));
    const auto changes = watcher.evaluate(t0);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_FALSE(changes[0].raised);
    EXPECT_EQ(changes[0].pid, 258);
    EXPECT_EQ(rows(), 0);
}

TEST_F(AlarmWatcherTest, DefinitionsCarryTheirOwnThresholdAndDisabledOnesAreCleared) {
    AlarmWatcher watcher(cfg, status, 10000, seconds(0));
    setBitrate(video, 100000);
    EXPECT_TRUE(watcher.evaluate(t0).empty());

    execSql(cfg, "UPDATE alarm_config SET enabled = 1 WHERE id = 2");
    const auto raised = watcher.evaluate(t0 + seconds(1));
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].definition, 2);
    EXPECT_EQ(raised[0].threshold, 150000);
    EXPECT_EQ(daemonCount(video), 1);

    execSql(cfg, "UPDATE alarm_config SET enabled = 0 WHERE id = 2");
    const auto cleared = watcher.evaluate(t0 + seconds(2));
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_FALSE(cleared[0].raised);
    EXPECT_EQ(rows(), 0);
}

TEST_F(AlarmWatcherTest, WorksOnADatabaseWithoutTheThresholdColumn) {
    execSql(cfg, "ALTER TABLE alarm_config DROP COLUMN threshold");
    AlarmWatcher watcher(cfg, status, 150000, seconds(0));
    setBitrate(video, 100000);
    ASSERT_EQ(watcher.evaluate(t0).size(), 1u);
    EXPECT_EQ(daemonCount(video), 1);
}

TEST_F(AlarmWatcherTest, AStreamThatGoesTakesItsAlarmAndIsForgotten) {
    AlarmWatcher watcher(cfg, status, 10000, seconds(0));
    setBitrate(video, 0);
    ASSERT_EQ(watcher.evaluate(t0).size(), 1u);
    // The daemon drops the node; the schema's cascade removes the alarm row with it.
    persister->deleteStatusNodes({*video});
    EXPECT_EQ(rows(), 0);
    EXPECT_TRUE(watcher.evaluate(t0 + seconds(1)).empty());
}

}  // namespace
