// Reading the configuration database as the management application fills it, and marking
// attribute changes as applied.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <set>

#include "dbfixture.h"
#include "logcapture.h"
#include "orm/attributenames.h"
#include "orm/sqlitepersister.h"

namespace {

// Inputs 1 and 3, outputs 2 and 6, stream 4 without attributes, node 5 that is not a stream.
const char* const STREAMS = R"sql(
INSERT INTO stream_config (id, node_type) VALUES (1, 0), (2, 0), (3, 0), (4, 0), (5, 1), (6, 0);
INSERT INTO stream_config_attribute (node_id, attr_id, attr_value) VALUES
    (3, 'stream_direction', '0'), (3, 'mcast_port', '010'), (3, 'ifname', 'eth2'), (3, 'igmp_sources', NULL),
    (3, 'vlan_id', '12'),
    (1, 'stream_type', '0'), (1, 'stream_direction', '0'), (1, 'mcast_ip_addr', '239.1.1.1'),
    (1, 'mcast_port', '0x4d2'), (1, 'ifname', 'eth1'), (1, 'igmp_sources', '198.18.0.1,198.18.0.2'),
    (2, 'stream_direction', '1'), (2, 'mcast_ip_addr', '239.2.2.2'), (2, 'mcast_port', '5000'),
    (2, 'ifname', 'eth0'), (2, 'mux_switch_up_oneshot', NULL),
    (6, 'stream_direction', '1'), (6, 'ifname', 'eth0'),
    (5, 'stream_direction', '0'), (5, 'ifname', 'eth9');
)sql";

// Loads the STREAMS rows into the configuration database before each test, so every test starts
// from the same six nodes.
class ConfigTest : public DbFixture {
  protected:
    void SetUp() override {
        DbFixture::SetUp();
        // Node 5 has node_type 1 while carrying a stream_direction of 0, so it shows that the node
        // type is checked as well as the direction.
        execSql(cfg, STREAMS);
    }

    // The attributes of a node as "name=value" with texts quoted, sorted by name.
    static std::map<std::string, std::string> dump(const AttributeMap& attributes) {
        // Keyed by attribute name, so the comparisons below do not depend on the order in which
        // the attributes were read.
        std::map<std::string, std::string> out;
        for (const auto& [name, value] : attributes) {
            // Anything read from the configuration side must arrive with stored false. The check
            // runs per attribute and names the attribute that fails.
            EXPECT_FALSE(value.stored) << name;
            // toQuotedString puts texts in quotes, so the map also shows the type: "1234" is an
            // integer and "\"eth1\"" is a text.
            out[name] = value.toQuotedString();
        }
        return out;
    }
};

TEST_F(ConfigTest, StreamsOfOneDirectionInIdOrderWithTypedAttributes) {
    SqlitePersister p(cfg, status, lock);
    LogCapture log;
    std::vector<Node> inputs;
    // Only nodes of type 0 with the asked direction come back. Node 5 has direction 0 but type 1,
    // so the inputs are 1 and 3. Stream 4 has no stream_direction and is in neither list.
    p.readStreamConfig(&inputs, STREAM_INPUT);
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0].database_id, 1);
    EXPECT_EQ(inputs[0].node_type, NODE_STREAM);
    // Nodes read from the configuration get -1 for config_id and parent_id.
    EXPECT_EQ(inputs[0].config_id, -1);
    EXPECT_EQ(inputs[0].parent_id, -1);
    using Attrs = std::map<std::string, std::string>;
    // mcast_port '0x4d2' is read as the integer 1234, so integer attributes take hexadecimal
    // texts. stream_type is likewise read as an integer.
    EXPECT_EQ(dump(inputs[0].attributes), (Attrs{{"stream_type", "0"},
                                                 {"stream_direction", "0"},
                                                 {"mcast_ip_addr", "\"239.1.1.1\""},
                                                 {"mcast_port", "1234"},
                                                 {"ifname", "\"eth1\""},
                                                 {"igmp_sources", "\"198.18.0.1,198.18.0.2\""}}));
    // A NULL value is an absent attribute: the stream is still read, without it.
    EXPECT_EQ(inputs[1].database_id, 3);
    // mcast_port '010' is read as 8, in octal. The NULL igmp_sources is left out while the other
    // four attributes are kept.
    EXPECT_EQ(
        dump(inputs[1].attributes),
        (Attrs{{"stream_direction", "0"}, {"mcast_port", "8"}, {"ifname", "\"eth2\""}, {"vlan_id", "12"}}));
    EXPECT_TRUE(log.contains("node 3 attribute igmp_sources has no value", google::GLOG_WARNING));

    std::vector<Node> outputs;
    p.readStreamConfig(&outputs, STREAM_OUTPUT);
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].database_id, 2);
    // The NULL oneshot of output 2 is left out in the same way as the NULL igmp_sources of input
    // 3.
    EXPECT_EQ(outputs[0].attributes.count(MUX_SWITCH_UP_ONESHOT), 0u);
    EXPECT_TRUE(log.contains("node 2 attribute mux_switch_up_oneshot has no value", google::GLOG_WARNING));
    EXPECT_EQ(outputs[1].database_id, 6);

    // Reading again gives equal nodes, which is how unchanged streams are recognised.
    std::vector<Node> again;
    p.readStreamConfig(&again, STREAM_INPUT);
    ASSERT_EQ(again.size(), 2u);
    // Nodes read twice from unchanged rows must compare equal with operator==.
    EXPECT_TRUE(again[0] == inputs[0]);
    EXPECT_TRUE(again[1] == inputs[1]);
}

// Each row gives the text stored for vlan_id, the integer expected, and whether a warning is
// expected. Leading 0x means hexadecimal, a leading 0 means octal, and leading blanks are skipped.
// Trailing junk keeps the leading number and warns, an empty text gives 0 and warns, and
// out-of-range values clamp to INT_MAX or INT_MIN and warn.
TEST_F(ConfigTest, IntegerTextsAndWhatIsNotANumber) {
    struct Case {
        const char* text;
        int value;
        bool warned;
    };
    const Case cases[] = {
        {"42", 42, false},
        {"-7", -7, false},
        {"0x10", 16, false},
        {"010", 8, false},
        {" 5", 5, false},
        {"abc", 0, true},
        {"12abc", 12, true},
        {"", 0, true},
        {"99999999999", INT_MAX, true},
        {"-99999999999", INT_MIN, true},
    };
    SqlitePersister p(cfg, status, lock);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The text goes into the SQL as it stands, so no case may contain a single quote.
        execSql(cfg, std::string("UPDATE stream_config_attribute SET attr_value = '") + c.text +
                         "' WHERE node_id = 3 AND attr_id = 'vlan_id'");
        // A new capture for each case, so a warning from an earlier case cannot satisfy a later
        // one.
        LogCapture log;
        const AttributeValue v = p.readAttribute(3, VLAN_ID);
        // vlan_id is read as an int even when the text is not a number.
        ASSERT_TRUE(v.is<int>());
        EXPECT_EQ(v.get<int>(), c.value);
        // The warning quotes the raw text, so a false warning is caught as well as a missing one.
        EXPECT_EQ(log.contains("node 3 attribute vlan_id: \"" + std::string(c.text) + "\" is not an integer",
                               google::GLOG_WARNING),
                  c.warned);
    }
}

TEST_F(ConfigTest, ReadAttribute) {
    SqlitePersister p(cfg, status, lock);
    // A text attribute read alone arrives as a std::string, not stored.
    const AttributeValue ifname = p.readAttribute(1, IFNAME);
    ASSERT_TRUE(ifname.is<std::string>());
    EXPECT_EQ(ifname.get<std::string>(), "eth1");
    EXPECT_FALSE(ifname.stored);
    // A name the node lacks, a node with no rows, and a NULL value all throw
    // ObjectNotFoundException. The NULL case also logs the same warning as a full read.
    EXPECT_THROW(p.readAttribute(1, VLAN_ID), ObjectNotFoundException);
    EXPECT_THROW(p.readAttribute(99, IFNAME), ObjectNotFoundException);
    LogCapture log;
    EXPECT_THROW(p.readAttribute(2, MUX_SWITCH_UP_ONESHOT), ObjectNotFoundException);
    EXPECT_TRUE(log.contains("node 2 attribute mux_switch_up_oneshot has no value", google::GLOG_WARNING));
}

// Row 13 is disabled and row 15 has no attributes, and neither is returned. The rest come ordered
// by destination and then by priority: 11, 10 and 12 for destination 2 at priorities 1, 2 and 3,
// then 14 for destination 6.
TEST_F(ConfigTest, RemuxRecordsByDestinationAndPriorityWithTheirAttributes) {
    execSql(cfg, R"sql(
INSERT INTO remux_config (id, src_id, src_service_name, dst_id, priority, enabled) VALUES
    (14, 3, 'Sports', 6, 0, 1),
    (10, 1, 'News', 2, 2, 1),
    (11, 3, 'News HD', 2, 1, 1),
    (12, 1, NULL, 2, 3, 1),
    (13, 1, 'Off', 2, 0, 0),
    (15, 1, 'Bare', 2, 4, 1);
INSERT INTO remux_config_attribute (node_id, attr_id, attr_value) VALUES
    (10, 'audio_stream_pid', '257'), (10, 'pcr_sync', '1'), (11, 'audio_stream_pid', '0x102'),
    (12, 'subtitle_stream_pid', NULL), (12, 'pcr_sync', '0'), (13, 'pcr_sync', '1'),
    (14, 'audio_stream_pid', '300'), (14, 'igmp_sources', 'a text');
)sql");
    SqlitePersister p(cfg, status, lock);
    LogCapture log;
    std::vector<RemuxRecord> records;
    p.readRemuxConfig(&records);
    ASSERT_EQ(records.size(), 4u);
    const int ids[] = {11, 10, 12, 14};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(records[i].id, ids[i]);
    }
    // '0x102' reads as 258. toFancyString lists each attribute on its own "+-" line below the
    // bracketed header.
    EXPECT_EQ(records[0].toFancyString(),
              "[src_id=3, src_name=\"News HD\", dst_id=2, pr=1]\n+-audio_stream_pid: 258\n");
    EXPECT_EQ(records[1].toString(), "[src_id=1, src_name=\"News\", dst_id=2, pr=2]");
    EXPECT_EQ(records[1].attributes.at(AUDIO_STREAM_PID).get<int>(), 257);
    EXPECT_EQ(records[1].attributes.at(PCR_SYNC).get<int>(), 1);
    // No service name reads as an empty one; a NULL attribute is left out.
    EXPECT_EQ(records[2].src_name, "");
    // Its NULL subtitle_stream_pid is dropped, leaving only pcr_sync.
    EXPECT_EQ(records[2].attributes.size(), 1u);
    EXPECT_EQ(records[2].attributes.at(PCR_SYNC).get<int>(), 0);
    EXPECT_TRUE(
        log.contains("remux row 12 attribute subtitle_stream_pid has no value", google::GLOG_WARNING));
    EXPECT_EQ(records[3].dst_id, 6);
    // igmp_sources keeps its value as a text, 'a text'.
    EXPECT_EQ(records[3].attributes.at(IGMP_SOURCES).get<std::string>(), "a text");
}

TEST_F(ConfigTest, SystemSettings) {
    // Adds two names to the catalogue: mux_label of kind 1, and mux_legacy of kind 5, which is
    // outside 0 and 1. igmp_mode is stored as a setting too, but it does not appear in the result
    // below.
    execSql(cfg, R"sql(
INSERT INTO attribute (id, attr_type, default_flags) VALUES ('mux_label', 1, NULL), ('mux_legacy', 5, NULL);
INSERT INTO sys_config_attribute (attr_id, attr_value) VALUES
    ('mux_switch_up_timeout', '30'), ('mux_switch_down_timeout', '0x0a'), ('mux_switch_up_auto', NULL),
    ('mux_input_silence_ms', '500'), ('mux_label', 'head-end 1'), ('mux_legacy', '7'), ('igmp_mode', '1');
)sql");
    SqlitePersister p(cfg, status, lock);
    AttributeMap settings;
    // A value already in the map and marked stored must be replaced by the database value, with
    // stored reset to false.
    settings[MUX_SWITCH_UP_TIMEOUT] = AttributeValue("old");
    settings[MUX_SWITCH_UP_TIMEOUT].stored = true;
    LogCapture log;
    p.loadSysSettings(settings);
    std::map<std::string, std::string> got;
    for (const auto& [name, value] : settings) {
        EXPECT_FALSE(value.stored) << name;
        got[name] = value.toQuotedString();
    }
    // '0x0a' reads as 10. mux_legacy, of kind 5, reads as the integer 7. The NULL
    // mux_switch_up_auto is absent and only warned about.
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"mux_switch_up_timeout", "30"},
                                                       {"mux_switch_down_timeout", "10"},
                                                       {"mux_input_silence_ms", "500"},
                                                       {"mux_label", "\"head-end 1\""},
                                                       {"mux_legacy", "7"}}));
    EXPECT_TRUE(log.contains("setting mux_switch_up_auto has no value", google::GLOG_WARNING));
}

TEST_F(ConfigTest, AttributeCatalogueAndAlarmDefinitions) {
    execSql(cfg, R"sql(
INSERT INTO alarm_config (id, attr_id, lvl, enabled) VALUES
    (4, 'bitrate', 2, 1), (5, 'bitrate', 1, 1), (6, 'bitrate', 3, 0), (7, 'bitrate', 3, 1), (8, 'pid', 3, 1),
    (9, 'bitrate', 2, 1);
)sql");
    SqlitePersister p(cfg, status, lock);
    // Reads each catalogue name's kind, and its default flags where it has any. mcast_port has
    // none, so it has no entry.
    p.loadAttributeTypes();
    EXPECT_EQ(p.attributeTypes().at(MCAST_PORT), 0);
    EXPECT_EQ(p.attributeTypes().at(IFNAME), 1);
    EXPECT_EQ(p.defaultFlags().at(BITRATE), "vm");
    EXPECT_EQ(p.defaultFlags().count(MCAST_PORT), 0u);
    // Of the rows inserted, 6 is disabled, 5 (level 1) and 8 (pid) are also left out, and 4, 7 and
    // 9 remain.
    p.reloadAlarmDefinitions();
    std::map<int, std::pair<std::string, int>> alarms;
    for (const AlarmDefinition& a : p.alarmDefinitions()) {
        alarms[a.id] = {a.attr_id, a.lvl};
    }
    EXPECT_EQ(alarms, (std::map<int, std::pair<std::string, int>>{
                          {4, {"bitrate", 2}}, {7, {"bitrate", 3}}, {9, {"bitrate", 2}}}));
    execSql(cfg, "UPDATE alarm_config SET enabled = 0 WHERE id = 7");
    // Reloading replaces the list, so disabling row 7 leaves two definitions.
    p.reloadAlarmDefinitions();
    EXPECT_EQ(p.alarmDefinitions().size(), 2u);
}

TEST_F(ConfigTest, AMissingDatabaseIsNotCreated) {
    const std::string missing = dir.path + "/missing.db";
    // Neither file exists. The persister must report the failure, not create them.
    SqlitePersister p(missing, dir.path + "/missing_status.db", lock);
    LogCapture log;
    std::vector<Node> nodes;
    EXPECT_THROW(p.readStreamConfig(&nodes, STREAM_INPUT), DatabaseException);
    // The error log carries the path and the SQLite message.
    EXPECT_TRUE(
        log.contains("cannot open \"" + missing + "\": unable to open database file", google::GLOG_ERROR));
    // init, which opens the status database, fails in the same way and logs its path.
    EXPECT_THROW(p.init(), DatabaseException);
    EXPECT_TRUE(log.contains("missing_status.db", google::GLOG_ERROR));
    struct stat st;
    EXPECT_NE(stat(missing.c_str(), &st), 0);
    EXPECT_NE(stat((dir.path + "/missing_status.db").c_str(), &st), 0);
    // A failed read leaves the output vector untouched.
    EXPECT_TRUE(nodes.empty());
}

// Pending changes: attribute row 100 (the oneshot of output 2) has two pending edits and an applied
// one, row 101 (ifname of output 2) one pending edit.
class ChangeTest : public ConfigTest {
  protected:
    // Gives the attribute rows fixed ids. Row 100 gets an applied change (id 1, latest time) and
    // two pending ones (2 later than 3). Row 101 gets one pending change (id 4).
    void SetUp() override {
        ConfigTest::SetUp();
        execSql(cfg, R"sql(
UPDATE stream_config_attribute SET id = 100 WHERE node_id = 2 AND attr_id = 'mux_switch_up_oneshot';
UPDATE stream_config_attribute SET id = 101 WHERE node_id = 2 AND attr_id = 'ifname';
INSERT INTO stream_config_attribute_change (id, stream_config_attribute_id, committed, timestamp) VALUES
    (1, 100, 1, '2024-05-01 10:00:03.000'), (2, 100, 0, '2024-05-01 10:00:02.000'),
    (3, 100, 0, '2024-05-01 10:00:01.000'), (4, 101, 0, '2024-05-01 10:00:01.000');
)sql");
    }

    // Counts the entries of /proc/self/fd, which include "." and ".." and the descriptor of the
    // open directory itself. Only differences between two counts are used, so that offset cancels
    // out. If opendir fails the result is 0 on both sides.
    static int openDescriptors() {
        int n = 0;
        DIR* d = opendir("/proc/self/fd");
        while (d && readdir(d)) {
            ++n;
        }
        if (d) {
            closedir(d);
        }
        return n;
    }
};

TEST_F(ChangeTest, LatestPendingChangeIsReadAndCommitted) {
    SqlitePersister p(cfg, status, lock);
    std::vector<AttributeChangeRecord> changes;
    // Returns one record: the latest pending change, id 2. The later change, id 1, is already
    // applied and does not count.
    p.readAttributeChanges(changes, 2, MUX_SWITCH_UP_ONESHOT);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].id, 2);
    EXPECT_EQ(changes[0].stream_config_attribute_id, 100);
    EXPECT_EQ(changes[0].committed, 0);
    EXPECT_EQ(changes[0].node_id, 2);
    EXPECT_EQ(changes[0].attr_id, MUX_SWITCH_UP_ONESHOT);

    // Committing by attribute row marks every change of row 100 applied, including the older id 3.
    // Row 101's change 4 stays pending.
    p.commitAttributeChange(changes[0]);
    std::vector<AttributeChangeRecord> after;
    p.readAttributeChanges(after, 2, MUX_SWITCH_UP_ONESHOT);
    EXPECT_TRUE(after.empty());
    EXPECT_EQ(queryRows(cfg, "SELECT id, committed FROM stream_config_attribute_change ORDER BY id"),
              "1|1\n2|1\n3|1\n4|0\n");
    struct stat st;
    // The commit creates the lock file as a regular file with mode 0644.
    ASSERT_EQ(lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ChangeTest, LockFileLinkIsNotFollowed) {
    const std::string victim = dir.path + "/victim";
    // The lock path is made a link to a file that does not exist.
    ASSERT_EQ(symlink(victim.c_str(), lock.c_str()), 0);
    SqlitePersister p(cfg, status, lock);
    AttributeChangeRecord rec;
    rec.stream_config_attribute_id = 100;
    LogCapture log;
    // The lock file cannot be opened, which is only a warning. The commit still goes ahead, so
    // only change 4 of row 101 stays pending, and the link's target is not created.
    p.commitAttributeChange(rec);
    EXPECT_TRUE(log.contains("cannot open lock file \"" + lock + "\"", google::GLOG_WARNING));
    EXPECT_EQ(queryInt(cfg, "SELECT count(*) FROM stream_config_attribute_change WHERE committed = 0"), 1);
    struct stat st;
    EXPECT_NE(lstat(victim.c_str(), &st), 0) << "the link's target was created";
}

TEST_F(ChangeTest, FailedCommitLeaksNothingAndLeavesTheDatabaseWritable) {
    // Every UPDATE on the change table now aborts with a message of its own.
    execSql(cfg, R"sql(
CREATE TRIGGER refuse BEFORE UPDATE ON stream_config_attribute_change
BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END;
)sql");
    SqlitePersister p(cfg, status, lock);
    AttributeChangeRecord rec;
    rec.stream_config_attribute_id = 100;
    // Taken after the persister is built, so any descriptor it keeps open from the start does not
    // count.
    const int before = openDescriptors();
    try {
        p.commitAttributeChange(rec);
        ADD_FAILURE() << "no exception";
    } catch (const DatabaseException& e) {
        // The exception text is the trigger's message, passed on unchanged.
        EXPECT_STREQ(e.what(), "refused by trigger");
    }
    // Same count as before: neither the lock file nor a database handle was left open by the
    // failure.
    EXPECT_EQ(openDescriptors(), before);
    // All three pending changes are still pending.
    EXPECT_EQ(queryInt(cfg, "SELECT count(*) FROM stream_config_attribute_change WHERE committed = 0"), 3);

    {
        // The management side can write at once.
        Db other(cfg, false);
        // A zero timeout makes a held lock fail at once rather than wait.
        sqlite3_busy_timeout(other.handle(), 0);
        // Succeeds only if the failed commit left no open transaction or lock on the configuration
        // database.
        EXPECT_NO_THROW(other.exec("BEGIN IMMEDIATE; DROP TRIGGER refuse; COMMIT;"));
    }

    // A configuration database that cannot be opened: the lock file is closed as well.
    const std::string moved = cfg + ".away";
    // Moves the configuration database away so that the next commit cannot open it.
    ASSERT_EQ(rename(cfg.c_str(), moved.c_str()), 0);
    EXPECT_THROW(p.commitAttributeChange(rec), DatabaseException);
    // Even after the lock file has been opened, a database that cannot be opened leaves the
    // descriptor count as before.
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
