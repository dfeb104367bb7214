// The status database shared with another process, as the management application shares it:
// a write lock held over there, and a reader running while we write.
#include <poll.h>

#include <chrono>
#include <cstdio>

#include "dbfixture.h"
#include "orm/attributenames.h"
#include "orm/nodetree.h"
#include "orm/sqlitepersister.h"

namespace {

// Reads the bitrates of the status database in a loop until stopped, and counts the reads that
// did not see every bitrate row with one and the same value.
class BitrateReader : public OtherProcess {
  public:
    struct Result {
        int reads = 0;
        int torn = 0;
        int snapshots = 0;
        int errors = 0;
    };

    BitrateReader(const std::string& path_, int rows_) : path(path_), rows(rows_) { spawn(); }

    // Returns once the first read is done.
    bool start() {
        char c = 0;
        return send() && receive(&c, 1) && c == 'r';
    }
    Result finish() {
        Result r;
        r.errors = -1;
        if (send()) {
            receive(&r, sizeof(r));
        }
        if (!stopChild(false)) {
            r.errors = -1;
        }
        return r;
    }

  protected:
    int child(int commands, int replies) override {
        Result r;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            return 1;
        }
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT count(*), count(DISTINCT attr_value), max(attr_value) FROM "
                               "stream_status_attribute WHERE attr_id = 'bitrate'",
                               -1, &stmt, nullptr) != SQLITE_OK) {
            return 1;
        }
        std::string last;
        for (;;) {
            if (sqlite3_step(stmt) == SQLITE_ROW) {
                const unsigned char* max = sqlite3_column_text(stmt, 2);
                const std::string value = max ? reinterpret_cast<const char*>(max) : "";
                if (sqlite3_column_int(stmt, 0) != rows || sqlite3_column_int(stmt, 1) != 1) {
                    ++r.torn;
                }
                if (value != last) {
                    ++r.snapshots;
                    last = value;
                }
            } else {
                ++r.errors;
            }
            sqlite3_reset(stmt);
            if (++r.reads == 1) {
                const char c = 'r';
                if (::write(replies, &c, 1) != 1) {
                    return 1;
                }
            }
            pollfd pfd{commands, POLLIN, 0};
            if (poll(&pfd, 1, 0) != 0) {
                break;
            }
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return ::write(replies, &r, sizeof(r)) == sizeof(r) ? 0 : 1;
    }

  private:
    std::string path;
    int rows;
};

// A stream with one service and `count` elementary streams, each with a bitrate, all with rows.
struct BigTree {
    BigTree(SqlitePersister& p, int count) {
        auto stream = tree.append(NODE_STREAM, nullptr);
        stream->config_id = 1;
        stream->database_id = p.insertStatusNode(stream.get());
        auto svc = tree.append(NODE_SERVICE, stream);
        svc->database_id = p.insertStatusNode(svc.get());
        for (int i = 0; i < count; ++i) {
            auto es = tree.append(NODE_ELEMENTARY_STREAM, svc);
            es->database_id = p.insertStatusNode(es.get());
            es->setAttribute(PID, 256 + i);
        }
        for (const auto& n : tree.nodes) {
            nodes.push_back(n.get());
        }
    }
    void setBitrates(int value) {
        for (Node* n : nodes) {
            if (n->node_type == NODE_ELEMENTARY_STREAM) {
                n->setAttribute(BITRATE, value);
            }
        }
    }
    int stored() const {
        int n = 0;
        for (const Node* node : nodes) {
            for (const auto& [name, value] : node->attributes) {
                n += value.stored ? 1 : 0;
            }
        }
        return n;
    }

    NodeTree tree;
    std::vector<Node*> nodes;
};

using ContentionTest = DbFixture;

TEST_F(ContentionTest, AWriteLockHeldElsewhereFailsThePassWhichIsWrittenLater) {
    LockHolder holder(status, "BEGIN IMMEDIATE;");
    SqlitePersister p(cfg, status, lock);
    ASSERT_EQ(p.init(), 0);
    BigTree t(p, 10);
    t.setBitrates(100);

    ASSERT_TRUE(holder.hold());
    const auto begin = std::chrono::steady_clock::now();
    try {
        p.insertOrUpdateStatusNodeAttributes(t.nodes);
        ADD_FAILURE() << "no exception";
    } catch (const DatabaseException& e) {
        EXPECT_STREQ(e.what(), "database is locked");
    }
    // SQLite's busy handler sleeps for the whole timeout before it gives up.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(Db::BUSY_TIMEOUT_MS));
    EXPECT_EQ(t.stored(), 0);
    EXPECT_THROW(p.insertStatusNode(t.nodes[0]), DatabaseException);

    ASSERT_TRUE(holder.release());
    p.insertOrUpdateStatusNodeAttributes(t.nodes);
    EXPECT_EQ(t.stored(), 20);
    EXPECT_EQ(queryInt(status,
                       "SELECT count(*) FROM stream_status_attribute WHERE attr_id = 'bitrate' AND "
                       "attr_value = '100'"),
              10);
}

TEST_F(ContentionTest, AnAlarmCountThatCannotBeReadIsAnError) {
    LockHolder holder(status, "BEGIN EXCLUSIVE;");
    execSql(cfg, "INSERT INTO alarm_config (id, attr_id, lvl, enabled) VALUES (4, 'bitrate', 2, 1)");
    SqlitePersister p(cfg, status, lock);
    ASSERT_EQ(p.init(), 0);
    p.reloadAlarmDefinitions();
    BigTree t(p, 1);
    t.setBitrates(0);
    p.insertOrUpdateStatusNodeAttributes(t.nodes);
    const int es = t.nodes[2]->database_id;
    execSql(status,
            "INSERT INTO stream_status_attribute_alarm (src_id, config_id) SELECT id, 4 FROM "
            "stream_status_attribute WHERE attr_id = 'bitrate'");
    EXPECT_EQ(p.getAlarmCountForNode(es), 1);

    // Under the other side's exclusive lock the count cannot be read: a source in alarm must
    // not pass for healthy.
    ASSERT_TRUE(holder.hold());
    EXPECT_THROW(p.getAlarmCountForNode(es), DatabaseException);
    ASSERT_TRUE(holder.release());
    EXPECT_EQ(p.getAlarmCountForNode(es), 1);
}

TEST_F(ContentionTest, AReaderNeverSeesHalfAPass) {
    const int rows = 100;
    BitrateReader reader(status, rows);
    SqlitePersister p(cfg, status, lock);
    ASSERT_EQ(p.init(), 0);
    BigTree t(p, rows);
    t.setBitrates(0);
    p.insertOrUpdateStatusNodeAttributes(t.nodes);
    ASSERT_TRUE(reader.start());
    int failed_passes = 0;
    for (int pass = 1; pass <= 40; ++pass) {
        t.setBitrates(pass * 1000);
        // A reader stalled for longer than the busy timeout fails a pass; its values stay pending
        // and go with the next one, as in the daemon.
        try {
            p.insertOrUpdateStatusNodeAttributes(t.nodes);
        } catch (const DatabaseException&) {
            ++failed_passes;
        }
    }
    p.insertOrUpdateStatusNodeAttributes(t.nodes);
    const BitrateReader::Result r = reader.finish();
    EXPECT_EQ(r.errors, 0);
    EXPECT_EQ(r.torn, 0);
    EXPECT_GT(r.reads, 0);
    std::printf("reader: %d reads, %d distinct passes seen; %d passes failed\n", r.reads, r.snapshots,
                failed_passes);
}

}  // namespace
