// Helpers for the status tests: a model of the status database's node rows as the status pass
// keeps them, checks of a tree's shape, and feeding of transport streams to a demultiplexer.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "dvb/inputmux.h"
#include "dvb/psisi/nit.h"
#include "dvb/psisi/pat.h"
#include "dvb/psisi/pmt.h"
#include "dvb/ts_fixture.h"
#include "orm/attributenames.h"
#include "orm/nodetree.h"
#include "streams/stream.h"
#include "tspacket.h"

namespace status_test {

// Decoded tables as the parsers hand them to a demultiplexer.
inline std::unique_ptr<Section> pat(int version, std::unordered_map<int, int> programs) {
    auto p = std::make_unique<PAT>(ST_PAT);
    p->version_number = p->payload.version = version;
    p->table_id_extension = p->payload.transport_stream_id = 0x42;
    p->payload.programs = std::move(programs);
    return p;
}

// A PMT whose streams are (PID, class) pairs; audio streams carry a language.
inline std::unique_ptr<Section> pmt(int program, int version, std::vector<std::pair<int, EsClass>> streams) {
    auto p = std::make_unique<PMT>(ST_PMT);
    p->version_number = p->version = version;
    p->table_id_extension = p->program_number = program;
    p->pcr_pid = streams.empty() ? 0x1FFF : streams.front().first;
    for (const auto& [pid, es_class] : streams) {
        PmtEsPayload& es = p->streams[pid];
        es.pid = pid;
        es.es_class = es_class;
        es.stream_type = es_class == ES_VIDEO ? 0x02 : 0x04;
        es.attributes[PMT_STREAM_TYPE] = es_class == ES_VIDEO ? "video" : "audio";
        if (es_class == ES_AUDIO) {
            es.attributes[ISO_639_LANGUAGE_CODE] = "eng";
        }
    }
    return p;
}

inline std::unique_ptr<Section> nit(int version, const std::string& name, int section = 0, int last = 0) {
    auto n = std::make_unique<NIT>(ST_NIT);
    n->version_number = n->payload.version = version;
    n->table_id_extension = n->payload.network_id = 1;
    n->section_number = section;
    n->last_section_number = last;
    n->payload.attributes = {{NETWORK_NAME, name}};
    return n;
}

// Hands a decoded table to the demultiplexer on the PID it belongs on, as its parser would: a
// PMT on the PID that the current PAT gives its program.
inline void deliver(InputMux& mux, const std::unique_ptr<Section>& table) {
    int pid = 0x00;
    switch (table->getSectionType()) {
        case ST_SDT:
            pid = 0x11;
            break;
        case ST_NIT:
            pid = 0x10;
            break;
        case ST_PMT: {
            std::lock_guard<std::recursive_mutex> guard(mux.lock);
            auto it = mux.programs.find(static_cast<const PMT&>(*table).program_number);
            ASSERT_NE(it, mux.programs.end()) << "PMT of a program that the PAT does not list";
            pid = it->second.pmt_pid;
            break;
        }
        default:
            break;
    }
    mux.sectionNotify(table, pid);
}

// Feeds packets to the demultiplexer as the Muxer's receive thread does; `keep` may leave PIDs out.
template <typename Keep>
void feed(InputMux& mux, const std::vector<ts_fixture::Packet>& packets, Keep keep) {
    alignas(64) unsigned char buffer[TS_BUFFER_SIZE];
    TsPacket p;
    p.sid = mux.sid;
    p.data = buffer;
    for (const ts_fixture::Packet& packet : packets) {
        if (!keep(ts_fixture::pidOf(packet.data()))) {
            continue;
        }
        memcpy(buffer, packet.data(), packet.size());
        mux.input(&p);
    }
}
inline void feed(InputMux& mux, const std::vector<ts_fixture::Packet>& packets) {
    feed(mux, packets, [](int) { return true; });
}

inline std::shared_ptr<Node> service(const Stream& s, int program) {
    return s.status_tree.findFirst(NODE_SERVICE, SERVICE_ID, AttributeValue(program));
}
inline std::shared_ptr<Node> elementary(const Stream& s, int pid) {
    return s.status_tree.findFirst(NODE_ELEMENTARY_STREAM, PID, AttributeValue(pid));
}
inline std::shared_ptr<Node> streamNode(const Stream& s) {
    return s.status_tree.findFirst(NODE_STREAM);
}
// The value under `name`, empty when there is none.
inline AttributeValue value(const std::shared_ptr<Node>& node, const std::string& name) {
    auto it = node->attributes.find(name);
    return it == node->attributes.end() ? AttributeValue() : it->second;
}
inline bool noneStored(const Node& node) {
    return std::none_of(node.attributes.begin(), node.attributes.end(),
                        [](const auto& a) { return a.second.stored; });
}
inline std::set<int> childPids(const std::shared_ptr<Node>& service) {
    std::set<int> pids;
    for (const auto& child : service->children) {
        pids.insert(child->attributes.at(PID).get<int>());
    }
    return pids;
}

// Every node of the tree is reachable from its parent's children and has the right kind of
// parent, which comes before it; every child is in the tree and points back; nothing twice.
inline void expectWellFormed(const NodeTree& tree) {
    std::map<const Node*, size_t> index;
    for (size_t i = 0; i < tree.nodes.size(); ++i) {
        EXPECT_TRUE(index.emplace(tree.nodes[i].get(), i).second) << "node listed twice";
    }
    for (size_t i = 0; i < tree.nodes.size(); ++i) {
        const Node& node = *tree.nodes[i];
        const std::shared_ptr<Node> parent = node.parent.lock();
        if (node.node_type == NODE_STREAM) {
            EXPECT_FALSE(parent) << "stream node with a parent";
        } else {
            ASSERT_TRUE(parent) << node.toBrutalString();
            EXPECT_EQ(parent->node_type, node.node_type == NODE_SERVICE ? NODE_STREAM : NODE_SERVICE);
            ASSERT_EQ(index.count(parent.get()), 1u) << "parent not in the tree: " << node.toBrutalString();
            EXPECT_LT(index[parent.get()], i) << "parent after its child";
            EXPECT_EQ(std::count(parent->children.begin(), parent->children.end(), tree.nodes[i]), 1)
                << "not among its parent's children: " << node.toBrutalString();
        }
        for (const auto& child : node.children) {
            EXPECT_EQ(index.count(child.get()), 1u) << "child not in the tree: " << child->toBrutalString();
            EXPECT_EQ(child->parent.lock().get(), &node);
        }
    }
}

// The status database's node rows as the status pass keeps them: new nodes are inserted parent
// first, rows that no node has are deleted together with their children (the foreign keys),
// and a commit stores every value of a node that has a row.
class StatusRows {
  public:
    // One pass for one stream: the visit, the inserts, the deletes.
    void visit(Stream& s) {
        s.beginStatusVisit();
        bool inserted = true;
        while (inserted) {
            inserted = false;
            for (const auto& node : s.status_tree.nodes) {
                if (node->database_id > 0) {
                    continue;
                }
                const std::shared_ptr<Node> parent = node->parent.lock();
                if ((parent && parent->database_id > 0) || (!parent && node->config_id > 0)) {
                    parent_row_[next_] = parent ? parent->database_id : 0;
                    Stream::assignRow(*node, next_++);
                    inserted = true;
                }
            }
        }
        std::set<int> live;
        for (const auto& node : s.status_tree.nodes) {
            live.insert(node->database_id);
        }
        std::vector<int> dead;
        for (const auto& row : parent_row_) {
            if (live.count(row.first) == 0) {
                dead.push_back(row.first);
            }
        }
        for (int row : dead) {
            erase(row);
        }
    }
    void commit(Stream& s) {
        for (const auto& node : s.status_tree.nodes) {
            if (exists(node->database_id)) {
                for (auto& a : node->attributes) {
                    a.second.stored = true;
                }
            }
        }
    }
    void pass(Stream& s) {
        visit(s);
        commit(s);
    }
    // A row deleted from outside, with its children.
    void erase(int row) {
        if (parent_row_.erase(row) == 0) {
            return;
        }
        std::vector<int> children;
        for (const auto& r : parent_row_) {
            if (r.second == row) {
                children.push_back(r.first);
            }
        }
        for (int child : children) {
            erase(child);
        }
    }
    bool exists(int row) const { return parent_row_.count(row) != 0; }
    std::unordered_set<int> rows() const {
        std::unordered_set<int> all;
        for (const auto& r : parent_row_) {
            all.insert(r.first);
        }
        return all;
    }
    size_t size() const { return parent_row_.size(); }

    // Every node has a row of its own under its parent's row, and no row is left without node.
    void expectInStep(const Stream& s) const {
        std::set<int> ids;
        for (const auto& node : s.status_tree.nodes) {
            ASSERT_TRUE(exists(node->database_id)) << "no row: " << node->toBrutalString();
            EXPECT_TRUE(ids.insert(node->database_id).second);
            const std::shared_ptr<Node> parent = node->parent.lock();
            EXPECT_EQ(parent_row_.at(node->database_id), parent ? parent->database_id : 0)
                << node->toBrutalString();
        }
        EXPECT_EQ(ids.size(), parent_row_.size());
    }

  private:
    std::map<int, int> parent_row_;
    int next_ = 1;
};

}  // namespace status_test
