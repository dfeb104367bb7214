#include "psisiparser.h"

#include <glog/logging.h>

#include <stdexcept>

#include "dvb/dvblog.h"
#include "dvb/psisi/codecfactory.h"
#include "inputmux.h"
#include "loglimit.h"
#include "utils.h"

namespace {

// Shared by all parsers: garbage spread over many PIDs must not multiply the lines.
LogLimit duplicate_lines;
LogLimit discontinuity_lines;

}  // namespace

PsisiParser::PsisiParser(unsigned pid_, InputMux* mux_)
    : sid(mux_ != nullptr ? mux_->sid : 0),
      pid(static_cast<int>(pid_)),
      mux(mux_),
      current(std::make_unique<SectionData>()) {}

void PsisiParser::reset() {
    previous.reset();
    last.reset();
}

void PsisiParser::input(const TsPacket* packet) {
    const unsigned char* p = packet->data;
    // A packet without payload does not advance the continuity counter: it is neither a
    // duplicate of the packet before it nor a gap.
    if (!(p[3] & 0x10)) {
        return;
    }
    const int cc = p[3] & 0x0F;
    if (cc == last_cc) {
        if (duplicate_lines.due()) {
            DVB_LOG(WARNING) << utils::string_format("PID %d duplicate", pid);
        }
        return;
    }
    const unsigned expected = static_cast<unsigned>(last_cc + 1) % 16;
    if (last_cc != -1 && static_cast<unsigned>(cc) != expected) {
        // The section in progress goes on: a lost packet shows up as a CRC failure.
        if (discontinuity_lines.due()) {
            DVB_LOG(WARNING) << utils::string_format("PID %d CC discontinuity, exp %u got %u", pid, expected,
                                                     static_cast<unsigned>(cc));
        }
    }
    last_cc = cc;

    unsigned start = 4;
    if (p[3] & 0x20) {
        start = 5u + p[4];
    }
    if (start >= TS_PACKET_SIZE) {
        return;
    }
    if (!(p[1] & 0x40)) {
        take(p + start, TS_PACKET_SIZE - start);
        return;
    }
    const unsigned pointer_field = p[start];
    unsigned pos = start + 1 + pointer_field;
    if (pos > TS_PACKET_SIZE) {
        in_section = false;
        return;
    }
    if (pointer_field > 0) {
        take(p + start + 1, pointer_field);
    }
    // Whatever the pointer field did not complete is lost: a new section begins here.
    in_section = false;
    while (pos < TS_PACKET_SIZE && p[pos] != 0xFF) {
        begin();
        pos += take(p + pos, TS_PACKET_SIZE - pos);
        if (in_section) {
            break;  // goes on in the next packet
        }
    }
}

void PsisiParser::begin() {
    in_section = true;
    head_len = 0;
    current->expected_length = 0;
    current->length = 0;
}

unsigned PsisiParser::take(const unsigned char* data, unsigned n) {
    if (!in_section) {
        return n;
    }
    unsigned used = 0;
    while (current->expected_length == 0) {
        if (used == n) {
            return used;
        }
        head[head_len++] = data[used++];
        const unsigned need = head_len < 2 ? 2u : ((head[1] & 0x80) ? 8u : 3u);
        if (head_len < need) {
            continue;
        }
        if (current->decodeHeader(head, head_len) == 0) {
            // A length beyond what a section may have: nothing of it can be trusted.
            in_section = false;
            return n;
        }
        current->append(head, head_len);
    }
    const unsigned before = current->length;
    const bool done = current->append(data + used, n - used);
    used += current->length - before;
    if (done) {
        in_section = false;
        finish();
    }
    return used;
}

void PsisiParser::deliver(const std::unique_ptr<Section>& table) {
    if (table && mux != nullptr) {
        mux->sectionNotify(table, pid);
    }
}

void PsisiParser::finish() {
    if (current->section_syntax_indicator && current->current_next_indicator == 0) {
        return;
    }
    try {
        if (previous && *previous == *current) {
            deliver(last);
            return;
        }
        if (!current->checkCrc32()) {
            deliver(last);
            return;
        }
        SectionCodec* codec = CodecFactory::getInstance().codecs.at(static_cast<int>(current->table_id));
        auto fresh = std::make_unique<SectionData>();
        pending = codec->decodeSection(current.get());
        deliver(pending);
        last = std::move(pending);
        previous = std::move(current);
        current = std::move(fresh);
    } catch (const std::out_of_range&) {
        VLOG(1) << utils::string_format("SID %d PID %d table_id 0x%02x decoding not implemented",
                                        static_cast<int>(sid), pid, current->table_id);
    } catch (const std::exception& e) {
        VLOG(1) << utils::string_format("SID %d PID %d ", static_cast<int>(sid), pid) << e.what();
    }
    // A table that was refused is not kept: the next one is decoded afresh anyway.
    pending.reset();
}
