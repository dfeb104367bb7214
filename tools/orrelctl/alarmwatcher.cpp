/*
 * Decides, on each call to AlarmWatcher::evaluate, which bitrate alarm rows the status database
 * should hold, and brings it there. The bitrate alarm definitions are read first, from the
 * configuration database. Then, inside one transaction on the status database, three things
 * happen: the stream bitrate attributes and the existing alarm rows are read, each stream is
 * judged against each definition, and only the rows that differ are inserted or deleted. The
 * below_since map carries the first time each (node, attribute row, definition) was seen below its
 * threshold from call to call, so the hold time spans evaluations. It is replaced only after the
 * commit returns.
 */
#include "alarmwatcher.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>

#include "orm/databaseexception.h"
#include "orm/db.h"
#include "orm/statement.h"
#include "orm/transaction.h"

namespace {

// EsClass numbers of the streams whose silence is a fault.
constexpr int ES_CLASS_VIDEO = 1;
constexpr int ES_CLASS_AUDIO = 2;

// One alarm_config row for the bitrate attribute, with its threshold already resolved to the
// default when the row has none.
struct Definition {
    int id = 0;
    bool enabled = false;
    int64_t threshold = 0;
};

// One stream node that has a bitrate attribute. attribute_row is the id of that attribute row,
// which the alarm rows point to. bitrate is empty when its text is not a whole decimal number, and
// pid stays -1 when the pid text is missing or unreadable.
struct Stream {
    int node_id = 0;
    int attribute_row = 0;
    std::optional<int64_t> bitrate;
    bool watched = false;
    int pid = -1;
};

// Reads the whole text as a base-10 integer, or gives nothing. An empty text, trailing characters
// such as "12 kbps", and a value beyond long long (ERANGE) all give nothing. strtoll still skips
// leading blanks and takes a sign.
std::optional<int64_t> parseNumber(const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') {
        return std::nullopt;
    }
    return value;
}

// For statements that return no rows. Anything but SQLITE_DONE becomes a DatabaseException with
// SQLite's message, which leaves evaluate before its commit.
void stepDone(Statement& stmt) {
    if (stmt.step() != SQLITE_DONE) {
        throw DatabaseException(stmt.errmsg());
    }
}

std::vector<Definition> readDefinitions(const std::string& cfg_path, int64_t default_threshold) {
    Db db(cfg_path, true);
    bool has_threshold = false;
    {
        // Databases made before the column existed keep working with the default.
        Statement stmt(db.handle(),
                       "SELECT count(*) FROM pragma_table_info('alarm_config') WHERE name = 'threshold'");
        // count(*) always yields one row, so has_threshold is true only when the column is really
        // there.
        has_threshold = stmt.step() == SQLITE_ROW && stmt.columnInt(0) > 0;
    }
    // The NULL placeholder keeps a third column in both query shapes, so the loop below reads them
    // alike.
    Statement stmt(db.handle(),
                   has_threshold ? "SELECT id, enabled, threshold FROM alarm_config WHERE attr_id = 'bitrate'"
                                 : "SELECT id, enabled, NULL FROM alarm_config WHERE attr_id = 'bitrate'");
    std::vector<Definition> out;
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) {
        Definition definition;
        definition.id = stmt.columnInt(0);
        // Only the value 1 enables a definition; any other value leaves it disabled.
        definition.enabled = stmt.columnInt(1) == 1;
        // A NULL, from a missing column or an unset value, falls back to default_threshold. The
        // value is read as 64-bit straight through sqlite3, so thresholds above the int range keep
        // their value.
        definition.threshold =
            stmt.isNull(2) ? default_threshold : static_cast<int64_t>(sqlite3_column_int64(stmt.handle(), 2));
        out.push_back(definition);
    }
    if (rc != SQLITE_DONE) {
        throw DatabaseException(stmt.errmsg());
    }
    return out;
}

}  // namespace

AlarmWatcher::AlarmWatcher(const std::string& cfg_path_, const std::string& status_path_,
                           int64_t default_threshold_, std::chrono::seconds hold_)
    : cfg_path(cfg_path_), status_path(status_path_), default_threshold(default_threshold_), hold(hold_) {}

std::vector<AlarmWatcher::Change> AlarmWatcher::evaluate(Clock::time_point now) {
    // Definitions come from the configuration database before the status transaction begins.
    const std::vector<Definition> definitions = readDefinitions(cfg_path, default_threshold);
    std::vector<Change> changes;

    Db db(status_path, false);
    Transaction transaction(db.handle());
    std::vector<Stream> streams;
    {
        // Node type 2 selects the nodes judged here. The inner join keeps only nodes with a
        // bitrate attribute; the left joins keep streams that lack es_type or pid.
        Statement stmt(db.handle(),
                       "SELECT n.id, b.id, b.attr_value, t.attr_value, p.attr_value FROM stream_status n "
                       "JOIN stream_status_attribute b ON b.node_id = n.id AND b.attr_id = 'bitrate' "
                       "LEFT JOIN stream_status_attribute t ON t.node_id = n.id AND t.attr_id = 'es_type' "
                       "LEFT JOIN stream_status_attribute p ON p.node_id = n.id AND p.attr_id = 'pid' "
                       "WHERE n.node_type = 2");
        int rc;
        while ((rc = stmt.step()) == SQLITE_ROW) {
            Stream stream;
            stream.node_id = stmt.columnInt(0);
            stream.attribute_row = stmt.columnInt(1);
            stream.bitrate = parseNumber(stmt.columnText(2));
            const auto es_type = parseNumber(stmt.columnText(3));
            // A stream without a readable es_type is not watched, so it can lose alarm rows but
            // never gain one.
            stream.watched = es_type && (*es_type == ES_CLASS_VIDEO || *es_type == ES_CLASS_AUDIO);
            stream.pid = static_cast<int>(parseNumber(stmt.columnText(4)).value_or(-1));
            streams.push_back(stream);
        }
        if (rc != SQLITE_DONE) {
            throw DatabaseException(stmt.errmsg());
        }
    }
    // (attribute row, definition) pairs that have an alarm row now.
    std::set<std::pair<int, int>> raised;
    {
        // Only alarm rows on bitrate attributes of the same node type are collected, so rows on
        // other attributes are never deleted here.
        Statement stmt(db.handle(),
                       "SELECT al.src_id, al.config_id FROM stream_status_attribute_alarm al "
                       "JOIN stream_status_attribute a ON a.id = al.src_id "
                       "JOIN stream_status n ON n.id = a.node_id "
                       "WHERE a.attr_id = 'bitrate' AND n.node_type = 2");
        int rc;
        while ((rc = stmt.step()) == SQLITE_ROW) {
            raised.emplace(stmt.columnInt(0), stmt.columnInt(1));
        }
        if (rc != SQLITE_DONE) {
            throw DatabaseException(stmt.errmsg());
        }
    }

    Statement insert(db.handle(),
                     "INSERT INTO stream_status_attribute_alarm (src_id, config_id) VALUES (?, ?)");
    Statement remove(db.handle(),
                     "DELETE FROM stream_status_attribute_alarm WHERE src_id = ? AND config_id = ?");
    // Rebuilt on every pass: a key lands here only while its stream is below threshold now. Keys
    // missing from it leave below_since at the end, so a stream skipped for lacking a bitrate
    // starts its hold time over.
    std::map<std::tuple<int, int, int>, Clock::time_point> still_below;
    for (const Stream& stream : streams) {
        if (!stream.bitrate) {
            // Nothing to judge by; whatever was decided stays until a value comes.
            continue;
        }
        for (const Definition& definition : definitions) {
            const auto key = std::make_tuple(stream.node_id, stream.attribute_row, definition.id);
            bool wanted = false;
            // With hold = 10 s: first seen below at t=0 gives start=0 and no row yet. At t=10 s
            // the key keeps start 0, now - start = 10 s ≥ hold, and the row is raised. With hold 0
            // the row is raised on first sight. Disabled definitions and unwatched streams are
            // never wanted, so their rows are deleted.
            if (definition.enabled && stream.watched && *stream.bitrate < definition.threshold) {
                auto since = below_since.find(key);
                const Clock::time_point start = since != below_since.end() ? since->second : now;
                still_below[key] = start;
                wanted = now - start >= hold;
            }
            // Alarm rows are matched by attribute row and definition. The node id is part of the
            // timer key only.
            const bool present = raised.count({stream.attribute_row, definition.id}) != 0;
            // Only differences touch the database, so a steady state writes nothing and returns no
            // changes.
            if (wanted == present) {
                continue;
            }
            Statement& stmt = wanted ? insert : remove;
            stmt.reset();
            stmt.bind(1, stream.attribute_row);
            stmt.bind(2, definition.id);
            stepDone(stmt);
            // The Change carries the bitrate and threshold at decision time, also when a row is
            // removed because the definition was disabled.
            changes.push_back(Change{wanted, stream.node_id, stream.pid, definition.id, *stream.bitrate,
                                     definition.threshold});
        }
    }
    transaction.commit();
    // Streams that recovered or went away are forgotten; a stream seen below again starts over.
    below_since = std::move(still_below);
    return changes;
}
