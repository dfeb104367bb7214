/*
 * Writes an output stream's status into its status tree: holding the multiplexer's lock for the
 * whole pass, it marks the stream node, writes how packets travel, adds constant-bitrate figures
 * from the engine's transmit ring and the manager's delay, then keeps one service node per output
 * program that has a candidate. Nodes left unmarked are dropped by endStatusVisit, so the pass
 * must mark every node it keeps. The constructor creates the multiplexer and init starts it.
 */
#include "outputstream.h"

#include <glog/logging.h>

#include <stdexcept>
#include <unordered_map>

#include "orm/attributenames.h"
#include "net/linux_pf_packet/ethlinuxif.h"
#include "streammanager.h"
#include "utils.h"

OutputStream::OutputStream(unsigned int sid_, const Node& config_, const StreamManager& manager_)
    : Stream(sid_, config_, STREAM_OUTPUT),
      output_mux(std::make_unique<OutputMux>(sid_)),
      manager(manager_) {}

OutputStream::~OutputStream() {
    // Members go in reverse order of declaration, so the multiplexer would otherwise be destroyed
    // last among them; the reset makes it go first.
    output_mux.reset();
}

std::string OutputStream::toString() const {
    return utils::string_format("OUT SID %u", sid);
}

int OutputStream::init() {
    return output_mux->init();
}

void OutputStream::beginStatusVisit() {
    OutputMux& mux = *output_mux;
    // The programs, the candidate map, the active program and the remux properties are all read
    // under this one lock, so they agree with one another.
    std::lock_guard<std::recursive_mutex> guard(mux.lock);
    status_tree.resetVisited();
    const std::shared_ptr<Node> stream_node = visitStreamNode();
    put(*stream_node, ENCAPSULATION, encapsulation == ENCAP_RTP ? "rtp" : "udp");
    put(*stream_node, TS_PER_DATAGRAM, static_cast<int>(ts_per_datagram));
    if (bitrate != 0) {
        // The ring is found by the SID's offset from the first output SID, and it is read only
        // when a constant bitrate is set.
        const TxRing& ring = manager.getEngine().getTxRing(sid - EthLinuxIf::FIRST_OUTPUT_SID);
        put(*stream_node, OUTPUT_BITRATE, bitrate);
        put(*stream_node, OUTPUT_BITRATE_EXCEEDED, ring.isBitrateExceeded() ? 1 : 0);
        // 64-bit figures go as decimal text, as the database keeps them.
        put(*stream_node, OUTPUT_PEAK_BITRATE, std::to_string(ring.getPeakBitrate()));
        put(*stream_node, OUTPUT_BITRATE_DROPPED, std::to_string(ring.getBitrateDrops()));
    }
    // Grows with each underrun; comes back down only by delay recovery or a reset.
    const long long delay_us = manager.outputDelayUs(sid);
    // A delay of 0 writes nothing, so an earlier value is kept.
    if (delay_us > 0) {
        put(*stream_node, TX_DELAY_US, static_cast<int>(delay_us));
    }

    // output program number -> the candidate that has it
    std::unordered_map<int, StreamProgram> candidates;
    for (const auto& [sp, program] : mux.input_to_output) {
        // emplace keeps the first candidate met for a program number; should two inputs map to
        // program 5, the first one iterated is the one reported.
        candidates.emplace(program, sp);
    }

    NodeIndex services = indexBy(NODE_SERVICE, SERVICE_ID);
    for (const auto& [program, record] : mux.programs) {
        const auto candidate = candidates.find(program);
        if (candidate == candidates.end()) {
            // Programs without a candidate get no node; an existing node stays unmarked and is
            // removed at the end of the visit.
            continue;
        }
        const StreamProgram& sp = candidate->second;
        std::shared_ptr<Node>& service = services[program];
        if (!service) {
            service = status_tree.append(NODE_SERVICE, stream_node);
            put(*service, SERVICE_ID, program);
            // The source program number is written only when the node is created.
            put(*service, SRC_SERVICE_ID, sp.program_number);
        }
        // Candidates of an input leave the outputs before the input goes; should one be left
        // behind, its source is unknown rather than the end of the pass.
        try {
            put(*service, SRC_CONFIG_ID, manager.sidToDbId(sp.sid));
        } catch (const std::out_of_range&) {
            LOG_EVERY_N(WARNING, 100) << this->toString() << ": " << sp << " has no source stream";
        }
        put(*service, ACTIVE, program == mux.active ? 1 : 0);
        // While the multiplexer is not stable the count is not rewritten, so the node keeps its
        // last value.
        if (mux.stable()) {
            put(*service, UNMATCHED_COMPONENTS, mux.unmatchedComponents(program));
        }
        const auto properties = mux.remux_properties.find(sp);
        if (properties != mux.remux_properties.end()) {
            put(*service, SRC_ERROR, properties->second.error ? 1 : 0);
            // Without an error the reason is written empty, which clears a reason left from an
            // earlier pass.
            put(*service, SRC_ERROR_REASON, properties->second.error ? properties->second.error_reason : "");
        }
        service->visited = true;
        if (record.service_version >= 0) {
            for (const auto& [name, value] : record.service_attributes) {
                service->setAttribute(name, value);
            }
        }
        // A name or type from the service's tables is already in place, so only missing ones are
        // filled.
        putServiceDefaults(*service, program);
    }

    endStatusVisit();
    VLOG(2) << "\n" << stream_node->toFancyString(0);
}
