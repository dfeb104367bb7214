// tsinfo's report: what the daemon's demultiplexer makes of a transport stream.
#include "tsreport.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "dvb/inputmux.h"
#include "orm/attributenames.h"
#include "tspacket.h"

namespace {

// Heading label for the table observer; section types other than these four print as "table".
const char* tableName(const Section& s) {
    switch (s.getSectionType()) {
        case ST_PAT:
            return "PAT";
        case ST_PMT:
            return "PMT";
        case ST_SDT:
            return "SDT";
        case ST_NIT:
            return "NIT";
        default:
            return "table";
    }
}

// Yields an empty string when the map lacks the attribute, so the service line still prints with
// blanks.
std::string attributeText(const AttributeMap& attributes, const std::string& name) {
    auto it = attributes.find(name);
    return it == attributes.end() ? std::string() : it->second.toString();
}

void printSummary(InputMux& mux, size_t packets, size_t resyncs, std::FILE* out) {
    // The demultiplexer's lock is held while its PAT and program records are read.
    std::lock_guard<std::recursive_mutex> guard(mux.lock);
    std::fprintf(out, "Summary: %zu packets", packets);
    if (resyncs > 0) {
        std::fprintf(out, ", sync lost %zu times", resyncs);
    }
    // A negative version in the first PAT entry means no PAT was taken over, and the summary stops
    // after this line.
    if (mux.pats.empty() || mux.pats[0].version < 0) {
        std::fprintf(out, ", no PAT found\n");
        return;
    }
    std::fprintf(out, ", transport_stream_id %d, %zu programs\n", mux.pats[0].transport_stream_id,
                 mux.programs.size());
    // Copied into an ordered map so programs print in ascending program number.
    std::map<int, const ProgramInformation*> programs;
    for (const auto& [number, record] : mux.programs) {
        programs[number] = &record;
    }
    for (const auto& [number, r] : programs) {
        std::fprintf(out, "program %d: PMT PID 0x%04x", number, r->pmt_pid);
        // A negative pmt_version marks a program that the PAT lists but whose PMT never arrived.
        if (r->pmt_version < 0) {
            std::fprintf(out, ", no PMT seen\n");
        } else {
            std::fprintf(out, ", PCR PID 0x%04x\n", r->pcr_pid);
        }
        if (r->service_version >= 0) {
            std::fprintf(out, "  service: name \"%s\", provider \"%s\", type %s\n",
                         attributeText(r->service_attributes, SERVICE_NAME).c_str(),
                         attributeText(r->service_attributes, PROVIDER_NAME).c_str(),
                         attributeText(r->service_attributes, SERVICE_TYPE).c_str());
        } else {
            std::fprintf(out, "  service: not in the SDT\n");
        }
        // Streams are ordered by PID the same way before printing.
        std::map<int, const PmtEsPayload*> streams;
        for (const auto& [pid, es] : r->streams) {
            streams[pid] = &es;
        }
        for (const auto& [pid, es] : streams) {
            std::fprintf(out, "  PID 0x%04x: stream_type 0x%02x, %s, %s\n", pid, es->stream_type,
                         esClassName(es->es_class), mux.getElementaryStreamTypeDescription(pid).c_str());
        }
    }
}

}  // namespace

namespace tsreport {

long findSync(const unsigned char* data, size_t size, size_t from) {
    // Tries at most 188 start offsets, and only those with a whole packet behind them; from 0 in
    // 1000 bytes that is offsets 0 to 187.
    for (size_t o = from; o < from + TS_PACKET_SIZE && o + TS_PACKET_SIZE <= size; ++o) {
        bool ok = data[o] == 0x47;
        // The slots 188 and 376 bytes on are checked only where the data reaches them, so the last
        // packet or two of a file can match on fewer sync bytes.
        for (size_t k = 1; k < 3 && ok && o + k * TS_PACKET_SIZE < size; ++k) {
            ok = data[o + k * TS_PACKET_SIZE] == 0x47;
        }
        if (ok) {
            return static_cast<long>(o);
        }
    }
    return -1;
}

bool report(const unsigned char* data, size_t size, bool quiet, std::FILE* out) {
    const long at = findSync(data, size, 0);
    if (at < 0) {
        return false;
    }
    InputMux mux(1);
    if (!quiet) {
        // Prints each table version as the demultiplexer takes it over; out is captured by value.
        mux.setTableObserver([out](const Section& table) {
            std::fprintf(out, "%s version %d, section %d/%d\n%s\n", tableName(table), table.version_number,
                         table.section_number, table.last_section_number, table.toFancyString().c_str());
        });
    }
    mux.restart();

    alignas(64) unsigned char buffer[TS_BUFFER_SIZE];
    TsPacket packet;
    // One TsPacket is reused for every packet: its data points at buffer, which each memcpy
    // overwrites before input.
    packet.sid = mux.sid;
    packet.data = buffer;
    size_t packets = 0;
    size_t resyncs = 0;
    size_t pos = static_cast<size_t>(at);
    // Makes a run of bad slots count as one lost sync, counted at its first bad slot.
    bool in_sync = true;
    while (pos + TS_PACKET_SIZE <= size) {
        if (data[pos] != 0x47) {
            if (in_sync) {
                ++resyncs;
                in_sync = false;
            }
            // Searches from the bad slot itself; on success pos jumps to the offset found and that
            // packet is fed at once.
            const long next = findSync(data, size, pos);
            if (next < 0) {
                // With no sync byte in this stretch, a whole packet length is skipped and the
                // search repeats without counting another loss.
                pos += TS_PACKET_SIZE;
                continue;
            }
            pos = static_cast<size_t>(next);
        }
        in_sync = true;
        memcpy(buffer, data + pos, TS_PACKET_SIZE);
        mux.input(&packet);
        ++packets;
        pos += TS_PACKET_SIZE;
    }
    // The summary is written even when every packet after the first sync was lost, because one
    // sync is enough to return true.
    printSummary(mux, packets, resyncs, out);
    return true;
}

}  // namespace tsreport
