// What one status visit costs the housekeeping thread, and how long it holds the input's
// demultiplexer: an input of N services with four elementary streams each (video, two audio,
// teletext), visited once a second in steady state, and an output with N candidates.
#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include <memory>
#include <unordered_map>

#include "dvb/muxer.h"
#include "dvb/psisi/pat.h"
#include "dvb/psisi/pmt.h"
#include "dvb/psisi/sdt.h"
#include "net/linux_pf_packet/ethlinuxif.h"
#include "orm/attributenames.h"
#include "streams/inputstream.h"
#include "streams/outputstream.h"
#include "streams/streammanager.h"
#include "utils.h"

namespace {

constexpr int STREAMS_PER_SERVICE = 4;

// Tables of N programs: program p has PMT PID 0x1000 + p and elementary PIDs 0x100 + 4p...
void describe(InputMux& mux, int services) {
    auto pat = std::make_unique<PAT>(ST_PAT);
    pat->version_number = pat->payload.version = 0;
    pat->table_id_extension = pat->payload.transport_stream_id = 1;
    for (int p = 1; p <= services; ++p) {
        pat->payload.programs[p] = 0x1000 + p;
    }
    mux.sectionNotify(std::unique_ptr<Section>(std::move(pat)), 0x00);
    auto sdt = std::make_unique<SDT>(ST_SDT);
    sdt->version_number = sdt->payload.version = 0;
    sdt->table_id_extension = sdt->payload.transport_stream_id = 1;
    for (int p = 1; p <= services; ++p) {
        auto pmt = std::make_unique<PMT>(ST_PMT);
        pmt->version_number = pmt->version = 0;
        pmt->table_id_extension = pmt->program_number = p;
        for (int k = 0; k < STREAMS_PER_SERVICE; ++k) {
            const int pid = 0x100 + STREAMS_PER_SERVICE * p + k;
            PmtEsPayload& es = pmt->streams[pid];
            es.pid = pid;
            es.es_class = k == 0 ? ES_VIDEO : k == 3 ? ES_TELETEXT : ES_AUDIO;
            es.stream_type = k == 0 ? 0x02 : k == 3 ? 0x06 : 0x04;
            es.attributes[PMT_STREAM_TYPE] = k == 0 ? "video" : "audio";
            if (k == 1 || k == 2) {
                es.attributes[ISO_639_LANGUAGE_CODE] = k == 1 ? "eng" : "deu";
            }
        }
        pmt->pcr_pid = 0x100 + STREAMS_PER_SERVICE * p;
        mux.sectionNotify(std::unique_ptr<Section>(std::move(pmt)), 0x1000 + p);
        SdtServicePayload& service = sdt->payload.services[p];
        service.version = 0;
        service.attributes[SERVICE_NAME] = utils::string_format("Service %d", p);
        service.attributes[PROVIDER_NAME] = "Provider";
        service.attributes[SERVICE_TYPE] = 1;
    }
    mux.sectionNotify(std::unique_ptr<Section>(std::move(sdt)), 0x11);
}

void quiet() {
    FLAGS_minloglevel = google::GLOG_ERROR;
}

Node config(int id) {
    Node n(NODE_STREAM);
    n.database_id = id;
    return n;
}

// Steady state: every node exists and has a row; each visit rereads every value and counter.
void BM_InputVisit(benchmark::State& state) {
    quiet();
    const int services = static_cast<int>(state.range(0));
    auto engine = std::make_unique<EthLinuxIf>();
    InputStream in(1, config(1), *engine);
    in.init();
    describe(*in.input_mux, services);
    int64_t now = 0;
    in.setClock([&now] { return now += 1000000000; });
    in.beginStatusVisit();
    int row = 1;
    for (const auto& node : in.status_tree.nodes) {
        Stream::assignRow(*node, row++);
    }
    for (auto _ : state) {
        in.beginStatusVisit();
    }
    state.counters["nodes"] = static_cast<double>(in.status_tree.nodes.size());
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.status_tree.nodes.size()));
}
BENCHMARK(BM_InputVisit)->Arg(12)->Arg(64)->Arg(200)->Unit(benchmark::kMicrosecond);

// The first visit of a new input: every node created.
void BM_InputFirstVisit(benchmark::State& state) {
    quiet();
    const int services = static_cast<int>(state.range(0));
    auto engine = std::make_unique<EthLinuxIf>();
    InputStream in(1, config(1), *engine);
    in.init();
    describe(*in.input_mux, services);
    for (auto _ : state) {
        in.status_tree.nodes.clear();
        in.last_sample_ns = std::numeric_limits<int64_t>::min();
        in.beginStatusVisit();
    }
    state.counters["nodes"] = static_cast<double>(in.status_tree.nodes.size());
}
BENCHMARK(BM_InputFirstVisit)->Arg(12)->Arg(64)->Arg(200)->Unit(benchmark::kMicrosecond);

// An output with N candidates from one input, one of them on air.
void BM_OutputVisit(benchmark::State& state) {
    quiet();
    const int services = static_cast<int>(state.range(0));
    auto engine = std::make_unique<EthLinuxIf>();
    Muxer muxer;
    StreamManager manager(*engine, muxer);
    InputStream in(1, config(1), *engine);
    in.init();
    describe(*in.input_mux, services);
    OutputStream out(256, config(2), manager);
    out.init();
    for (int p = 1; p <= services; ++p) {
        const StreamProgram sp{1, p};
        out.output_mux->addProgram(sp);
        out.output_mux->updateProgramAttributes(sp, RemuxProperties{});
        in.input_mux->setOutputMuxForProgram(p, out.output_mux.get());
    }
    out.output_mux->activateProgram(StreamProgram{1, 1}, false);
    // The input's configuration id, as creation records it.
    manager.config_ids[1] = 1;
    out.beginStatusVisit();
    for (auto _ : state) {
        out.beginStatusVisit();
    }
    state.counters["nodes"] = static_cast<double>(out.status_tree.nodes.size());
}
BENCHMARK(BM_OutputVisit)->Arg(12)->Arg(64)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
