#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "orm/node.h"
#include "orm/nodetree.h"
#include "orm/streamdirection.h"

// One configured transport stream, input or output: its SID, the configuration it was created
// from and the status tree that mirrors what it carries. Only the housekeeping thread touches
// a stream's tree.
class Stream {
  public:
    Stream(unsigned int sid, const Node& config, StreamDirection direction);
    virtual ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Brings the status tree up to date; ends with endStatusVisit().
    virtual void beginStatusVisit() = 0;
    // Drops every node that the visit did not see, together with whatever hangs below it, from
    // the tree and from its parent's children.
    virtual void endStatusVisit();
    virtual std::string toString() const;
    virtual int init() = 0;

    // Status rows can disappear under the tree (deleted by the management side, or with a
    // parent row): every node whose row is not among `existing_rows`, and everything below
    // it, is made new again so that the next pass inserts it and writes all its values.
    void resetMissingRows(const std::unordered_set<int>& existing_rows);
    // The node got the row `database_id`: none of its values is in that row yet.
    static void assignRow(Node& node, int database_id);

    NodeTree status_tree;
    const unsigned int sid;
    // Copy of the configuration node; its database_id is the stream's configuration id.
    const Node config;
    // Mark of the housekeeping pass: set for streams whose configuration is still there.
    bool visited = false;
    const StreamDirection direction;

  protected:
    using NodeIndex = std::unordered_map<int, std::shared_ptr<Node>>;

    // The first node of the kind per integer value of attribute `name`: what findFirst would
    // give, for a whole visit at the cost of one walk over the tree.
    NodeIndex indexBy(NodeType type, const std::string& name) const;
    // The stream node of the tree, created on the first visit; marked visited.
    std::shared_ptr<Node> visitStreamNode();
    // Hangs `node` (with its subtree) under `parent` in both children lists, keeping parents
    // before their children in the tree, and takes its rows away: the pass inserts them again
    // under the new parent.
    void moveUnder(const std::shared_ptr<Node>& node, const std::shared_ptr<Node>& parent);
    // Writes a value of the visit. The visit alone writes its tree, so a value of the other
    // kind under that name is replaced, not refused.
    static void put(Node& node, const std::string& name, int value);
    static void put(Node& node, const std::string& name, const std::string& value);
    // The program number as "service_name" and 22 as "service_type" where the source gave none.
    static void putServiceDefaults(Node& service, int program);
};
