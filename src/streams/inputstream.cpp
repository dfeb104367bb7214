#include "inputstream.h"

#include <glog/logging.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <unordered_map>
#include <vector>

#include "net/linux_pf_packet/ethlinuxif.h"
#include "orm/attributenames.h"
#include "utils.h"

namespace {

int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Every section of the NIT is there, all of one version.
bool nitComplete(const std::vector<NitPayload>& nits) {
    if (nits.empty()) {
        return false;
    }
    for (const NitPayload& nit : nits) {
        if (nit.version < 0 || nit.version != nits[0].version) {
            return false;
        }
    }
    return true;
}

}  // namespace

InputStream::InputStream(unsigned int sid_, const Node& config_, EthLinuxIf& engine_)
    : Stream(sid_, config_, STREAM_INPUT),
      input_mux(std::make_unique<InputMux>(sid_)),
      engine(engine_),
      clock(&steadyNow),
      frame_reader([this] {
          FrameReport report;
          if (engine.hasDissectInfo(sid)) {
              report.ts_per_datagram = engine.getDissectInfo(sid).packet_count;
          }
          report.stats = engine.getInputFrameStats(sid);
          report.seamless = engine.getSeamlessStats(sid);
          return report;
      }) {}

InputStream::~InputStream() {
    input_mux.reset();
}

std::string InputStream::toString() const {
    return utils::string_format("IN SID %u", sid);
}

std::ostream& operator<<(std::ostream& os, const InputStream& stream) {
    return os << stream.toString();
}

std::ostream& operator<<(std::ostream& os, const InputStream* stream) {
    return os << stream->toString();
}

int InputStream::init() {
    input_mux->restart();
    return 0;
}

void InputStream::setClock(Clock clock_) {
    clock = std::move(clock_);
}

void InputStream::setFrameReader(FrameReader reader) {
    frame_reader = std::move(reader);
}

void InputStream::putFrameReport(Node& stream_node) {
    const FrameReport report = frame_reader();
    const InputFrameStats& stats = report.stats;
    put(stream_node, TS_PER_DATAGRAM, static_cast<int>(report.ts_per_datagram));
    put(stream_node, ENCAPSULATION, report.ts_per_datagram == 0 ? "" : stats.rtp ? "rtp" : "udp");
    // Counts are 64-bit and the database holds integers as decimal text: written as text, so
    // that a long-refused input does not wrap an int.
    const auto count = [&stream_node](const std::string& name, uint64_t value) {
        put(stream_node, name, std::to_string(value));
    };
    count(RTP_LOST, stats.rtp_lost);
    count(RTP_REORDERED, stats.rtp_reordered);
    count(RTP_DUPLICATED, stats.rtp_duplicated);
    count(REFUSED_DATAGRAMS, stats.refusedTotal());
    const SeamlessLegStats& leg = report.seamless;
    put(stream_node, SEAMLESS_LEG, leg.paired ? (leg.main ? 1 : 2) : 0);
    if (leg.paired) {
        count(LEG_RECEIVED, leg.received);
        count(LEG_LOST, leg.lost);
        count(LEG_LATE, leg.late);
        count(SEAMLESS_GIVEN_UP, leg.given_up);
        put(stream_node, LEG_BEHIND_US, leg.measured ? std::to_string(leg.behind_us) : std::string());
    }

    // The reason shows while refusals go on: the latest one when its count grew since the last
    // visit, else (the visit came between the engine's count and its naming of the latest) the
    // one that grew most.
    FrameRefusal reason = REFUSAL_NONE;
    uint64_t most = 0;
    for (unsigned k = REFUSAL_NONE + 1; k < REFUSAL_KINDS; ++k) {
        // Counts that went back were cleared since: all of what they hold is new.
        const uint64_t grown =
            stats.refused[k] >= refused_seen[k] ? stats.refused[k] - refused_seen[k] : stats.refused[k];
        if (grown != 0 && (k == stats.last_refusal || (reason != stats.last_refusal && grown > most))) {
            reason = static_cast<FrameRefusal>(k);
            most = grown;
        }
        refused_seen[k] = stats.refused[k];
    }
    put(stream_node, REFUSAL, frameRefusalText(reason));
}

InputStream::Sample InputStream::startSample() {
    const int64_t now = clock();
    Sample sample;
    if (last_sample_ns == std::numeric_limits<int64_t>::min()) {
        sample.first = true;
        last_sample_ns = now;
        return sample;
    }
    sample.elapsed_us = (now - last_sample_ns) / 1000;
    // Without time gone by there is no rate: the bytes stay for the next sample.
    if (sample.elapsed_us > 0) {
        last_sample_ns = now;
    }
    return sample;
}

int InputStream::bitrate(const Sample& sample, const std::function<uint32_t()>& take) {
    if (sample.first) {
        take();
        return 0;
    }
    if (sample.elapsed_us <= 0) {
        return 0;
    }
    const uint64_t bytes = take();
    const uint64_t bps = bytes * 8 * 1000000 / static_cast<uint64_t>(sample.elapsed_us);
    return bps > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(bps);
}

void InputStream::beginStatusVisit() {
    std::lock_guard<std::recursive_mutex> guard(input_mux->lock);
    status_tree.resetVisited();
    const std::shared_ptr<Node> stream_node = visitStreamNode();
    put(*stream_node, TR101290_ERROR, input_mux->alarm);

    // The network's attributes are taken once, from a complete NIT.
    if (nitComplete(input_mux->nits)) {
        for (const auto& [name, value] : input_mux->nits[0].attributes) {
            stream_node->attributes.emplace(name, value);
        }
    }

    const Sample sample = startSample();
    put(*stream_node, BITRATE, bitrate(sample, [this] { return engine.takeStreamBytes(sid); }));
    putFrameReport(*stream_node);

    // Per elementary PID: its node and the services whose PMT lists it in this visit.
    struct Listing {
        std::shared_ptr<Node> node;
        std::vector<std::shared_ptr<Node>> services;
    };
    std::unordered_map<int, Listing> listings;
    // A PID listed by two programs is one stream: its counter is read once.
    std::unordered_map<int, int> pid_rates;

    NodeIndex services = indexBy(NODE_SERVICE, SERVICE_ID);
    NodeIndex streams = indexBy(NODE_ELEMENTARY_STREAM, PID);
    for (const auto& [program, record] : input_mux->programs) {
        if (record.pmt_version < 0) {
            continue;
        }
        std::shared_ptr<Node>& service = services[program];
        if (!service) {
            service = status_tree.append(NODE_SERVICE, stream_node);
            put(*service, SERVICE_ID, program);
        }
        service->visited = true;
        if (record.service_version >= 0) {
            for (const auto& [name, value] : record.service_attributes) {
                service->setAttribute(name, value);
            }
        }
        putServiceDefaults(*service, program);

        for (const auto& [pid, entry] : record.streams) {
            std::shared_ptr<Node>& es = streams[pid];
            if (!es) {
                es = status_tree.append(NODE_ELEMENTARY_STREAM, service);
                put(*es, PID, pid);
                put(*es, ES_TYPE, static_cast<int>(entry.es_class));
                const std::string text = input_mux->getElementaryStreamTypeDescription(pid);
                if (!text.empty()) {
                    put(*es, NODE_NAME, utils::string_format("%d %s", pid, text.c_str()));
                }
            } else if (service->database_id <= 0) {
                // The service is new (or has no row yet): the stream goes under it.
                moveUnder(es, service);
            }
            es->visited = true;
            for (const auto& [name, value] : entry.attributes) {
                es->setAttribute(name, value);
            }
            auto rate = pid_rates.find(pid);
            if (rate == pid_rates.end()) {
                rate = pid_rates
                           .emplace(pid, bitrate(sample,
                                                 [this, pid = pid] { return engine.takePidBytes(sid, pid); }))
                           .first;
            }
            put(*es, BITRATE, rate->second);
            Listing& listing = listings[pid];
            listing.node = es;
            listing.services.push_back(service);
        }
    }

    // A stream stays under a service that lists it; one whose service no longer does (the PID
    // moved, or that service is going) goes under the last service that listed it.
    for (auto& entry : listings) {
        Listing& listing = entry.second;
        const std::shared_ptr<Node> parent = listing.node->parent.lock();
        if (std::find(listing.services.begin(), listing.services.end(), parent) == listing.services.end()) {
            moveUnder(listing.node, listing.services.back());
        }
    }

    endStatusVisit();
    VLOG(2) << "\n" << stream_node->toFancyString(0);
}
