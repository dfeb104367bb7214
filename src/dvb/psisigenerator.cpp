/*
 * Cuts one encoded table into TS packets on a fixed PID and sends the whole section again each
 * repetition interval of the table's codec. setEncodedTable encodes a new table with
 * version_number raised by one modulo 32 and swaps it in, and output sends it from its first byte
 * as soon as it is polled. continuation and continueFrom carry the continuity counter and the
 * version across to a later generator. Every method that touches mutable state holds the one
 * mutex, so swapping in a table never interleaves with sending packets.
 */
#include "psisigenerator.h"

#include <glog/logging.h>

#include <cstring>
#include <stdexcept>

#include "dvb/psisi/codecfactory.h"
#include "utils.h"

PsisiGenerator::PsisiGenerator(int pid_, uint32_t sid_)
    : pid(pid_),
      sid(sid_),
      section(std::make_unique<SectionData>()),
      name(utils::string_format("SID %u PID %d: ", sid_, pid_)) {}

std::string PsisiGenerator::toString() const {
    return utils::string_format("SID %u PID %u", sid, static_cast<unsigned>(pid));
}

int PsisiGenerator::version() const {
    std::lock_guard<std::mutex> guard(lock);
    return section->length == 0 ? 0 : static_cast<int>(section->version_number);
}

PsisiGenerator::Continuation PsisiGenerator::continuation() const {
    std::lock_guard<std::mutex> guard(lock);
    return {continuity_counter, static_cast<int>(section->version_number)};
}

void PsisiGenerator::continueFrom(const Continuation& before) {
    std::lock_guard<std::mutex> guard(lock);
    continuity_counter = before.continuity_counter % 16;
    if (section->length == 0) {
        // Only before the first table: the next setEncodedTable adds one, so a carried version of
        // 31 makes the first table version 0.
        section->version_number = static_cast<uint32_t>(before.version) % 32;
    }
}

void PsisiGenerator::setEncodedTable(const std::unique_ptr<Section>& table) {
    std::lock_guard<std::mutex> guard(lock);
    try {
        SectionCodec* codec = CodecFactory::getInstance().codecs.at(table->table_id);
        // Encoded aside, so that a failure leaves the table on air untouched and a new table
        // always starts at its first byte.
        auto fresh = std::make_unique<SectionData>();
        // The first table gets 1, from the stored 0 plus 1; a table that fails to encode uses up
        // no version, since fresh is then discarded.
        fresh->version_number = (section->version_number + 1) % 32;
        if (codec->encodeSection(table.get(), fresh.get()) == 0) {
            LOG(WARNING) << name << "table_id " << table->table_id << " encodes to nothing";
            return;
        }
        fresh->appendCrc32();
        interval = codec->transmitIntervalUs();
        section = std::move(fresh);
    } catch (const std::out_of_range&) {
        LOG(WARNING) << utils::string_format("SID %d PID %d table_id 0x%02x encoding not implemented",
                                             static_cast<int>(sid), pid, table->table_id);
        return;
    } catch (const std::exception& e) {
        LOG(WARNING) << name << e.what();
        return;
    }
    LOG(INFO) << name << "table version chnaged to " << section->version_number;
    last_output_time = 0;
}

uint64_t PsisiGenerator::output(uint64_t now_us, std::deque<TsPacket*>* queue,
                                fastdelegate::FastDelegate0<TsPacket*>& allocate) {
    std::lock_guard<std::mutex> guard(lock);
    VLOG(2) << toString() << " last_output_time=" << last_output_time << ", now=" << now_us;
    if (section->length == 0) {
        return NO_TABLE_RETRY_US;
    }
    const int64_t now = static_cast<int64_t>(now_us);
    const int64_t period = static_cast<int64_t>(interval);
    // Backdating by one period makes the first poll after creation or after a new table due at
    // once.
    if (last_output_time <= 0) {
        last_output_time = now - period;
    }
    // Backward time is logged and the section is sent anyway, restarting the period from now.
    // Otherwise, if the section is not yet due, the call returns the wait left: with a period of
    // 400000, last 1000000 and now 1250000 it returns 150000.
    if (last_output_time > now) {
        LOG(ERROR) << "backward time";
    } else if (now - last_output_time < period) {
        return static_cast<uint64_t>(period - (now - last_output_time));
    }
    last_output_time = now;

    // The whole section each interval, so that a table of several packets is repeated as often
    // as a table of one.
    do {
        TsPacket* packet = allocate();
        if (packet == nullptr) {
            // Logs the 1st, 101st and every hundredth empty pool after that; the section stops
            // partway through, and output_index keeps its place.
            if (pool_empty_count++ % 100 == 0) {
                LOG(ERROR) << name << " pool empty";
            }
            break;
        }
        packet->sid = sid;
        unsigned char* p = packet->data;
        memset(p, 0, TS_PACKET_SIZE);
        p[0] = 0x47;
        p[1] = static_cast<unsigned char>((pid >> 8) & 0x1F);
        p[2] = static_cast<unsigned char>(pid & 0xFF);
        p[3] = static_cast<unsigned char>(0x10 | continuity_counter);
        unsigned at = 4;
        // The packet that starts the section carries payload_unit_start and a zero pointer_field,
        // leaving 183 payload bytes; the packets after it carry 184. A 300-byte section goes out
        // as 183 bytes, then as 117 bytes followed by 67 bytes of stuffing.
        if (section->output_index == 0) {
            p[1] |= 0x40;
            p[4] = 0;
            at = 5;
        }
        unsigned n = section->remainingOutput();
        if (n > TS_PACKET_SIZE - at) {
            n = TS_PACKET_SIZE - at;
        }
        memcpy(p + at, section->bytes + section->output_index, n);
        section->advanceOutputIdx(n);
        memset(p + at + n, 0xFF, TS_PACKET_SIZE - at - n);

        queue->push_back(packet);
        continuity_counter = (continuity_counter + 1) % 16;
    } while (section->output_index != 0);
    return interval;
}
