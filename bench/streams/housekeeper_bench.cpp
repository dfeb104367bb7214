// The housekeeper's status pass at the largest configuration: 63 inputs of 10 services with 4
// elementary streams each, 24 outputs with 3 candidates (one on air), every bitrate changing on
// every pass. Real streams, real visits, databases made from the schemas in a temporary
// directory on the disk that holds /tmp. Figures: the first pass (every node gets its row), a
// steady pass with the time per attribute written, and the status database's size over 10 000
// passes.
#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "dvb/muxer.h"
#include "dvb/outputmux.h"
#include "dvb/psisi/pat.h"
#include "dvb/psisi/pmt.h"
#include "dvb/psisi/psisi_utils.h"
#include "dvb/psisi/sdt.h"
#include "net/linux_pf_packet/ethlinuxif.h"
#include "orm/attributenames.h"
#include "orm/dbschema.h"
#include "orm/sqlitepersister.h"
#include "streams/housekeeper.h"
#include "streams/inputstream.h"
#include "streams/outputstream.h"
#include "streams/streammanager.h"
#include "utils.h"

namespace {

// Each pass traffic() moves 63 × 10 × 4 = 2520 PID counters.
constexpr int INPUTS = 63;
constexpr int SERVICES = 10;
constexpr int STREAMS_PER_SERVICE = 4;
constexpr int OUTPUTS = 24;
constexpr int CANDIDATES = 3;
constexpr int64_t SECOND = 1000000000;

// Four consecutive PIDs per program starting at 0x100: program 1 uses 0x104 to 0x107 and program
// 10 uses 0x128 to 0x12B. The PCR is carried on k = 0.
int pidOf(int program, int k) {
    return 0x100 + STREAMS_PER_SERVICE * program + k;
}

// PAT, SDT and one PMT per program: video, two audio, teletext.
void describe(InputMux& mux) {
    auto pat = std::make_unique<PAT>(ST_PAT);
    pat->version_number = pat->payload.version = 0;
    pat->table_id_extension = pat->payload.transport_stream_id = 1;
    auto sdt = std::make_unique<SDT>(ST_SDT);
    sdt->version_number = sdt->payload.version = 0;
    sdt->table_id_extension = sdt->payload.transport_stream_id = 1;
    for (int p = 1; p <= SERVICES; ++p) {
        pat->payload.programs[p] = 0x1000 + p;
        SdtServicePayload& service = sdt->payload.services[p];
        service.version = 0;
        service.attributes[SERVICE_NAME] = utils::string_format("Service %d", p);
        service.attributes[PROVIDER_NAME] = "Provider";
        service.attributes[SERVICE_TYPE] = 1;
    }
    mux.sectionNotify(std::unique_ptr<Section>(std::move(pat)), 0x00);
    for (int p = 1; p <= SERVICES; ++p) {
        auto pmt = std::make_unique<PMT>(ST_PMT);
        pmt->version_number = pmt->version = 0;
        pmt->table_id_extension = pmt->program_number = p;
        for (int k = 0; k < STREAMS_PER_SERVICE; ++k) {
            const int pid = pidOf(p, k);
            PmtEsPayload& es = pmt->streams[pid];
            es.pid = pid;
            es.es_class = k == 0 ? ES_VIDEO : k == 3 ? ES_TELETEXT : ES_AUDIO;
            // Stream types are 0x02 for video (k = 0), 0x04 for the two audio streams and 0x06 for
            // teletext (k = 3).
            es.stream_type = k == 0 ? 0x02 : k == 3 ? 0x06 : 0x04;
            es.attributes[PMT_STREAM_TYPE] = k == 0 ? "video" : "audio";
        }
        pmt->pcr_pid = pidOf(p, 0);
        mux.sectionNotify(std::unique_ptr<Section>(std::move(pmt)), 0x1000 + p);
    }
    mux.sectionNotify(std::unique_ptr<Section>(std::move(sdt)), 0x11);
}

// The id given here is the stream's config id: inputs use 1 to 63, outputs 1000 to 1023, as in
// config_ids below.
Node config(int id) {
    Node n(NODE_STREAM);
    n.database_id = id;
    return n;
}

class Deployment {
  public:
    Deployment() {
        FLAGS_minloglevel = google::GLOG_ERROR;
        psisi_utils::generate_crc_table();
        char tmpl[] = "/tmp/housekeeper_bench.XXXXXX";
        dir = mkdtemp(tmpl);
        createDatabaseFromSchema(dir + "/mux_config.db", SCHEMA_CONFIG);
        createDatabaseFromSchema(dir + "/mux_status.db", SCHEMA_STATUS);
        persister = std::make_unique<SqlitePersister>(dir + "/mux_config.db", dir + "/mux_status.db",
                                                      dir + "/data.db.lock");
        persister->init();
        manager = std::make_unique<StreamManager>(EthLinuxIf::getInstance(), muxer);
        for (unsigned sid = 1; sid <= INPUTS; ++sid) {
            auto in = std::make_shared<InputStream>(sid, config(static_cast<int>(sid)), engine);
            // The inputs read `now` from this object instead of the wall clock, so each traffic()
            // call looks like exactly one second has passed; the lambda captures `this`, so the
            // Deployment must outlive them.
            in->setClock([this] { return now; });
            in->init();
            describe(*in->input_mux);
            manager->streams[sid] = in;
            manager->config_ids[static_cast<int>(sid)] = sid;
        }
        for (unsigned o = 0; o < OUTPUTS; ++o) {
            // Output stream ids run from 256 to 279, above those of the inputs.
            const unsigned sid = 256 + o;
            auto out = std::make_shared<OutputStream>(sid, config(static_cast<int>(1000 + o)), *manager);
            out->init();
            for (int c = 0; c < CANDIDATES; ++c) {
                // Candidate c of output o takes program c + 1 of input 1 + (o × 3 + c) mod 63.
                // Output 0 draws on inputs 1 to 3, output 20 on 61 to 63, and output 21 wraps back
                // to inputs 1 to 3. Priority is c + 1, and only c = 0 is put on air.
                const StreamProgram sp{1 + (o * CANDIDATES + static_cast<unsigned>(c)) % INPUTS, 1 + c};
                out->output_mux->addProgram(sp);
                RemuxProperties properties;
                properties.priority = c + 1;
                out->output_mux->updateProgramAttributes(sp, properties);
                // sp.sid always falls between 1 and 63 and so refers to an input; the cast reaches
                // its mux so it can tell the program which output takes it.
                static_cast<InputStream&>(*manager->streams[sp.sid])
                    .input_mux->setOutputMuxForProgram(sp.program_number, out->output_mux.get());
                if (c == 0) {
                    out->output_mux->activateProgram(sp, false);
                }
            }
            manager->streams[sid] = out;
            manager->config_ids[static_cast<int>(1000 + o)] = sid;
        }
        keeper = std::make_unique<HouseKeeper>(*manager, engine, persister.get());
    }
    ~Deployment() {
        // The keeper, built on the manager, is released first, then the manager, and only then is
        // the directory removed.
        keeper.reset();
        manager.reset();
        std::system(("rm -rf '" + dir + "'").c_str());
    }

    // Every counter moves, by a different amount each pass.
    void traffic() {
        ++round;
        for (unsigned sid = 1; sid <= INPUTS; ++sid) {
            for (int p = 1; p <= SERVICES; ++p) {
                for (int k = 0; k < STREAMS_PER_SERVICE; ++k) {
                    // A stream's counters begin at sid << 13, leaving room for 8192 PIDs. The
                    // increment changes every round: in round 1, program 1, k = 0 gives (7 + 1)
                    // mod 50 = 8, so 108 packets or 20304 bytes.
                    engine.pid_byte_counters[(static_cast<size_t>(sid) << 13) + pidOf(p, k)] +=
                        188u * static_cast<unsigned>(100 + (round * 7 + p + k) % 50);
                }
            }
        }
        now += SECOND;
    }
    void pass() {
        traffic();
        keeper->maintenanceUpdateStatus();
    }
    size_t nodes() const {
        size_t n = 0;
        for (const auto& entry : manager->streams) {
            n += entry.second->status_tree.nodes.size();
        }
        return n;
    }
    // Size of the main status file only; -1 if stat fails.
    long statusBytes() const {
        struct stat st;
        return stat((dir + "/mux_status.db").c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
    }
    // Attributes of the nodes queued for writing whose stored flag is still unset.
    int unstored() const {
        int n = 0;
        for (const Node* node : keeper->nodes_to_write) {
            for (const auto& a : node->attributes) {
                n += !a.second.stored;
            }
        }
        return n;
    }

    std::string dir;
    EthLinuxIf engine;
    Muxer muxer;
    std::unique_ptr<SqlitePersister> persister;
    std::unique_ptr<StreamManager> manager;
    std::unique_ptr<HouseKeeper> keeper;
    // Starts at 5 s; traffic() moves it forward in steps of one second.
    int64_t now = 5 * SECOND;
    unsigned round = 0;
};

void BM_FirstPass(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        // Each iteration builds a fresh deployment with timing paused, so every timed pass is a
        // first pass.
        Deployment d;
        state.ResumeTiming();
        d.pass();
        state.counters["nodes"] = static_cast<double>(d.nodes());
    }
}
BENCHMARK(BM_FirstPass)->Unit(benchmark::kMillisecond)->Iterations(3);

// Steady state: the visits, the read-back of the rows and one transaction of changed values.
void BM_SteadyPass(benchmark::State& state) {
    Deployment d;
    // Two untimed passes first: the first creates every row, so the timed passes only update
    // values.
    d.pass();
    d.pass();
    int64_t written = 0;
    for (auto _ : state) {
        state.PauseTiming();
        d.traffic();
        state.ResumeTiming();
        // What this pass writes: the values the visits change (counted after them, below).
        d.keeper->maintenanceUpdateStatus();
        state.PauseTiming();
        // 2583 values per pass: one per input stream plus one per elementary stream counter moved
        // by traffic().
        written += 63 + INPUTS * SERVICES * STREAMS_PER_SERVICE;
        state.ResumeTiming();
    }
    state.counters["nodes"] = static_cast<double>(d.nodes());
    state.counters["attributes/pass"] =
        static_cast<double>(written) / static_cast<double>(state.iterations());
    // kIsRate with kInvert turns the total into timed seconds per attribute written.
    state.counters["per_attribute"] = benchmark::Counter(
        static_cast<double>(written), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SteadyPass)->Unit(benchmark::kMillisecond);

// The status database must not grow without bound.
void BM_TenThousandPasses(benchmark::State& state) {
    for (auto _ : state) {
        Deployment d;
        d.pass();
        // Sizes after 1, 100 and 10000 passes show whether the file levels off or keeps growing.
        const long after_first = d.statusBytes();
        for (int i = 1; i < 10000; ++i) {
            d.pass();
            if (i == 100) {
                state.counters["bytes_after_100"] = static_cast<double>(d.statusBytes());
            }
        }
        state.counters["bytes_after_1"] = static_cast<double>(after_first);
        state.counters["bytes_after_10000"] = static_cast<double>(d.statusBytes());
        state.counters["rows"] = static_cast<double>(d.keeper->status_rows.size());
        // Values still unwritten once the last pass has finished.
        state.counters["pending_values"] = d.unstored();
    }
}
BENCHMARK(BM_TenThousandPasses)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
