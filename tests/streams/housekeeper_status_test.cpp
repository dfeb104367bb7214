// The status pass on real database files: the trees of real input streams fed with program
// tables that share, renumber and move PIDs, mirrored row for row and value for value after every
// pass; a deleted stream's rows; a status database locked by another process; and a reader in
// another process that must never see half a pass.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "housekeeper_support.h"
#include "logcapture.h"

namespace {

using housekeeper_test::HouseKeeperFixture;
using status_test::pat;
using status_test::pmt;

constexpr int IN_A = 11;
constexpr int IN_B = 12;
constexpr int OUT = 21;

std::vector<std::vector<std::string>> rowsOf(const std::string& path, const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(queryRows(path, sql));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields(1);
        for (char ch : line) {
            if (ch == '|') {
                fields.emplace_back();
            } else {
                fields.back() += ch;
            }
        }
        rows.push_back(fields);
    }
    return rows;
}

class StatusPass : public HouseKeeperFixture {
  protected:
    void start() {
        open();
        materialise();
        ASSERT_TRUE(keeper->reload());
    }
    InputMux& mux(int id) { return *input(id).input_mux; }

    // Every node of every tree has its own row under its parent's row with every value written,
    // and no other stream, service or elementary stream row exists.
    void expectMirrored() {
        std::map<int, std::pair<std::string, int>> rows;  // id -> (parent, type)
        for (const auto& r :
             rowsOf(status, "SELECT id, parent_id, node_type FROM stream_status WHERE node_type < 3")) {
            rows[std::stoi(r[0])] = {r[1], std::stoi(r[2])};
        }
        std::map<std::pair<int, std::string>, std::string> values;
        for (const auto& r :
             rowsOf(status, "SELECT node_id, attr_id, attr_value FROM stream_status_attribute")) {
            values[{std::stoi(r[0]), r[1]}] = r[2];
        }
        size_t nodes = 0;
        for (const auto& [sid, stream] : manager->streams) {
            status_test::expectWellFormed(stream->status_tree);
            for (const auto& node : stream->status_tree.nodes) {
                ++nodes;
                SCOPED_TRACE(node->toBrutalString());
                auto row = rows.find(node->database_id);
                ASSERT_NE(row, rows.end()) << "no row";
                const std::shared_ptr<Node> parent = node->parent.lock();
                EXPECT_EQ(row->second.first, parent ? std::to_string(parent->database_id) : "NULL");
                EXPECT_EQ(row->second.second, static_cast<int>(node->node_type));
                for (const auto& [name, value] : node->attributes) {
                    EXPECT_TRUE(value.stored) << name;
                    auto stored = values.find({node->database_id, name});
                    ASSERT_NE(stored, values.end()) << name;
                    EXPECT_EQ(stored->second, value.toString()) << name;
                }
            }
        }
        EXPECT_EQ(rows.size(), nodes);
    }
    void step() {
        pass();
        expectMirrored();
    }

    LogCapture log;
};

TEST_F(StatusPass, SharedRenumberedAndMovedPidsStayMirrored) {
    config->input(IN_A);
    config->output(OUT);
    config->remux(1, IN_A, "1", OUT, 1);
    start();
    InputMux& in = mux(IN_A);
    status_test::deliver(in, pat(0, {{1, 0x1000}, {2, 0x1001}}));
    status_test::deliver(in, pmt(1, 0, {{0x100, ES_VIDEO}, {0x101, ES_AUDIO}}));
    status_test::deliver(in, pmt(2, 0, {{0x200, ES_VIDEO}, {0x101, ES_AUDIO}}));
    step();
    ASSERT_EQ(input(IN_A).status_tree.nodes.size(), 1u + 2 + 3);
    const int holder =
        status_test::elementary(input(IN_A), 0x101)->parent.lock()->attributes.at(SERVICE_ID).get<int>();
    const int other = holder == 1 ? 2 : 1;

    // The service that holds the shared audio goes: the audio lives on under the other one with
    // a row of its own, although the old service's row takes the old one with it.
    status_test::deliver(in, pat(1, {{other, 0x1000 + other - 1}}));
    step();
    EXPECT_EQ(input(IN_A).status_tree.nodes.size(), 1u + 1 + 2);
    step();

    // Renumbered: program 7 with the same streams.
    status_test::deliver(in, pat(2, {{7, 0x1000}}));
    status_test::deliver(in, pmt(7, 0, {{0x100, ES_VIDEO}, {0x101, ES_AUDIO}}));
    step();
    EXPECT_TRUE(status_test::service(input(IN_A), 7));

    // A PID moves from one program to another.
    status_test::deliver(in, pat(3, {{7, 0x1000}, {8, 0x1001}}));
    status_test::deliver(in, pmt(8, 0, {{0x300, ES_VIDEO}}));
    step();
    status_test::deliver(in, pmt(7, 1, {{0x100, ES_VIDEO}}));
    status_test::deliver(in, pmt(8, 1, {{0x300, ES_VIDEO}, {0x101, ES_AUDIO}}));
    step();
    EXPECT_EQ(status_test::elementary(input(IN_A), 0x101)->parent.lock(),
              status_test::service(input(IN_A), 8));
    step();
    EXPECT_EQ(log.count("FOREIGN KEY"), 0) << log.text();
}

// Rows deleted behind our back (here: a service row, by the management side) are found at the
// start of the next pass and inserted again with all their values.
TEST_F(StatusPass, RowsDeletedFromOutsideAreWrittenAgain) {
    config->input(IN_A);
    start();
    announce(IN_A, 0, {1, 2});
    step();
    const int row = status_test::service(input(IN_A), 1)->database_id;
    const int attributes = queryInt(
        status, "SELECT count(*) FROM stream_status_attribute WHERE node_id = " + std::to_string(row));
    ASSERT_GT(attributes, 0);
    execSql(status, "DELETE FROM stream_status WHERE id = " + std::to_string(row));
    ASSERT_EQ(queryInt(status,
                       "SELECT count(*) FROM stream_status_attribute WHERE node_id = " + std::to_string(row)),
              0);
    step();
    // SQLite may give the row its old id again: what counts is that the row and its values exist.
    const std::string again = std::to_string(status_test::service(input(IN_A), 1)->database_id);
    EXPECT_EQ(queryInt(status, "SELECT count(*) FROM stream_status WHERE id = " + again), 1);
    EXPECT_EQ(queryInt(status, "SELECT count(*) FROM stream_status_attribute WHERE node_id = " + again),
              attributes);
}

// What the engine made of an input's datagrams reaches its stream row: the packaging once detected,
// the RTP counts, the refused datagrams, and the reason of the latest refusal only while refusals
// go on, so that a refused input reads differently from a silent one.
// A seamless leg's counts reach its stream row as the engine has them; the path difference is
// empty until measured, and an input in no pair says so.
TEST_F(StatusPass, SeamlessLegCountsReachTheStreamRow) {
    config->input(IN_A);
    config->input(IN_B);
    start();
    InputStream::FrameReport report;
    input(IN_A).setFrameReader([&report] { return report; });
    const auto value = [this](int config_id, const std::string& name) {
        const int id = status_test::streamNode(input(config_id))->database_id;
        return queryRows(status, "SELECT attr_value FROM stream_status_attribute WHERE node_id = " +
                                     std::to_string(id) + " AND attr_id = '" + name + "'");
    };
    report.seamless.paired = true;
    report.seamless.main = false;
    report.seamless.received = 6000000000ull;
    report.seamless.lost = 12;
    report.seamless.late = 1;
    report.seamless.given_up = 2;
    step();
    EXPECT_EQ(value(IN_A, SEAMLESS_LEG), "2\n");
    EXPECT_EQ(value(IN_A, LEG_RECEIVED), "6000000000\n");
    EXPECT_EQ(value(IN_A, LEG_LOST), "12\n");
    EXPECT_EQ(value(IN_A, LEG_LATE), "1\n");
    EXPECT_EQ(value(IN_A, SEAMLESS_GIVEN_UP), "2\n");
    EXPECT_EQ(value(IN_A, LEG_BEHIND_US), "\n");
    EXPECT_EQ(value(IN_B, SEAMLESS_LEG), "0\n");
    EXPECT_EQ(value(IN_B, LEG_LOST), "");
    report.seamless.measured = true;
    report.seamless.behind_us = -20125;
    step();
    EXPECT_EQ(value(IN_A, LEG_BEHIND_US), "-20125\n");
}

TEST_F(StatusPass, InputPackagingAndRefusalsReachTheStreamRow) {
    config->input(IN_A);
    config->input(IN_B);
    start();
    InputStream::FrameReport report;
    input(IN_A).setFrameReader([&report] { return report; });
    const auto row = [this](int config_id) {
        std::map<std::string, std::string> values;
        const int id = status_test::streamNode(input(config_id))->database_id;
        for (const auto& r : rowsOf(status,
                                    "SELECT attr_id, attr_value FROM stream_status_attribute WHERE "
                                    "node_id = " +
                                        std::to_string(id))) {
            values[r[0]] = r[1];
        }
        return values;
    };
    const auto expectRow = [&row](int config_id, const std::map<std::string, std::string>& expected) {
        const auto values = row(config_id);
        for (const auto& [name, value] : expected) {
            auto it = values.find(name);
            ASSERT_NE(it, values.end()) << name;
            EXPECT_EQ(it->second, value) << name;
        }
    };

    // Nothing received yet: nothing detected, nothing counted.
    step();
    for (int id : {IN_A, IN_B}) {
        SCOPED_TRACE(id);
        expectRow(id, {{ENCAPSULATION, ""},
                       {TS_PER_DATAGRAM, "0"},
                       {RTP_LOST, "0"},
                       {RTP_REORDERED, "0"},
                       {RTP_DUPLICATED, "0"},
                       {REFUSED_DATAGRAMS, "0"},
                       {REFUSAL, ""}});
    }
    // The management side is told how to show them.
    EXPECT_EQ(
        queryRows(status, "SELECT flags FROM stream_status_attribute WHERE attr_id = 'refusal' LIMIT 1"),
        "ve\n");

    // RTP with losses, and datagrams refused for not holding whole TS packets.
    report.ts_per_datagram = 7;
    report.stats.rtp = true;
    report.stats.rtp_lost = 3;
    report.stats.rtp_reordered = 1;
    report.stats.rtp_duplicated = 2;
    report.stats.refused[REFUSAL_NOT_WHOLE_TS] = 12;
    report.stats.last_refusal = REFUSAL_NOT_WHOLE_TS;
    step();
    expectRow(IN_A, {{ENCAPSULATION, "rtp"},
                     {TS_PER_DATAGRAM, "7"},
                     {RTP_LOST, "3"},
                     {RTP_REORDERED, "1"},
                     {RTP_DUPLICATED, "2"},
                     {REFUSED_DATAGRAMS, "12"},
                     {REFUSAL, "not whole TS packets"}});
    expectRow(IN_B, {{ENCAPSULATION, ""}, {REFUSAL, ""}});

    // A pass without a new refusal clears the reason; the count stays.
    step();
    expectRow(IN_A, {{REFUSED_DATAGRAMS, "12"}, {REFUSAL, ""}});

    // Which reason shows when refusals resume.
    struct Case {
        const char* what;
        uint64_t not_whole, no_sync;
        FrameRefusal last;
        const char* refusal;
    };
    for (const Case& c : {
             Case{"the latest one", 13, 40, REFUSAL_NOT_WHOLE_TS, "not whole TS packets"},
             // Counted, not yet named the latest: the one that grew.
             Case{"the one that grew", 13, 41, REFUSAL_NOT_WHOLE_TS, "no sync byte"},
             Case{"none new", 13, 41, REFUSAL_NO_SYNC, ""},
         }) {
        SCOPED_TRACE(c.what);
        report.stats.refused[REFUSAL_NOT_WHOLE_TS] = c.not_whole;
        report.stats.refused[REFUSAL_NO_SYNC] = c.no_sync;
        report.stats.last_refusal = c.last;
        step();
        expectRow(IN_A, {{REFUSED_DATAGRAMS, std::to_string(c.not_whole + c.no_sync)}, {REFUSAL, c.refusal}});
    }

    // Counts run past what an int holds.
    report.stats.refused[REFUSAL_TOO_SHORT] = 5000000000ull;
    report.stats.last_refusal = REFUSAL_TOO_SHORT;
    step();
    expectRow(IN_A, {{REFUSED_DATAGRAMS, "5000000054"}, {REFUSAL, "too short"}});

    // Bare UDP found by the engine itself, on the input that reads it.
    constexpr unsigned MAC = 80;
    std::vector<unsigned char> slot(MAC + 42 + 7 * 188);
    auto* frame = reinterpret_cast<frame_map*>(slot.data());
    frame->tp_mac = MAC;
    frame->tp_len = frame->tp_snaplen = 42 + 7 * 188;
    for (unsigned k = 0; k < 7; ++k) {
        slot[MAC + 42 + 188 * k] = 0x47;
    }
    engine.analyse_delegate(input(IN_B).sid, frame);
    step();
    expectRow(IN_B, {{ENCAPSULATION, "udp"}, {TS_PER_DATAGRAM, "7"}, {REFUSAL, ""}});
}

// An output's current transmit delay reaches its stream row, and follows the engine's ring; the
// recovery setting reaches the engine's rings on reload.
TEST_F(StatusPass, OutputDelayReachesTheStreamRowAndRecoveryTheEngine) {
    config->output(OUT);
    config->setting("mux_delay_recovery", "1");
    start();
    const OutputStream* out = manager->getOutputStream(manager->dbIdToSid(OUT));
    ASSERT_NE(out, nullptr);
    const unsigned index = out->sid - StreamManager::FIRST_OUTPUT_SID;
    EXPECT_TRUE(engine.getTxRing(index).getDelayRecovery());
    config->setting("mux_delay_recovery", "0");
    ASSERT_TRUE(keeper->reload());
    EXPECT_FALSE(engine.getTxRing(index).getDelayRecovery());

    // The manager runs its streams on the process's engine.
    TxRing& ring = EthLinuxIf::getInstance().getTxRing(index);
    ASSERT_EQ(ring.initInMemory(out->sid, dir.path + "/ring", 16), 0);
    const auto delayRow = [&] {
        const int id = status_test::streamNode(*out)->database_id;
        return queryRows(status, "SELECT attr_value FROM stream_status_attribute WHERE node_id = " +
                                     std::to_string(id) + " AND attr_id = '" + TX_DELAY_US + "'");
    };
    step();
    EXPECT_EQ(delayRow(), std::to_string(ring.getDelay() / 50) + "\n");
    FLAGS_tx_delay = 200;
    ring.reset();
    FLAGS_tx_delay = 150;
    step();
    EXPECT_EQ(delayRow(), std::to_string(ring.getDelay() / 50) + "\n");
    EXPECT_GE(ring.getDelay() / 50, 200000u);
}

// A configuration database made before the catalogue had these names: their rows are written all
// the same, without flags, and the pass goes on.
TEST_F(StatusPass, OlderCatalogueStillGetsTheRows) {
    execSql(cfg,
            "DELETE FROM attribute WHERE id IN ('rtp_lost', 'rtp_reordered', 'rtp_duplicated', "
            "'refused_datagrams', 'refusal');");
    config->input(IN_A);
    start();
    announce(IN_A, 0, {1});
    step();
    EXPECT_EQ(
        queryInt(status,
                 "SELECT count(*) FROM stream_status_attribute WHERE attr_id IN ('rtp_lost', "
                 "'rtp_reordered', 'rtp_duplicated', 'refused_datagrams', 'refusal') AND flags IS NULL"),
        5);
    EXPECT_TRUE(log.contains("no default flags for attribute refusal", google::GLOG_WARNING));
    EXPECT_EQ(log.count("database", google::GLOG_ERROR), 0) << log.text();
}

// With nothing configured and nothing received, every pass still writes the time of the pass on
// the receive interfaces' rows: readers tell a live daemon from a stopped one by it.
TEST_F(StatusPass, IdleDaemonStillMarksEveryPass) {
    start();
    const std::string sql =
        "SELECT a.attr_value FROM stream_status_attribute a JOIN stream_status s ON s.id = a.node_id "
        "WHERE s.node_type = 3 AND a.attr_id = 'sys_utc_time'";
    for (int pass = 0; pass < 2; ++pass) {
        const long long before = static_cast<long long>(time(nullptr));
        step();
        const long long after = static_cast<long long>(time(nullptr));
        const auto rows = rowsOf(status, sql);
        ASSERT_EQ(rows.size(), 2u);
        for (const auto& r : rows) {
            EXPECT_GE(std::stoll(r[0]), before);
            EXPECT_LE(std::stoll(r[0]), after);
        }
    }
}

TEST_F(StatusPass, DeletedStreamLosesAllItsRowsInTheNextPass) {
    config->input(IN_A);
    config->input(IN_B);
    start();
    announce(IN_A, 0, {1, 2});
    announce(IN_B, 0, {3});
    step();
    const int stream_row = status_test::streamNode(input(IN_A))->database_id;
    execSql(cfg, "DELETE FROM stream_config WHERE id = 11;");
    ASSERT_TRUE(keeper->reload());
    step();
    EXPECT_EQ(queryInt(status, "SELECT count(*) FROM stream_status WHERE id = " + std::to_string(stream_row)),
              0);
    EXPECT_EQ(queryInt(status, "SELECT count(*) FROM stream_status WHERE node_type < 3"), 1 + 1 + 2);
}

// Locked by another process for longer than the busy timeout: passes fail and keep everything
// pending; once the lock is gone the next pass writes it all.
TEST_F(StatusPass, LockedStatusDatabaseLosesNothing) {
    config->input(IN_A);
    LockHolder holder(status, "BEGIN EXCLUSIVE;");
    start();
    announce(IN_A, 0, {1});
    step();

    ASSERT_TRUE(holder.hold());
    const auto locked = std::chrono::steady_clock::now();
    announce(IN_A, 1, {1, 2});
    setAlarm(IN_A, "somewhere");
    int failed = 0;
    while (std::chrono::steady_clock::now() - locked < std::chrono::seconds(3)) {
        pass();
        ++failed;
    }
    EXPECT_GE(log.count("database is locked", google::GLOG_ERROR), 1);
    ASSERT_TRUE(holder.release());
    step();
    EXPECT_TRUE(status_test::service(input(IN_A), 2));
    EXPECT_GE(failed, 1);
}

// Another process that reads the status database while passes write: each of its snapshots is one
// read transaction, and it counts those in which the tree is not one of the two that the passes
// write whole, or a node has no values.
class Reader : public OtherProcess {
  public:
    Reader(std::string path_, std::vector<int> sizes_) : path(std::move(path_)), sizes(std::move(sizes_)) {
        spawn();
    }
    ~Reader() override { stopChild(); }
    bool go() { return send(); }
    // Snapshots read and snapshots that were wrong.
    std::pair<int, int> finish() {
        send();
        int result[2] = {0, -1};
        receive(result, sizeof(result));
        stopChild(false);
        return {result[0], result[1]};
    }

  protected:
    int child(int commands, int replies) override {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            return 1;
        }
        sqlite3_busy_timeout(db, 2000);
        int result[2] = {0, 0};
        pollfd command{commands, POLLIN, 0};
        while (poll(&command, 1, 0) == 0) {
            if (sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr) != SQLITE_OK) {
                continue;
            }
            const int nodes = count(db, "SELECT count(*) FROM stream_status WHERE node_type < 3");
            const int bare = count(db,
                                   "SELECT count(*) FROM stream_status s WHERE node_type < 3 AND NOT EXISTS "
                                   "(SELECT 1 FROM stream_status_attribute a WHERE a.node_id = s.id)");
            const bool done = sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK;
            if (nodes < 0 || bare < 0 || !done) {
                sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
                continue;
            }
            ++result[0];
            if (bare != 0 || std::find(sizes.begin(), sizes.end(), nodes) == sizes.end()) {
                ++result[1];
            }
        }
        sqlite3_close(db);
        return ::write(replies, result, sizeof(result)) == sizeof(result) ? 0 : 1;
    }

  private:
    static int count(sqlite3* db, const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
            return -1;
        }
        const int n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
        sqlite3_finalize(stmt);
        return n;
    }
    std::string path;
    std::vector<int> sizes;
};

TEST_F(StatusPass, ReaderNeverSeesHalfAPass) {
    config->input(IN_A);
    // Program 1 alone (stream, service, two streams), or programs 1 and 2.
    Reader reader(status, {4, 7});
    start();
    announce(IN_A, 0, {1});
    pass();
    ASSERT_TRUE(reader.go());
    for (int version = 1; version <= 16; ++version) {
        announce(IN_A, version, version % 2 ? std::vector<int>{1, 2} : std::vector<int>{1});
        pass();
    }
    const auto [snapshots, wrong] = reader.finish();
    EXPECT_GT(snapshots, 0);
    EXPECT_EQ(wrong, 0) << "of " << snapshots;
    expectMirrored();
}

}  // namespace
