#pragma once

#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "alarmdefinition.h"
#include "attributechangerecord.h"
#include "attributevalue.h"
#include "attributevaluetype.h"
#include "databaseexception.h"
#include "db.h"
#include "node.h"
#include "objectnotfoundexception.h"
#include "remuxrecord.h"
#include "statement.h"
#include "streamdirection.h"

// Every contact with the two databases. The configuration database belongs to the management
// application: each reader opens it read-only for the duration of the call. The status database is
// ours to write: one connection, opened by init(), with the attribute UPDATE and INSERT kept
// prepared. Writes are immediate transactions under the connections' busy timeout, which is how we
// coordinate with the management application. Failures throw DatabaseException; used by the
// housekeeping thread only.
class SqlitePersister {
  public:
    // Stores the paths; opens nothing. The lock file is touched while an attribute change is
    // committed.
    SqlitePersister(const std::string& cfg_path, const std::string& status_path,
                    const std::string& lock_path = "/tmp/data.db.lock");

    // Opens the status database and loads the attribute catalogue; returns 0.
    int init();

    void loadAttributeTypes();
    // Sets the "mux_*" settings in `settings`, integers for integer kinds, texts otherwise.
    void loadSysSettings(AttributeMap& settings);
    void reloadAlarmDefinitions();
    // The enabled alarm definitions as reloadAlarmDefinitions reads them, into `out` only, so
    // that a caller can read everything it needs before it replaces anything.
    void readAlarmDefinitions(std::vector<AlarmDefinition>* out);
    void setAlarmDefinitions(std::vector<AlarmDefinition> definitions) { alarms = std::move(definitions); }

    // Configuration nodes of the streams of one direction, by configuration id.
    void readStreamConfig(std::vector<Node>* out, StreamDirection direction);
    // Enabled remux rows with their attributes, by destination and then priority.
    void readRemuxConfig(std::vector<RemuxRecord>* out);
    // Throws ObjectNotFoundException when the node has no such attribute.
    AttributeValue readAttribute(int node_id, const std::string& name);
    // The latest pending change of one configuration attribute, if there is one.
    void readAttributeChanges(std::vector<AttributeChangeRecord>& out, int node_id, const std::string& name);
    // Marks every pending change of the record's attribute as applied.
    void commitAttributeChange(const AttributeChangeRecord& rec);

    void readStreamStatus(std::vector<Node>* out);
    // Returns the new row id. A node without a configuration id needs a parent that has a row.
    int insertStatusNode(const Node* node);
    // One whole status pass in one transaction, so that a reader never sees half of it: rows for
    // `new_nodes` (parents before their children; a node whose parent comes earlier in the list
    // is stored under the parent's new row), `dead_rows` deleted, and every value not yet stored
    // of `nodes` written (nodes without a row are left pending). Once committed, the new nodes
    // have their row ids and every value of `nodes` that has a row is stored; when it throws,
    // nothing has changed.
    void writeStatusPass(const std::vector<Node*>& new_nodes, const std::vector<Node>& dead_rows,
                         std::vector<Node*>& nodes);
    void insertOrUpdateStatusNodeAttribute(int node_id, const std::string& name, const AttributeValue& value);
    // Writes every attribute not yet stored, in one transaction, and marks them stored once it
    // has committed.
    void insertOrUpdateStatusNodeAttributes(std::vector<Node*>& nodes);
    void deleteStatusNodes(const std::vector<Node>& nodes);
    void deleteAllStatusNodes();
    // Alarm rows of the node's attributes under the enabled alarm definitions.
    int getAlarmCountForNode(int node_id);

    const std::unordered_map<std::string, AttributeValueType>& attributeTypes() const {
        return attribute_types;
    }
    const std::unordered_map<std::string, std::string>& defaultFlags() const { return default_flags; }
    const std::vector<AlarmDefinition>& alarmDefinitions() const { return alarms; }
    const std::string& configPath() const { return cfg_path; }

  private:
    Db& statusDb();
    // The parts of the writes above, inside a transaction that the caller holds. `given` maps
    // nodes that got a row in this transaction to it; true when the tree changed.
    void insertNodes(Db& db, const std::vector<Node*>& nodes, std::unordered_map<const Node*, int>& given);
    void deleteNodes(Db& db, const std::vector<Node>& rows);
    bool writeAttributes(const std::vector<Node*>& nodes, const std::unordered_map<const Node*, int>& given);
    void markTreeChanged(Db& db);

    std::set<std::string> tree_attributes;
    std::unordered_map<std::string, AttributeValueType> attribute_types;
    std::unordered_map<std::string, std::string> default_flags;
    std::vector<AlarmDefinition> alarms;
    std::string cfg_path;
    std::string status_path;
    std::unique_ptr<Db> status_db;
    std::unique_ptr<Statement> insert_stmt;
    std::unique_ptr<Statement> update_stmt;
    std::string lock_path;
};
