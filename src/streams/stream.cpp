/*
 * Manages the status tree that each stream rebuilds on every visit: the visit clears the marks,
 * marks each node it keeps, and endStatusVisit removes the rest. A node's `database_id` is
 * positive while it has a stored row; assignRow and forgetRows reset it and mark every attribute
 * unstored, so the node is written again in full. `status_tree.nodes` lists parents before their
 * children. endStatusVisit depends on that order and moveUnder restores it.
 */
#include "stream.h"

#include <glog/logging.h>

#include <algorithm>
#include <vector>

#include "orm/attributenames.h"
#include "utils.h"

namespace {

constexpr int DEFAULT_SERVICE_TYPE = 22;

// Sets -1 on the node and on its whole subtree, so each of them is stored again as a new row.
void forgetRows(Node& node) {
    Stream::assignRow(node, -1);
    for (const auto& child : node.children) {
        forgetRows(*child);
    }
}

void collectSubtree(const std::shared_ptr<Node>& node, std::vector<std::shared_ptr<Node>>& out) {
    out.push_back(node);
    for (const auto& child : node->children) {
        collectSubtree(child, out);
    }
}

}  // namespace

Stream::Stream(unsigned int sid_, const Node& config_, StreamDirection direction_)
    : sid(sid_), config(config_), direction(direction_) {}

Stream::~Stream() {
    LOG(INFO) << "~Stream()";
}

std::string Stream::toString() const {
    return utils::string_format("SID %u", sid);
}

void Stream::assignRow(Node& node, int database_id) {
    node.database_id = database_id;
    // A new row has none of the values, so every attribute has to be written again.
    for (auto& attribute : node.attributes) {
        attribute.second.stored = false;
    }
}

void Stream::resetMissingRows(const std::unordered_set<int>& existing_rows) {
    for (const auto& node : status_tree.nodes) {
        // A node whose row is gone from the database loses its id together with its subtree.
        if (node->database_id > 0 && existing_rows.count(node->database_id) == 0) {
            forgetRows(*node);
        }
    }
}

Stream::NodeIndex Stream::indexBy(NodeType type, const std::string& name) const {
    NodeIndex index;
    for (const auto& node : status_tree.nodes) {
        if (node->node_type != type) {
            continue;
        }
        auto it = node->attributes.find(name);
        // Only integer values are indexed, and for a duplicate key emplace keeps the node that
        // comes first in the list.
        if (it != node->attributes.end() && it->second.is<int>()) {
            index.emplace(it->second.get<int>(), node);
        }
    }
    return index;
}

std::shared_ptr<Node> Stream::visitStreamNode() {
    std::shared_ptr<Node> node = status_tree.findFirst(NODE_STREAM);
    if (!node) {
        // The tree has one stream node, a root with no parent, tied to the stream's configuration
        // row.
        node = status_tree.append(NODE_STREAM, nullptr);
        node->config_id = config.database_id;
    }
    node->visited = true;
    return node;
}

void Stream::moveUnder(const std::shared_ptr<Node>& node, const std::shared_ptr<Node>& parent) {
    std::shared_ptr<Node> old = node->parent.lock();
    // With the same parent and no row there is nothing to do. With the same parent and a row, the
    // row is still forgotten below.
    if (old == parent && node->database_id <= 0) {
        return;
    }
    if (old != parent) {
        if (old) {
            auto& siblings = old->children;
            siblings.erase(std::remove(siblings.begin(), siblings.end(), node), siblings.end());
        }
        parent->children.push_back(node);
        node->parent = parent;
    }
    // Under a new parent the subtree's old rows no longer fit, so all of it is stored again.
    forgetRows(*node);

    // A parent created after the node would follow it in the tree: the subtree goes to the end.
    auto& nodes = status_tree.nodes;
    const auto at = std::find(nodes.begin(), nodes.end(), node);
    const auto parent_at = std::find(nodes.begin(), nodes.end(), parent);
    // With the node at index 2 and a parent appended at index 5, the node and its descendants are
    // moved to the end, after the parent. A parent that already comes first needs no move.
    if (at < parent_at) {
        std::vector<std::shared_ptr<Node>> subtree;
        collectSubtree(node, subtree);
        nodes.erase(std::remove_if(nodes.begin(), nodes.end(),
                                   [&](const std::shared_ptr<Node>& n) {
                                       return std::find(subtree.begin(), subtree.end(), n) != subtree.end();
                                   }),
                    nodes.end());
        nodes.insert(nodes.end(), subtree.begin(), subtree.end());
    }
}

void Stream::endStatusVisit() {
    auto& nodes = status_tree.nodes;
    // Parents come before their children, so one pass carries a parent's fate down the tree:
    // a node whose parent goes loses its row with it.
    for (const auto& node : nodes) {
        std::shared_ptr<Node> parent = node->parent.lock();
        if (node->visited && parent && !parent->visited) {
            node->visited = false;
        }
    }
    // A node that goes takes all its children with it; a node that stays drops only its unmarked
    // children.
    for (const auto& node : nodes) {
        auto& children = node->children;
        if (node->visited) {
            children.erase(std::remove_if(children.begin(), children.end(),
                                          [](const std::shared_ptr<Node>& child) { return !child->visited; }),
                           children.end());
        } else {
            children.clear();
        }
    }
    // Last of all, the flat list keeps only the marked nodes.
    nodes.erase(std::remove_if(nodes.begin(), nodes.end(),
                               [](const std::shared_ptr<Node>& n) { return !n->visited; }),
                nodes.end());
}

void Stream::put(Node& node, const std::string& name, int value) {
    node.setAttribute(name, AttributeValue(value));
}

void Stream::put(Node& node, const std::string& name, const std::string& value) {
    node.setAttribute(name, AttributeValue(value));
}

void Stream::putServiceDefaults(Node& service, int program) {
    // Defaults never overwrite a value from the tables. For program 7 the name becomes "7".
    if (service.attributes.count(SERVICE_NAME) == 0) {
        put(service, SERVICE_NAME, utils::string_format("%d", program));
    }
    if (service.attributes.count(SERVICE_TYPE) == 0) {
        put(service, SERVICE_TYPE, DEFAULT_SERVICE_TYPE);
    }
}
