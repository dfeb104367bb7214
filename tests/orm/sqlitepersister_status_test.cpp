// Writing the status database: node rows, attribute batches, the tree change flag, deletions,
// alarm counts, and what a failed statement inside a transaction leaves behind.
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>

#include "dbfixture.h"
#include "logcapture.h"
#include "orm/attributenames.h"
#include "orm/nodetree.h"
#include "orm/sqlitepersister.h"
#include "utils.h"

namespace {

// One input's status tree (stream, service 5, elementary stream 256) with rows.
struct StatusTree {
    // Rows are inserted parent first, because insertStatusNode needs the parent's database_id. The
    // seven attributes (two per stream and service, three per elementary stream) are set only
    // after that and are not stored until a pass writes them.
    StatusTree(SqlitePersister& p, int config_id, int pid = 256) {
        stream = tree.append(NODE_STREAM, nullptr);
        stream->config_id = config_id;
        stream->database_id = p.insertStatusNode(stream.get());
        svc = tree.append(NODE_SERVICE, stream);
        svc->database_id = p.insertStatusNode(svc.get());
        es = tree.append(NODE_ELEMENTARY_STREAM, svc);
        es->database_id = p.insertStatusNode(es.get());
        // An empty text is still an attribute and gets a row.
        stream->setAttribute(TR101290_ERROR, std::string());
        stream->setAttribute(BITRATE, 1000);
        svc->setAttribute(SERVICE_ID, 5);
        svc->setAttribute(SERVICE_NAME, std::string("News"));
        es->setAttribute(PID, pid);
        es->setAttribute(ES_TYPE, 1);
        es->setAttribute(BITRATE, 500);
    }
    // Raw pointers in the tree's own order, as insertOrUpdateStatusNodeAttributes takes them; the
    // tree keeps ownership.
    std::vector<Node*> nodes() const {
        std::vector<Node*> out;
        for (const auto& n : tree.nodes) {
            out.push_back(n.get());
        }
        return out;
    }
    // Both checks hold for a tree without attributes, and neither holds for a mix of stored and
    // pending values, so they are not negations of each other.
    bool allStored() const {
        for (const auto& n : tree.nodes) {
            for (const auto& [name, value] : n->attributes) {
                if (!value.stored) {
                    return false;
                }
            }
        }
        return true;
    }
    bool noneStored() const {
        for (const auto& n : tree.nodes) {
            for (const auto& [name, value] : n->attributes) {
                if (value.stored) {
                    return false;
                }
            }
        }
        return true;
    }

    NodeTree tree;
    std::shared_ptr<Node> stream;
    std::shared_ptr<Node> svc;
    std::shared_ptr<Node> es;
};

class StatusTest : public DbFixture {
  protected:
    void SetUp() override {
        DbFixture::SetUp();
        // Each test gets a new persister, and init must return 0 before anything else runs.
        p = std::make_unique<SqlitePersister>(cfg, status, lock);
        ASSERT_EQ(p->init(), 0);
    }

    // Reads the single changed flag.
    int treeChanged() { return queryInt(status, "SELECT changed FROM tree_status_changed"); }
    void clearTreeChanged() { execSql(status, "UPDATE tree_status_changed SET changed = 0"); }
    // True when another connection can take the write lock at once.
    bool othersCanWrite() {
        Db other(status, false);
        // A zero timeout turns a held write lock into an immediate exception, which maps to false.
        sqlite3_busy_timeout(other.handle(), 0);
        try {
            other.exec("BEGIN IMMEDIATE; ROLLBACK;");
            return true;
        } catch (const DatabaseException&) {
            return false;
        }
    }

    std::unique_ptr<SqlitePersister> p;
};

TEST_F(StatusTest, NodeRows) {
    NodeTree tree;
    auto stream = tree.append(NODE_STREAM, nullptr);
    stream->config_id = 3;
    // A new row gets a positive id and sets the changed flag to 1.
    stream->database_id = p->insertStatusNode(stream.get());
    EXPECT_GT(stream->database_id, 0);
    EXPECT_EQ(treeChanged(), 1);
    auto svc = tree.append(NODE_SERVICE, stream);
    svc->database_id = p->insertStatusNode(svc.get());
    auto es = tree.append(NODE_ELEMENTARY_STREAM, svc);
    es->database_id = p->insertStatusNode(es.get());
    // An interface node has no parent and keeps its config_id, like a stream.
    Node interface(NODE_INTERFACE);
    interface.config_id = 26;
    interface.database_id = p->insertStatusNode(&interface);

    // Only streams and interfaces store a config_id, and only services and elementary streams a
    // parent_id. Node types are stored as 0 to 3.
    EXPECT_EQ(queryRows(status, "SELECT id, parent_id, node_type, config_id FROM stream_status ORDER BY id"),
              utils::string_format("%d|NULL|0|3\n%d|%d|1|NULL\n%d|%d|2|NULL\n%d|NULL|3|26\n",
                                   stream->database_id, svc->database_id, stream->database_id,
                                   es->database_id, svc->database_id, interface.database_id));

    // Rows of kinds 0 to 2 come back; NULL columns read as 0.
    std::vector<Node> rows;
    // Only types 0 to 2 come back, so the interface is left out. NULL parent_id and config_id
    // columns read as 0.
    p->readStreamStatus(&rows);
    ASSERT_EQ(rows.size(), 3u);
    // parent=no because nodes read back are not linked to parent objects.
    EXPECT_EQ(rows[1].toBrutalString(),
              utils::string_format("{database_id=%d, node_type=1, config_id=0, parent_id=%d, parent=no}",
                                   svc->database_id, stream->database_id));
    EXPECT_EQ(rows[0].parent_id, 0);
    EXPECT_EQ(rows[0].config_id, 3);

    // A node under a parent without a row, or without a parent, is refused before anything is written.
    const int before = queryInt(status, "SELECT count(*) FROM stream_status");
    NodeTree other;
    auto unstored = other.append(NODE_STREAM, nullptr);
    auto orphan_svc = other.append(NODE_SERVICE, unstored);
    Node lone_es(NODE_ELEMENTARY_STREAM);
    lone_es.config_id = 4;
    // orphan_svc's parent never got a row, and lone_es has no parent at all. Both throw the same
    // logic_error, whose text is matched exactly as the code produces it.
    for (const Node* n : {orphan_svc.get(), &lone_es}) {
        try {
            p->insertStatusNode(n);
            ADD_FAILURE() << "no exception";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "cannot found out parent db id");
        }
    }
    // The row count is unchanged, so nothing was written before the refusal.
    EXPECT_EQ(queryInt(status, "SELECT count(*) FROM stream_status"), before);
}

TEST_F(StatusTest, APassWritesWhatChangedInOneGoWithDefaultFlags) {
    // The triggers log one line for each INSERT or UPDATE on the attribute table, so the tests can
    // count what each pass writes.
    execSql(status, R"sql(
CREATE TABLE write_log (attr_id TEXT);
CREATE TRIGGER log_insert AFTER INSERT ON stream_status_attribute BEGIN INSERT INTO write_log VALUES (NEW.attr_id); END;
CREATE TRIGGER log_update AFTER UPDATE ON stream_status_attribute BEGIN INSERT INTO write_log VALUES (NEW.attr_id); END;
)sql");
    StatusTree t(*p, 1);
    clearTreeChanged();
    auto nodes = t.nodes();
    // The first pass inserts all seven attributes, marks them stored and sets the changed flag.
    p->insertOrUpdateStatusNodeAttributes(nodes);
    EXPECT_TRUE(t.allStored());
    EXPECT_EQ(treeChanged(), 1);
    EXPECT_EQ(queryInt(status, "SELECT count(*) FROM write_log"), 7);
    // Flags come from the catalogue's defaults: "vm" for bitrate, "vt" for es_type and pid.
    EXPECT_EQ(queryRows(status,
                        utils::string_format("SELECT attr_id, attr_value, flags FROM stream_status_attribute "
                                             "WHERE node_id = %d ORDER BY attr_id",
                                             t.es->database_id)),
              "bitrate|500|vm\nes_type|1|vt\npid|256|vt\n");
    EXPECT_EQ(
        queryRows(status, utils::string_format("SELECT attr_value, flags FROM stream_status_attribute WHERE "
                                               "node_id = %d AND attr_id = 'service_name'",
                                               t.svc->database_id)),
        "News|vt\n");

    // Nothing changed: nothing is written, the flag stays as the reader left it.
    execSql(status, "DELETE FROM write_log");
    clearTreeChanged();
    // Values already stored produce no writes.
    p->insertOrUpdateStatusNodeAttributes(nodes);
    EXPECT_EQ(queryInt(status, "SELECT count(*) FROM write_log"), 0);

    // A new bitrate is one UPDATE and leaves the tree as it was.
    t.es->setAttribute(BITRATE, 600);
    // Setting the stream bitrate to the value it already has writes nothing. Only the elementary
    // stream's bitrate is updated.
    t.stream->setAttribute(BITRATE, 1000);
    p->insertOrUpdateStatusNodeAttributes(nodes);
    EXPECT_EQ(queryRows(status, "SELECT attr_id FROM write_log"), "bitrate\n");
    EXPECT_EQ(queryInt(status,
                       utils::string_format("SELECT attr_value FROM stream_status_attribute WHERE node_id = "
                                            "%d AND attr_id = 'bitrate'",
                                            t.es->database_id)),
              600);
    // A bitrate update leaves the flag at 0, and the row count stays at seven.
    EXPECT_EQ(treeChanged(), 0);
    EXPECT_EQ(queryInt(status, "SELECT count(*) FROM stream_status_attribute"), 7);

    // A tree attribute marks the tree changed; a new name gets a row of its own.
    execSql(status, "DELETE FROM write_log");
    t.es->setAttribute(ES_TYPE, 2);
    t.es->setAttribute(PMT_STREAM_TYPE, std::string("H.264"));
    // es_type is updated and pmt_stream_type gets a new row, whose default flags are "v". The pass
    // sets the changed flag.
    p->insertOrUpdateStatusNodeAttributes(nodes);
    EXPECT_EQ(queryRows(status, "SELECT attr_id FROM write_log ORDER BY attr_id"),
              "es_type\npmt_stream_type\n");
    EXPECT_EQ(treeChanged(), 1);
    EXPECT_EQ(
        queryRows(status, utils::string_format("SELECT attr_value, flags FROM stream_status_attribute WHERE "
                                               "node_id = %d AND attr_id = 'pmt_stream_type'",
                                               t.es->database_id)),
        "H.264|v\n");
}

TEST_F(StatusTest, EveryAttributeTheStatusSideWritesHasDefaultFlags) {
    // Every name the status side writes must have catalogue defaults, so exactly these rows end up
    // with non-NULL flags.
    const std::string written[] = {
        TR101290_ERROR,  NETWORK_NAME, BITRATE,         SERVICE_ID, SERVICE_TYPE,      SERVICE_NAME,
        PROVIDER_NAME,   PID,          ES_TYPE,         NODE_NAME,  PMT_STREAM_TYPE,   ISO_639_LANGUAGE_CODE,
        AUDIO_TYPE,      FRAME_RATE,   MAXIMUM_BITRATE, AC3_TYPE,   FORMAT_IDENTIFIER, TELETEXT_TYPE,
        SUBTITLING_TYPE, CA_SYSTEM_ID, CA_PID,          ACTIVE,     SRC_CONFIG_ID,     SRC_SERVICE_ID,
        SRC_ERROR,       TS_UTC_TIME,  SYS_UTC_TIME};
    NodeTree tree;
    auto stream = tree.append(NODE_STREAM, nullptr);
    stream->config_id = 1;
    stream->database_id = p->insertStatusNode(stream.get());
    for (const std::string& name : written) {
        stream->setAttribute(name, std::string("x"));
    }
    // One name outside the catalogue: written all the same, without flags.
    stream->setAttribute("x_unknown", 1);
    std::vector<Node*> nodes{stream.get()};
    LogCapture log;
    p->insertOrUpdateStatusNodeAttributes(nodes);
    // Exactly one such warning, so none of the catalogue names lacks defaults.
    EXPECT_EQ(log.count("no default flags for attribute"), 1) << log.text();
    EXPECT_TRUE(log.contains("no default flags for attribute x_unknown", google::GLOG_WARNING));
    EXPECT_EQ(queryInt(status, "SELECT count(*) FROM stream_status_attribute WHERE flags IS NOT NULL"),
              static_cast<int>(std::size(written)));
    EXPECT_EQ(queryRows(status,
                        "SELECT attr_value, flags FROM stream_status_attribute WHERE attr_id = 'x_unknown'"),
              "1|NULL\n");
}

TEST_F(StatusTest, NodesWithoutARowKeepTheirValuesPending) {
    StatusTree t(*p, 1);
    // A service whose row has not been inserted yet, as after a failed insert.
    auto pending = t.tree.append(NODE_SERVICE, t.stream);
    pending->setAttribute(SERVICE_ID, 9);
    auto nodes = t.nodes();
    // The pass writes the other nodes and skips the one without a row, whose value stays pending.
    // The count stays at seven.
    p->insertOrUpdateStatusNodeAttributes(nodes);
    EXPECT_FALSE(pending->attributes.at(SERVICE_ID).stored);
    EXPECT_TRUE(t.es->attributes.at(BITRATE).stored);
    EXPECT_EQ(queryInt(status, "SELECT count(*) FROM stream_status_attribute"), 7);
    // Once the row exists, the next pass writes the pending value, making eight rows.
    pending->database_id = p->insertStatusNode(pending.get());
    p->insertOrUpdateStatusNodeAttributes(nodes);
    EXPECT_TRUE(pending->attributes.at(SERVICE_ID).stored);
    EXPECT_EQ(queryInt(status, "SELECT count(*) FROM stream_status_attribute"), 8);
}

TEST_F(StatusTest, DeletingAStreamLeavesNothingBehind) {
    StatusTree a(*p, 1, 256);
    StatusTree b(*p, 2, 300);
    StatusTree c(*p, 3, 400);
    StatusTree d(*p, 4, 500);
    for (StatusTree* t : {&a, &b, &c, &d}) {
        auto nodes = t->nodes();
        p->insertOrUpdateStatusNodeAttributes(nodes);
    }
    // Gives each tree's two bitrate attributes an alarm row, eight in all.
    execSql(status,
            "INSERT INTO stream_status_attribute_alarm (src_id, config_id) SELECT id, 4 FROM "
            "stream_status_attribute WHERE attr_id = 'bitrate'");
    Node interface(NODE_INTERFACE);
    interface.config_id = 27;
    interface.database_id = p->insertStatusNode(&interface);
    clearTreeChanged();

    // Several rows in one call: each is deleted, not only the first.
    p->deleteStatusNodes({*a.stream, *b.stream, *c.stream});
    EXPECT_EQ(treeChanged(), 1);
    EXPECT_EQ(queryRows(status, "SELECT node_type, config_id FROM stream_status ORDER BY id"),
              "0|4\n1|NULL\n2|NULL\n3|27\n");
    EXPECT_EQ(queryInt(status, "SELECT count(*) FROM stream_status_attribute"), 7);
    EXPECT_EQ(queryInt(status, "SELECT count(*) FROM stream_status_attribute_alarm"), 2);
    EXPECT_EQ(queryInt(status,
                       "SELECT count(*) FROM stream_status_attribute WHERE node_id NOT IN (SELECT id FROM "
                       "stream_status)"),
              0);

    // Nothing to delete: the flag stays as it is.
    clearTreeChanged();
    // An empty list writes nothing, so the flag stays at 0.
    p->deleteStatusNodes({});
    EXPECT_EQ(treeChanged(), 0);

    // Deleting everything also leaves the flag at 0, and empties the nodes, attributes and alarm
    // rows alike.
    p->deleteAllStatusNodes();
    EXPECT_EQ(treeChanged(), 0);
    for (const char* table : {"stream_status", "stream_status_attribute", "stream_status_attribute_alarm"}) {
        EXPECT_EQ(queryInt(status, std::string("SELECT count(*) FROM ") + table), 0) << table;
    }
}

TEST_F(StatusTest, AlarmCountOfANode) {
    execSql(cfg, R"sql(
INSERT INTO alarm_config (id, attr_id, lvl, enabled) VALUES
    (4, 'bitrate', 2, 1), (5, 'bitrate', 1, 1), (6, 'bitrate', 3, 0), (7, 'bitrate', 3, 1), (9, 'bitrate', 2, 1);
)sql");
    StatusTree t(*p, 1);
    auto nodes = t.nodes();
    p->insertOrUpdateStatusNodeAttributes(nodes);
    const std::string es_bitrate = utils::string_format(
        "(SELECT id FROM stream_status_attribute WHERE node_id = %d AND attr_id = 'bitrate')",
        t.es->database_id);
    const std::string es_pid = utils::string_format(
        "(SELECT id FROM stream_status_attribute WHERE node_id = %d AND attr_id = 'pid')", t.es->database_id);
    // Alarm rows are set for the elementary stream's bitrate with definitions 4, 5, 6 and 7, and
    // for its pid with 9 and 3. Definition 3 does not exist.
    execSql(status, "INSERT INTO stream_status_attribute_alarm (src_id, config_id) VALUES (" + es_bitrate +
                        ", 4), (" + es_bitrate + ", 5), (" + es_bitrate + ", 6), (" + es_bitrate + ", 7), (" +
                        es_pid + ", 9), (" + es_pid + ", 3)");
    // No definitions loaded yet: nothing counts.
    EXPECT_EQ(p->getAlarmCountForNode(t.es->database_id), 0);
    p->reloadAlarmDefinitions();
    // After loading, 4, 7 and 9 are defined (5 is level 1, 6 is disabled), so the elementary
    // stream counts three. The service has no alarm rows.
    EXPECT_EQ(p->getAlarmCountForNode(t.es->database_id), 3);
    EXPECT_EQ(p->getAlarmCountForNode(t.svc->database_id), 0);

    // The count leaves nothing open that would keep the management side from committing.
    Db other(status, false);
    sqlite3_busy_timeout(other.handle(), 0);
    // Another connection, not allowed to wait, can commit. The earlier counts left no read lock
    // behind.
    EXPECT_NO_THROW(
        other.exec(("BEGIN IMMEDIATE; INSERT INTO stream_status_attribute_alarm (src_id, config_id) "
                    "VALUES (" +
                    es_bitrate + ", 9); COMMIT;")
                       .c_str()));
    // The new row for definition 9 on the bitrate is counted at once, making four.
    EXPECT_EQ(p->getAlarmCountForNode(t.es->database_id), 4);

    // Definitions that cannot be read again are kept, rather than every source passing for healthy.
    const std::string moved = cfg + ".away";
    ASSERT_EQ(rename(cfg.c_str(), moved.c_str()), 0);
    // A reload that cannot open the configuration throws and keeps the old definitions, so the
    // count stays at four.
    EXPECT_THROW(p->reloadAlarmDefinitions(), DatabaseException);
    EXPECT_EQ(p->getAlarmCountForNode(t.es->database_id), 4);
}

// A statement that fails inside a status transaction leaves the database as it was and the write
// lock free, for us and for the management side.
TEST_F(StatusTest, AFailedStatementRollsTheTransactionBack) {
    // Each case aborts one statement, through a trigger, in a different status operation.
    struct Case {
        const char* what;
        const char* trigger;
        std::function<void(StatusTree&)> call;
    };
    const Case cases[] = {
        {"attribute batch", "BEFORE INSERT ON stream_status_attribute WHEN NEW.attr_id = 'pmt_stream_type'",
         [this](StatusTree& t) {
             // The stream bitrate update runs in the same batch before the failing insert, so the
             // rollback must undo it.
             t.stream->setAttribute(BITRATE, 999);
             t.es->setAttribute(PMT_STREAM_TYPE, std::string("MPEG-2 video"));
             auto nodes = t.nodes();
             p->insertOrUpdateStatusNodeAttributes(nodes);
         }},
        {"node insert, change flag", "BEFORE UPDATE ON tree_status_changed",
         [this](StatusTree& t) {
             // The node row is inserted, then the flag update fails, so the row must go again.
             auto extra = t.tree.append(NODE_SERVICE, t.stream);
             p->insertStatusNode(extra.get());
         }},
        {"node deletion, second row", "BEFORE DELETE ON stream_status WHEN OLD.node_type = 1",
         [this](StatusTree& t) {
             // The elementary stream's row is deleted first, then the service's fails, so the
             // elementary stream must come back.
             p->deleteStatusNodes({*t.es, *t.svc});
         }},
        {"all nodes", "BEFORE DELETE ON stream_status", [this](StatusTree&) { p->deleteAllStatusNodes(); }},
    };
    // One ordered listing of node rows, attribute rows and the flag, so any leftover change shows
    // as a text difference.
    const char* const snapshot =
        "SELECT 'n', id, parent_id, node_type FROM stream_status UNION ALL SELECT 'a', node_id, attr_id, "
        "attr_value "
        "FROM stream_status_attribute UNION ALL SELECT 'c', changed, 0, 0 FROM tree_status_changed ORDER BY "
        "1, 2, 3";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty status database. The previous case's trigger has been
        // dropped by then.
        p->deleteAllStatusNodes();
        StatusTree t(*p, 1);
        auto nodes = t.nodes();
        p->insertOrUpdateStatusNodeAttributes(nodes);
        // The flag is cleared before the snapshot, so a flag set and not rolled back would show.
        clearTreeChanged();
        execSql(status, std::string("CREATE TRIGGER fail ") + c.trigger +
                            " BEGIN SELECT RAISE(ABORT, 'forced failure'); END;");
        const std::string before = queryRows(status, snapshot);
        try {
            c.call(t);
            ADD_FAILURE() << "no exception";
        } catch (const DatabaseException& e) {
            EXPECT_STREQ(e.what(), "forced failure");
        }
        EXPECT_EQ(queryRows(status, snapshot), before);
        // No write lock may stay held after the failure.
        EXPECT_TRUE(othersCanWrite());
        execSql(status, "DROP TRIGGER fail");
    }
    // The batch that failed stays pending and goes through on the next pass.
    StatusTree t(*p, 2, 300);
    // A second tree whose one new attribute fails to insert.
    t.es->setAttribute(PMT_STREAM_TYPE, std::string("MPEG-2 video"));
    execSql(status,
            "CREATE TRIGGER fail BEFORE INSERT ON stream_status_attribute WHEN NEW.attr_id = "
            "'pmt_stream_type' BEGIN SELECT RAISE(ABORT, 'forced failure'); END;");
    auto nodes = t.nodes();
    EXPECT_THROW(p->insertOrUpdateStatusNodeAttributes(nodes), DatabaseException);
    // The whole batch fails, so none of the tree's attributes, not even those written before the
    // failure, count as stored.
    EXPECT_TRUE(t.noneStored());
    execSql(status, "DROP TRIGGER fail");
    p->insertOrUpdateStatusNodeAttributes(nodes);
    // The next pass writes all of them, four rows for the elementary stream: pid, es_type, bitrate
    // and pmt_stream_type.
    EXPECT_TRUE(t.allStored());
    EXPECT_EQ(queryInt(status,
                       utils::string_format("SELECT count(*) FROM stream_status_attribute WHERE node_id = %d",
                                            t.es->database_id)),
              4);
}

}  // namespace
