// Status database costs at the largest configuration: 63 inputs of 8 services with 4 elementary
// streams each, 24 outputs with 4 candidates, the two interfaces. Databases are files made from
// the schemas in a temporary directory, on the disk that holds /tmp.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "orm/attributenames.h"
#include "orm/dbschema.h"
#include "orm/nodetree.h"
#include "orm/sqlitepersister.h"

namespace {

// Each input below makes 41 nodes (its stream, 8 services, 32 elementary streams), each output 5
// (stream and 4 services), and 2 interfaces follow, so a deployment holds 63 × 41 + 24 × 5 + 2 =
// 2705 nodes.
constexpr int INPUTS = 63;
constexpr int SERVICES = 8;
constexpr int STREAMS_PER_SERVICE = 4;
constexpr int OUTPUTS = 24;
constexpr int CANDIDATES = 4;

class Deployment {
  public:
    // `wal`: the status file in write-ahead-log mode instead of the schema's rollback journal, for
    // comparison.
    explicit Deployment(bool wal = false) {
        // mkdtemp fills in the six X characters in place, so the array must be writable; `dir`
        // keeps a copy of the resulting path.
        char tmpl[] = "/tmp/persister_bench.XXXXXX";
        dir = mkdtemp(tmpl);
        createDatabaseFromSchema(dir + "/mux_config.db", SCHEMA_CONFIG);
        createDatabaseFromSchema(dir + "/mux_status.db", SCHEMA_STATUS);
        // The journal mode is switched on a separate connection before the persister opens the
        // file; SQLite keeps WAL mode in the database file, so the persister's own connections
        // find it already set.
        if (wal) {
            Db db(dir + "/mux_status.db", false);
            db.exec("PRAGMA journal_mode = WAL;");
        }
        persister = std::make_unique<SqlitePersister>(dir + "/mux_config.db", dir + "/mux_status.db",
                                                      dir + "/data.db.lock");
        // The persister is initialised before any node row is inserted.
        persister->init();
        for (int i = 0; i < INPUTS; ++i) {
            trees.emplace_back();
            NodeTree& t = trees.back();
            auto stream = t.append(NODE_STREAM, nullptr);
            // Inputs take config ids 1 to 63 and outputs 100 to 123.
            stream->config_id = i + 1;
            stream->setAttribute(TR101290_ERROR, std::string());
            stream->setAttribute(NETWORK_NAME, std::string("Network"));
            // BITRATE is given only to input streams, elementary streams and the interfaces; these
            // are the attributes newBitrates changes, so output nodes stay the same on every
            // steady pass.
            stream->setAttribute(BITRATE, 0);
            for (int s = 0; s < SERVICES; ++s) {
                auto svc = t.append(NODE_SERVICE, stream);
                svc->setAttribute(SERVICE_ID, s + 1);
                svc->setAttribute(SERVICE_NAME, "Service " + std::to_string(s + 1));
                svc->setAttribute(SERVICE_TYPE, 1);
                svc->setAttribute(PROVIDER_NAME, std::string("Provider"));
                for (int e = 0; e < STREAMS_PER_SERVICE; ++e) {
                    auto es = t.append(NODE_ELEMENTARY_STREAM, svc);
                    // Sixteen PIDs per service with at most four used keep the PIDs of one input
                    // distinct: service 0 gets 256 to 259, service 7 gets 368 to 371.
                    const int pid = 256 + s * 16 + e;
                    es->setAttribute(PID, pid);
                    es->setAttribute(ES_TYPE, e == 0 ? 1 : 2);
                    es->setAttribute(NODE_NAME, std::to_string(pid) + " MPEG-2 video");
                    es->setAttribute(PMT_STREAM_TYPE, std::string("MPEG-2 video"));
                    es->setAttribute(BITRATE, 0);
                }
            }
        }
        for (int o = 0; o < OUTPUTS; ++o) {
            trees.emplace_back();
            NodeTree& t = trees.back();
            auto stream = t.append(NODE_STREAM, nullptr);
            stream->config_id = 100 + o;
            for (int c = 0; c < CANDIDATES; ++c) {
                auto svc = t.append(NODE_SERVICE, stream);
                svc->setAttribute(SERVICE_ID, c + 1);
                svc->setAttribute(SRC_SERVICE_ID, c + 1);
                svc->setAttribute(SRC_CONFIG_ID, c + 1);
                // Only the first candidate of each output is marked active.
                svc->setAttribute(ACTIVE, c == 0 ? 1 : 0);
                svc->setAttribute(SRC_ERROR, 0);
                svc->setAttribute(SERVICE_NAME, "Service " + std::to_string(c + 1));
                svc->setAttribute(SERVICE_TYPE, 1);
            }
        }
        for (int i = 0; i < 2; ++i) {
            interfaces[i].node_type = NODE_INTERFACE;
            interfaces[i].config_id = 26 + i;
            interfaces[i].setAttribute(BITRATE, 0);
        }
        // Pointers are collected only after every tree is built; the two interface pointers refer
        // to this object's own array, so a Deployment must stay where it was constructed.
        for (auto& t : trees) {
            for (auto& n : t.nodes) {
                nodes.push_back(n.get());
            }
        }
        nodes.push_back(&interfaces[0]);
        nodes.push_back(&interfaces[1]);
    }
    ~Deployment() {
        persister.reset();
        std::system(("rm -rf '" + dir + "'").c_str());
    }

    // Each node gets its own row and keeps the returned id in `database_id`, which newBitrates and
    // the alarm lookups depend on.
    void insertNodes() {
        for (Node* n : nodes) {
            n->database_id = persister->insertStatusNode(n);
        }
    }
    // What a pass of a steady head-end changes: every bitrate.
    void newBitrates(int value) {
        // Adding the node's id to the pass value makes every bitrate differ from the previous
        // pass: with pass value 3000, node 42 gets 3042, and 4042 on the next pass.
        for (Node* n : nodes) {
            if (n->attributes.count(BITRATE)) {
                n->setAttribute(BITRATE, value + n->database_id);
            }
        }
    }
    // Counts the attributes the first pass has to write: 195 per input (3 + 8 × 4 + 32 × 5), 28
    // per output and 1 per interface, 12959 in total.
    size_t attributeCount() const {
        size_t count = 0;
        for (const Node* n : nodes) {
            count += n->attributes.size();
        }
        return count;
    }

    // Owns the temporary directory; the destructor releases the persister before removing it.
    std::string dir;
    std::unique_ptr<SqlitePersister> persister;
    std::vector<NodeTree> trees;
    Node interfaces[2];
    // Non-owning: every tree node followed by the two interfaces, in the order rows are inserted.
    std::vector<Node*> nodes;
};

// Every status node of a fresh start gets its row, one transaction each. Argument 1: the status
// file in write-ahead-log mode.
void BM_InsertAllNodes(benchmark::State& state) {
    std::unique_ptr<Deployment> d;
    for (auto _ : state) {
        state.PauseTiming();
        // Each previous deployment, together with its directory, is destroyed while timing is
        // paused, so only the inserts are timed.
        d.reset();
        d = std::make_unique<Deployment>(state.range(0) != 0);
        state.ResumeTiming();
        d->insertNodes();
    }
    state.counters["nodes"] = static_cast<double>(d->nodes.size());
}
BENCHMARK(BM_InsertAllNodes)->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(0)->Arg(1);

// The first pass after start: every attribute is new (UPDATE that finds nothing, then INSERT).
void BM_FirstPass(benchmark::State& state) {
    std::unique_ptr<Deployment> d;
    for (auto _ : state) {
        state.PauseTiming();
        d.reset();
        d = std::make_unique<Deployment>();
        d->insertNodes();
        state.ResumeTiming();
        d->persister->insertOrUpdateStatusNodeAttributes(d->nodes);
    }
    state.counters["attributes"] = static_cast<double>(d->attributeCount());
}
BENCHMARK(BM_FirstPass)->Unit(benchmark::kMillisecond)->Iterations(3);

// One function-local deployment is shared by the remaining benchmarks; its nodes and first
// attribute pass are written on the first call only. Later benchmarks therefore find whatever
// state earlier ones left behind, such as changed bitrates and alarm definitions.
Deployment& steady() {
    static Deployment d;
    static bool ready = false;
    if (!ready) {
        d.insertNodes();
        d.persister->insertOrUpdateStatusNodeAttributes(d.nodes);
        ready = true;
    }
    return d;
}

// A pass of a steady head-end: every bitrate changed, nothing else.
void BM_SteadyPass(benchmark::State& state) {
    Deployment& d = steady();
    int pass = 0;
    size_t changed = 0;
    for (auto _ : state) {
        d.newBitrates(++pass * 1000);
        // Reset on every pass, so the counter reports the last pass: 2081 nodes with a BITRATE (33
        // per input plus the two interfaces).
        changed = 0;
        for (const Node* n : d.nodes) {
            changed += n->attributes.count(BITRATE);
        }
        d.persister->insertOrUpdateStatusNodeAttributes(d.nodes);
    }
    state.counters["updates"] = static_cast<double>(changed);
}
BENCHMARK(BM_SteadyPass)->Unit(benchmark::kMillisecond);

// A pass in which nothing changed.
void BM_IdlePass(benchmark::State& state) {
    Deployment& d = steady();
    for (auto _ : state) {
        // steady() or an earlier benchmark has already written every value, so this measures a
        // pass with nothing new to write.
        d.persister->insertOrUpdateStatusNodeAttributes(d.nodes);
    }
}
BENCHMARK(BM_IdlePass)->Unit(benchmark::kMicrosecond);

// The status rows read back at the start of every pass.
void BM_ReadStreamStatus(benchmark::State& state) {
    Deployment& d = steady();
    size_t rows = 0;
    for (auto _ : state) {
        // A fresh vector each time, so `rows` is the size of a single read and not a running
        // total.
        std::vector<Node> out;
        d.persister->readStreamStatus(&out);
        rows = out.size();
    }
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ReadStreamStatus)->Unit(benchmark::kMicrosecond);

// The health of one candidate: its service node and four elementary streams, three definitions.
void BM_ServiceAlarmCount(benchmark::State& state) {
    Deployment& d = steady();
    const std::string cfg = d.dir + "/mux_config.db";
    {
        Db db(cfg, false);
        // INSERT OR REPLACE lets the benchmark run again on the shared config file without
        // duplicating ids 4, 7 and 9. reloadAlarmDefinitions has to follow, so the persister picks
        // up the edit made on this separate connection.
        db.exec(
            "INSERT OR REPLACE INTO alarm_config (id, attr_id, lvl, enabled) VALUES (4, 'bitrate', 2, 1), "
            "(7, 'bitrate', 3, 1), (9, 'bitrate', 2, 1)");
    }
    d.persister->reloadAlarmDefinitions();
    // Nodes are appended parent first, so index 1 is the first service of input 1 and its children
    // are its four elementary streams: five lookups per iteration.
    const auto& svc = d.trees[0].nodes[1];
    for (auto _ : state) {
        int count = d.persister->getAlarmCountForNode(svc->database_id);
        for (const auto& es : svc->children) {
            count += d.persister->getAlarmCountForNode(es->database_id);
        }
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(BM_ServiceAlarmCount)->Unit(benchmark::kMicrosecond);

// An input that goes away: its stream row and, by cascade, 40 nodes and their attributes.
void BM_DeleteInput(benchmark::State& state) {
    Deployment& d = steady();
    for (auto _ : state) {
        state.PauseTiming();
        // The previous iteration deleted input 1, so its rows are inserted again with timing
        // paused. Clearing `stored` makes every attribute count as unwritten again, so the
        // following pass writes it for the new rows.
        NodeTree& t = d.trees[0];
        std::vector<Node*> nodes;
        for (auto& n : t.nodes) {
            n->database_id = d.persister->insertStatusNode(n.get());
            for (auto& entry : n->attributes) {
                entry.second.stored = false;
            }
            nodes.push_back(n.get());
        }
        d.persister->insertOrUpdateStatusNodeAttributes(nodes);
        state.ResumeTiming();
        // Only the deletion is timed; a copy of the stream node is passed, and the cascade removes
        // the other 40 nodes.
        d.persister->deleteStatusNodes({*t.nodes[0]});
    }
}
BENCHMARK(BM_DeleteInput)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

// By default the benchmarks run in the order they were registered, so BM_DeleteInput comes last on
// the shared deployment.
BENCHMARK_MAIN();
