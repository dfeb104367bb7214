/*
 * Reads configuration from the configuration database and writes the live stream tree to the
 * status database. Each configuration read opens its own short-lived connection (read-only except
 * for committing changes) and turns stored text into integers or texts by the row's attribute
 * type. Status writes use the connection that init() opens, and statusDb() throws until init() has
 * succeeded. Each write pass runs in one Transaction and sets the tree-changed flag when rows
 * appear or vanish or a tree_attributes value is written. Attribute values are flagged stored only
 * after their transaction commits, so later passes skip them.
 */
#include "sqlitepersister.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "attributenames.h"
#include "transaction.h"
#include "utils.h"

namespace {

// The default_flags column becomes the flags of status attribute rows that
// insertOrUpdateStatusNodeAttribute inserts.
const char* const SQL_ATTRIBUTE_TYPES =
    "SELECT id, attr_type, default_flags FROM attribute WHERE attr_type in (0, 1, 2, 3)";
// GLOB is case-sensitive: only setting ids starting with lowercase mux_ are read.
const char* const SQL_SYS_SETTINGS =
    "SELECT attr_type, attr_id, attr_value FROM sys_config_attribute sca, attribute a WHERE a.id = "
    "sca.attr_id AND "
    "sca.attr_id GLOB 'mux_*'";
// Split in two so that the attribute name can be spliced between the parts in double quotes. The
// subquery picks the nodes whose direction matches, and the outer query returns all their
// attributes, sorted by node id so that consecutive rows can be grouped.
const char* const SQL_STREAM_CONFIG_A =
    "SELECT sc.id, attr_id, attr_type, attr_value FROM stream_config sc, stream_config_attribute sca, "
    "attribute a "
    "WHERE sc.id = sca.node_id AND a.id = sca.attr_id AND sc.node_type = ? AND sc.id IN (SELECT node_id FROM "
    "stream_config_attribute WHERE attr_id=";
const char* const SQL_STREAM_CONFIG_B = " AND attr_value = ?) ORDER BY sc.id";
// Only enabled rows. readRemuxConfig groups consecutive rows by rc.id, so it relies on one row's
// attributes arriving together under this ordering.
const char* const SQL_REMUX_CONFIG =
    "SELECT rc.id, rc.src_id, rc.src_service_name, rc.dst_id, rc.priority, attr_id, attr_type, attr_value "
    "FROM "
    "remux_config rc, remux_config_attribute rca, attribute a WHERE rc.enabled = 1 AND rc.id = rca.node_id "
    "AND a.id "
    "= rca.attr_id ORDER BY rc.dst_id ASC, rc.priority ASC";
const char* const SQL_ATTRIBUTE =
    "SELECT attr_type, attr_value FROM stream_config_attribute sca, attribute a WHERE a.id = sca.attr_id AND "
    "sca.node_id = ? AND sca.attr_id = ?";
// Gives at most one row per stream_config_attribute id: its uncommitted change with the latest
// timestamp.
const char* const SQL_ATTRIBUTE_CHANGES =
    "SELECT t1.id, t1.stream_config_attribute_id, t1.committed, t2.node_id, t2.attr_id FROM "
    "stream_config_attribute_change t1, stream_config_attribute t2 WHERE t1.stream_config_attribute_id = "
    "t2.id AND "
    "t2.node_id = ? AND t2.attr_id = ? AND t1.ROWID IN (SELECT t3.ROWID FROM stream_config_attribute_change "
    "t3 "
    "WHERE t1.stream_config_attribute_id = t3.stream_config_attribute_id AND t3.committed = 0 ORDER BY "
    "timestamp "
    "DESC LIMIT 1)";
// Marks every uncommitted change of the attribute row committed, not only the newest.
const char* const SQL_COMMIT_CHANGE =
    "UPDATE stream_config_attribute_change SET committed = 1 WHERE committed = 0 AND "
    "stream_config_attribute_id = ?";
const char* const SQL_ALARMS =
    "SELECT id, attr_id, lvl FROM alarm_config WHERE enabled = 1 AND lvl > 1 AND attr_id == 'bitrate'";
const char* const SQL_STREAM_STATUS =
    "SELECT ss.id, ss.parent_id, ss.node_type, ss.config_id FROM stream_status ss WHERE (ss.node_type = 0 OR "
    "ss.node_type = 1 OR ss.node_type = 2)";
const char* const SQL_INSERT_NODE =
    "INSERT INTO stream_status (parent_id, node_type, config_id) VALUES (?, ?, ?)";
const char* const SQL_UPDATE_ATTRIBUTE =
    "UPDATE stream_status_attribute SET attr_value=?                      WHERE attr_id=? AND node_id=?";
const char* const SQL_INSERT_ATTRIBUTE =
    "INSERT INTO stream_status_attribute (node_id, attr_id, attr_value, flags)                      VALUES "
    "(?, ?, ?, "
    "?)";
const char* const SQL_DELETE_NODE = "DELETE FROM stream_status WHERE id = ?";
// Removes node types 0 to 3, one type more than SQL_STREAM_STATUS reads back.
const char* const SQL_DELETE_ALL_NODES =
    "DELETE FROM stream_status WHERE (node_type = 0 OR node_type = 1 OR node_type = 2 OR node_type = 3)";
const char* const SQL_TREE_CHANGED = "UPDATE tree_status_changed SET changed = 1";
// %s is replaced by one placeholder per alarm definition.
const char* const SQL_ALARM_COUNT =
    "SELECT count(*) FROM stream_status_attribute t1, stream_status_attribute_alarm t2 WHERE t2.src_id = "
    "t1.id and "
    "t1.node_id = ? AND t2.config_id IN (%s)";

// Integer attributes are stored as text. A text that is not a number keeps what strtol makes of
// it, limited to the range of an int as on the 32-bit board, and is reported.
int toInteger(const std::string& text, const std::string& where) {
    // Cleared first so that ERANGE can only come from this strtol call.
    errno = 0;
    char* end = nullptr;
    // Base 0 accepts decimal, "0x" hexadecimal and leading-zero octal: "0x10" reads as 16, "010"
    // as 8.
    const long parsed = std::strtol(text.c_str(), &end, 0);
    const bool out_of_range = errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX;
    const int value = parsed < INT_MIN ? INT_MIN : parsed > INT_MAX ? INT_MAX : static_cast<int>(parsed);
    // Trailing garbage, no digits or overflow only warn: "12abc" returns 12 and "99999999999"
    // returns INT_MAX.
    if (end == text.c_str() || *end != '\0' || out_of_range) {
        LOG(WARNING) << where << ": \"" << text << "\" is not an integer, read as " << value;
    }
    return value;
}

// The value of an attribute row in the kind its type gives, or an empty value when the row holds
// NULL: such an attribute counts as absent, so that defaults and the checks for required
// attributes apply to it.
AttributeValue columnValue(const Statement& stmt, int column, bool integer, const std::string& where) {
    // Callers skip an empty value or throw ObjectNotFoundException for it.
    if (stmt.isNull(column)) {
        LOG(WARNING) << where << " has no value, ignored";
        return AttributeValue();
    }
    const std::string text = stmt.columnText(column);
    if (integer) {
        return AttributeValue(toInteger(text, where));
    }
    return AttributeValue(text);
}

std::string nodeAttribute(int node_id, const std::string& name) {
    return utils::string_format("node %d attribute %s", node_id, name.c_str());
}

// Closes the descriptor on every path out of the call that opened it.
class FileDescriptor {
  public:
    // A negative descriptor is accepted and never closed, so a failed open() can be wrapped too.
    explicit FileDescriptor(int fd_) : fd(fd_) {}
    ~FileDescriptor() {
        if (fd >= 0) {
            close(fd);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

  private:
    int fd;
};

// Statements kept prepared are reset and unbound whenever a use of them ends.
class ResetOnExit {
  public:
    explicit ResetOnExit(Statement& stmt_) : stmt(stmt_) {}
    // Runs on scope exit, also when a step throws, so a statement kept in a member always starts
    // its next use fresh.
    ~ResetOnExit() { stmt.reset(); }
    ResetOnExit(const ResetOnExit&) = delete;
    ResetOnExit& operator=(const ResetOnExit&) = delete;

  private:
    Statement& stmt;
};

}  // namespace

SqlitePersister::SqlitePersister(const std::string& cfg_path_, const std::string& status_path_,
                                 const std::string& lock_path_)
    : tree_attributes{NODE_NAME,    SERVICE_NAME,  PID,    ES_TYPE,   SERVICE_ID,
                      SERVICE_TYPE, SRC_CONFIG_ID, ACTIVE, SRC_ERROR, TR101290_ERROR},
      cfg_path(cfg_path_),
      status_path(status_path_),
      lock_path(lock_path_) {}

int SqlitePersister::init() {
    // sqlite3_config only works before SQLite is initialized. A failure here is logged and init
    // goes on.
    const int rc = sqlite3_config(SQLITE_CONFIG_SINGLETHREAD);
    if (rc != SQLITE_OK) {
        LOG(ERROR) << " SQLITE_CONFIG_SINGLETHREAD: " << rc;
    }
    // Connection and both statements are built before anything is replaced, so a throw leaves the
    // previous state untouched. The old statements are released before the old connection, which
    // refuses to close while statements are open.
    auto db = std::make_unique<Db>(status_path, false);
    auto update = std::make_unique<Statement>(db->handle(), SQL_UPDATE_ATTRIBUTE);
    auto insert = std::make_unique<Statement>(db->handle(), SQL_INSERT_ATTRIBUTE);
    insert_stmt.reset();
    update_stmt.reset();
    status_db = std::move(db);
    update_stmt = std::move(update);
    insert_stmt = std::move(insert);
    // May still throw after the new status connection is installed. Errors reach the caller only
    // as exceptions, never as a return value.
    loadAttributeTypes();
    return 0;
}

Db& SqlitePersister::statusDb() {
    if (!status_db) {
        throw DatabaseException("status database not open");
    }
    return *status_db;
}

void SqlitePersister::loadAttributeTypes() {
    Db db(cfg_path, true);
    Statement stmt(db.handle(), SQL_ATTRIBUTE_TYPES);
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) {
        const std::string name = stmt.columnText(0);
        // emplace leaves an entry that is already present, so calling this again does not change
        // names already known.
        attribute_types.emplace(name, stmt.columnInt(1));
        if (!stmt.isNull(2)) {
            default_flags.emplace(name, stmt.columnText(2));
        }
    }
    // Any step result other than SQLITE_ROW ends the loop, and only SQLITE_DONE is a clean end.
    if (rc != SQLITE_DONE) {
        throw DatabaseException(stmt.errmsg());
    }
}

void SqlitePersister::loadSysSettings(AttributeMap& settings) {
    Db db(cfg_path, true);
    Statement stmt(db.handle(), SQL_SYS_SETTINGS);
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) {
        const std::string name = stmt.columnText(1);
        AttributeValue value =
            columnValue(stmt, 2, isIntegerSettingType(stmt.columnInt(0)), "setting " + name);
        if (value.empty()) {
            continue;
        }
        // Overwrites the caller's entry, while a NULL value keeps whatever the map already held
        // for that name.
        settings[name] = std::move(value);
    }
    if (rc != SQLITE_DONE) {
        throw DatabaseException(stmt.errmsg());
    }
}

void SqlitePersister::reloadAlarmDefinitions() {
    // Read completely before anything is replaced: a read that fails must not leave us without
    // definitions, which would make every source look healthy.
    std::vector<AlarmDefinition> loaded;
    readAlarmDefinitions(&loaded);
    alarms = std::move(loaded);
}

void SqlitePersister::readAlarmDefinitions(std::vector<AlarmDefinition>* out) {
    Db db(cfg_path, true);
    Statement stmt(db.handle(), SQL_ALARMS);
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) {
        out->push_back(AlarmDefinition{stmt.columnInt(0), stmt.columnText(1), stmt.columnInt(2)});
    }
    if (rc != SQLITE_DONE) {
        throw DatabaseException(stmt.errmsg());
    }
}

void SqlitePersister::readStreamConfig(std::vector<Node>* out, StreamDirection direction) {
    Db db(cfg_path, true);
    Statement stmt(db.handle(),
                   std::string(SQL_STREAM_CONFIG_A) + "\"" + STREAM_DIRECTION + "\"" + SQL_STREAM_CONFIG_B);
    stmt.bind(1, static_cast<int>(NODE_STREAM));
    // The attribute is stored as text; a text parameter compares equal to it whatever the
    // column's declared type.
    stmt.bind(2, utils::string_format("%d", static_cast<int>(direction)));
    Node node(NODE_STREAM);
    bool have_node = false;
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) {
        const int id = stmt.columnInt(0);
        // A new id closes the node being built. Example: rows with ids 3, 3, 5 give node 3 with
        // two attributes and node 5 with one.
        if (have_node && node.database_id != id) {
            out->push_back(std::move(node));
            have_node = false;
        }
        if (!have_node) {
            node = Node(NODE_STREAM);
            node.database_id = id;
            have_node = true;
        }
        const std::string name = stmt.columnText(1);
        AttributeValue value =
            columnValue(stmt, 3, isIntegerAttributeType(stmt.columnInt(2)), nodeAttribute(id, name));
        if (!value.empty()) {
            // emplace keeps the first value if a node lists the same attribute twice.
            node.attributes.emplace(name, std::move(value));
        }
    }
    if (rc != SQLITE_DONE) {
        throw DatabaseException(stmt.errmsg());
    }
    // The last node is only pushed here. When a step fails, `out` keeps the nodes pushed before
    // the throw.
    if (have_node) {
        out->push_back(std::move(node));
    }
}

void SqlitePersister::readRemuxConfig(std::vector<RemuxRecord>* out) {
    Db db(cfg_path, true);
    Statement stmt(db.handle(), SQL_REMUX_CONFIG);
    RemuxRecord record;
    bool have_record = false;
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) {
        const int id = stmt.columnInt(0);
        if (have_record && record.id != id) {
            out->push_back(std::move(record));
            have_record = false;
        }
        // The remux columns are taken from the first row of each id, and the later rows add only
        // attributes.
        if (!have_record) {
            record = RemuxRecord();
            record.id = id;
            record.src_id = stmt.columnInt(1);
            record.src_name = stmt.columnText(2);
            record.dst_id = stmt.columnInt(3);
            record.priority = stmt.columnInt(4);
            have_record = true;
        }
        const std::string name = stmt.columnText(5);
        AttributeValue value =
            columnValue(stmt, 7, isIntegerAttributeType(stmt.columnInt(6)),
                        utils::string_format("remux row %d attribute %s", id, name.c_str()));
        if (!value.empty()) {
            record.attributes.emplace(name, std::move(value));
        }
    }
    if (rc != SQLITE_DONE) {
        throw DatabaseException(stmt.errmsg());
    }
    if (have_record) {
        out->push_back(std::move(record));
    }
}

AttributeValue SqlitePersister::readAttribute(int node_id, const std::string& name) {
    Db db(cfg_path, true);
    Statement stmt(db.handle(), SQL_ATTRIBUTE);
    stmt.bind(1, node_id);
    stmt.bind(2, name);
    // Only the first row is read. No row and a NULL value both count as not found.
    const int rc = stmt.step();
    if (rc == SQLITE_DONE) {
        throw ObjectNotFoundException();
    }
    if (rc != SQLITE_ROW) {
        throw DatabaseException(stmt.errmsg());
    }
    AttributeValue value =
        columnValue(stmt, 1, isIntegerAttributeType(stmt.columnInt(0)), nodeAttribute(node_id, name));
    if (value.empty()) {
        throw ObjectNotFoundException();
    }
    return value;
}

void SqlitePersister::readAttributeChanges(std::vector<AttributeChangeRecord>& out, int node_id,
                                           const std::string& name) {
    Db db(cfg_path, true);
    Statement stmt(db.handle(), SQL_ATTRIBUTE_CHANGES);
    stmt.bind(1, node_id);
    stmt.bind(2, name);
    int rc;
    // Results are appended to `out`, which is not cleared.
    while ((rc = stmt.step()) == SQLITE_ROW) {
        AttributeChangeRecord rec;
        rec.id = stmt.columnInt(0);
        rec.stream_config_attribute_id = stmt.columnInt(1);
        rec.committed = stmt.columnInt(2);
        rec.node_id = stmt.columnInt(3);
        rec.attr_id = stmt.columnText(4);
        out.push_back(std::move(rec));
    }
    if (rc != SQLITE_DONE) {
        throw DatabaseException(stmt.errmsg());
    }
}

void SqlitePersister::commitAttributeChange(const AttributeChangeRecord& rec) {
    // Held open for the length of the call; no lock is taken on it. We run as root and the file
    // sits in a world-writable directory: a link planted there must not make us create or open a
    // file elsewhere, and a planted FIFO must not block us.
    const int fd = open(lock_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    // Without the lock file the commit still goes ahead.
    if (fd < 0) {
        PLOG(WARNING) << "cannot open lock file \"" << lock_path << "\"";
    }
    FileDescriptor lock_file(fd);

    Db db(cfg_path, false);
    Transaction transaction(db.handle());
    {
        Statement stmt(db.handle(), SQL_COMMIT_CHANGE);
        stmt.bind(1, rec.stream_config_attribute_id);
        if (stmt.step() != SQLITE_DONE) {
            const std::string message = stmt.errmsg();
            LOG(INFO) << message;
            throw DatabaseException(message);
        }
    }
    transaction.commit();
}

void SqlitePersister::readStreamStatus(std::vector<Node>* out) {
    Statement stmt(statusDb().handle(), SQL_STREAM_STATUS);
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) {
        // The columns are passed as node type, row id, configuration id and parent id.
        out->emplace_back(static_cast<NodeType>(stmt.columnInt(2)), stmt.columnInt(0), stmt.columnInt(3),
                          stmt.columnInt(1));
    }
    if (rc != SQLITE_DONE) {
        throw DatabaseException(stmt.errmsg());
    }
}

void SqlitePersister::markTreeChanged(Db& db) {
    // Uses the caller's connection, so the flag is set inside the caller's transaction.
    Statement stmt(db.handle(), SQL_TREE_CHANGED);
    if (stmt.step() != SQLITE_DONE) {
        throw DatabaseException(stmt.errmsg());
    }
}

int SqlitePersister::insertStatusNode(const Node* node) {
    // Streams and interfaces get a NULL parent and their configuration id. Every other node gets
    // its parent's row and a NULL configuration id.
    const bool top = node->node_type == NODE_STREAM || node->node_type == NODE_INTERFACE;
    const std::shared_ptr<Node> parent = node->parent.lock();
    // Services and elementary streams are stored under their parent's row, whatever their
    // configuration id says.
    if ((node->config_id < 0 || !top) && (!parent || parent->database_id < 0)) {
        throw std::logic_error("cannot found out parent db id");
    }
    Db& db = statusDb();
    Transaction transaction(db.handle());
    int id;
    {
        Statement stmt(db.handle(), SQL_INSERT_NODE);
        if (top) {
            stmt.bindNull(1);
            stmt.bind(3, node->config_id);
        } else {
            stmt.bind(1, parent->database_id);
            stmt.bindNull(3);
        }
        stmt.bind(2, static_cast<int>(node->node_type));
        if (stmt.step() != SQLITE_DONE) {
            throw DatabaseException(stmt.errmsg());
        }
        // Read before markTreeChanged runs another statement on the same connection.
        id = static_cast<int>(sqlite3_last_insert_rowid(db.handle()));
    }
    markTreeChanged(db);
    transaction.commit();
    return id;
}

void SqlitePersister::insertOrUpdateStatusNodeAttribute(int node_id, const std::string& name,
                                                        const AttributeValue& value) {
    Db& db = statusDb();
    const std::string text = value.toString();
    {
        ResetOnExit done(*update_stmt);
        update_stmt->reset();
        update_stmt->bind(1, text);
        update_stmt->bind(2, name);
        update_stmt->bind(3, node_id);
        if (update_stmt->step() != SQLITE_DONE) {
            throw DatabaseException(db.errmsg());
        }
        // An UPDATE counts every matched row, even one whose value is unchanged, so the insert
        // runs only when no row exists yet. Neither statement opens a transaction of its own.
        if (sqlite3_changes(db.handle()) > 0) {
            return;
        }
    }
    ResetOnExit done(*insert_stmt);
    insert_stmt->reset();
    insert_stmt->bind(1, node_id);
    insert_stmt->bind(2, name);
    insert_stmt->bind(3, text);
    // Flags come from the configuration catalogue loaded by init. An unknown name gets NULL flags.
    auto flags = default_flags.find(name);
    if (flags != default_flags.end()) {
        insert_stmt->bind(4, flags->second);
    } else {
        LOG(WARNING) << "no default flags for attribute " << name;
        insert_stmt->bindNull(4);
    }
    if (insert_stmt->step() != SQLITE_DONE) {
        throw DatabaseException(db.errmsg());
    }
}

void SqlitePersister::insertNodes(Db& db, const std::vector<Node*>& nodes,
                                  std::unordered_map<const Node*, int>& given) {
    if (nodes.empty()) {
        return;
    }
    Statement stmt(db.handle(), SQL_INSERT_NODE);
    for (const Node* node : nodes) {
        const bool top = node->node_type == NODE_STREAM || node->node_type == NODE_INTERFACE;
        const std::shared_ptr<Node> parent = node->parent.lock();
        int parent_id = -1;
        if (parent) {
            // `given` holds rows inserted earlier in this batch, so nodes must be listed parent
            // first. A child whose parent comes later in the list finds no row and throws.
            auto it = given.find(parent.get());
            parent_id = it != given.end() ? it->second : parent->database_id;
        }
        if ((node->config_id < 0 || !top) && parent_id < 0) {
            throw std::logic_error("cannot found out parent db id");
        }
        stmt.reset();
        if (top) {
            stmt.bindNull(1);
            stmt.bind(3, node->config_id);
        } else {
            stmt.bind(1, parent_id);
            stmt.bindNull(3);
        }
        stmt.bind(2, static_cast<int>(node->node_type));
        if (stmt.step() != SQLITE_DONE) {
            throw DatabaseException(stmt.errmsg());
        }
        // Recorded in `given` only. Nodes get their database_id from the caller after the commit.
        given[node] = static_cast<int>(sqlite3_last_insert_rowid(db.handle()));
    }
}

void SqlitePersister::deleteNodes(Db& db, const std::vector<Node>& rows) {
    if (rows.empty()) {
        return;
    }
    Statement stmt(db.handle(), SQL_DELETE_NODE);
    for (const Node& node : rows) {
        stmt.reset();
        stmt.bind(1, node.database_id);
        if (stmt.step() != SQLITE_DONE) {
            throw DatabaseException(stmt.errmsg());
        }
    }
}

bool SqlitePersister::writeAttributes(const std::vector<Node*>& nodes,
                                      const std::unordered_map<const Node*, int>& given) {
    bool tree_changed = false;
    for (const Node* node : nodes) {
        auto it = given.find(node);
        // A new node's row comes from `given`. A row id of 0 counts as no row.
        const int row = it != given.end() ? it->second : node->database_id;
        // A node without a row yet keeps its values pending until it gets one: written now they
        // would belong to no node.
        if (row <= 0) {
            continue;
        }
        for (const auto& [name, value] : node->attributes) {
            if (value.stored) {
                continue;
            }
            insertOrUpdateStatusNodeAttribute(row, name, value);
            // A write of any tree attribute is enough to report a change.
            if (tree_attributes.count(name) != 0) {
                tree_changed = true;
            }
        }
    }
    return tree_changed;
}

void SqlitePersister::insertOrUpdateStatusNodeAttributes(std::vector<Node*>& nodes) {
    Db& db = statusDb();
    Transaction transaction(db.handle());
    // An empty map means only nodes that already have rows get written.
    if (writeAttributes(nodes, {})) {
        markTreeChanged(db);
    }
    transaction.commit();
    // Flagged only after the commit, so values from a failed pass stay unstored and are written
    // again next time.
    for (Node* node : nodes) {
        if (node->database_id <= 0) {
            continue;
        }
        for (auto& entry : node->attributes) {
            entry.second.stored = true;
        }
    }
}

void SqlitePersister::deleteStatusNodes(const std::vector<Node>& nodes) {
    Db& db = statusDb();
    Transaction transaction(db.handle());
    deleteNodes(db, nodes);
    // An empty list changes nothing and leaves the flag alone.
    if (!nodes.empty()) {
        markTreeChanged(db);
    }
    transaction.commit();
}

void SqlitePersister::writeStatusPass(const std::vector<Node*>& new_nodes, const std::vector<Node>& dead_rows,
                                      std::vector<Node*>& nodes) {
    Db& db = statusDb();
    std::unordered_map<const Node*, int> given;
    given.reserve(new_nodes.size());
    Transaction transaction(db.handle());
    // Inserts come first so that attributes of the new nodes can be written to their fresh rows in
    // the same transaction.
    insertNodes(db, new_nodes, given);
    deleteNodes(db, dead_rows);
    const bool tree_changed = writeAttributes(nodes, given);
    if (tree_changed || !new_nodes.empty() || !dead_rows.empty()) {
        markTreeChanged(db);
    }
    transaction.commit();
    // Assigned only after the commit, so a rolled-back pass leaves no node holding a row id that
    // does not exist. given.at cannot miss here, because insertNodes throws before the commit when
    // any node fails.
    for (Node* node : new_nodes) {
        node->database_id = given.at(node);
    }
    for (Node* node : nodes) {
        if (node->database_id <= 0) {
            continue;
        }
        for (auto& entry : node->attributes) {
            entry.second.stored = true;
        }
    }
}

void SqlitePersister::deleteAllStatusNodes() {
    Db& db = statusDb();
    Transaction transaction(db.handle());
    {
        // Unlike the other deletions, this one does not set the tree-changed flag.
        Statement stmt(db.handle(), SQL_DELETE_ALL_NODES);
        if (stmt.step() != SQLITE_DONE) {
            throw DatabaseException(stmt.errmsg());
        }
    }
    transaction.commit();
}

int SqlitePersister::getAlarmCountForNode(int node_id) {
    if (alarms.empty()) {
        return 0;
    }
    std::string marks;
    // One placeholder per definition, with the node id bound first. Example: three alarms give
    // "?,?,?" bound at 2, 3 and 4. The statement is prepared on every call because the count
    // varies.
    for (size_t i = 0; i < alarms.size(); ++i) {
        marks += i == 0 ? "?" : ",?";
    }
    Statement stmt(statusDb().handle(), utils::string_format(SQL_ALARM_COUNT, marks.c_str()));
    stmt.bind(1, node_id);
    for (size_t i = 0; i < alarms.size(); ++i) {
        stmt.bind(static_cast<int>(i) + 2, alarms[i].id);
    }
    // A count we could not read must not pass for a healthy source: the caller skips its pass.
    if (stmt.step() != SQLITE_ROW) {
        throw DatabaseException(stmt.errmsg());
    }
    return stmt.columnInt(0);
}
