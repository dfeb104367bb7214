// Configuration records of streams with attributes the data chooses, handed to
// StreamManager::createStream as the housekeeper hands them over: names from the catalogue or
// not, values of either kind or none. A record either makes a stream, registered under its SID
// and configuration id and visited once for its status, or is refused with
// std::invalid_argument leaving the manager and the Muxer as they were; any other exception or
// a crash is a finding. The data is a list of records, each
//   a byte: bits 0-1 the configuration id (1-4), bit 2 a housekeeping sweep runs first
//   attributes, each a byte: bits 6-7 the kind (0 integer: four bytes follow, 1 text: a length
//   byte and the text, 2 a row without value, 3 end of the record), bits 0-5 the name (an index
//   into the names a stream record uses, or beyond them a name of its own: a length byte and
//   the name). A row without value leaves the attribute out, as the persister reads it (an
//   empty value equals nothing, so a record holding one would never match its own stream).
// Records are made on an engine that was never initialised: inputs are refused by it, outputs on
// "lo" are made.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "dvb/muxer.h"
#include "fuzz_logging.h"
#include "net/linux_pf_packet/ethlinuxif.h"
#include "orm/attributenames.h"
#include "streams/inputstream.h"
#include "streams/outputstream.h"
#include "streams/streammanager.h"

namespace {

void check(bool ok) {
    if (!ok) {
        abort();
    }
}

const std::string* const NAMES[] = {&STREAM_TYPE, &STREAM_DIRECTION, &MCAST_IP_ADDR, &MCAST_PORT,   &IFNAME,
                                    &IGMP_MODE,   &IGMP_SOURCES,     &VLAN_ID,       &NODE_NAME,    &ACTIVE,
                                    &PCR_SYNC,    &SERVICE_NAME,     &BITRATE,       &SRC_CONFIG_ID};
constexpr size_t NAME_COUNT = sizeof(NAMES) / sizeof(NAMES[0]);

class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool more() const { return at_ < size_; }
    bool byte(unsigned* out) {
        if (at_ >= size_) {
            return false;
        }
        *out = data_[at_++];
        return true;
    }
    bool text(std::string* out) {
        unsigned n;
        if (!byte(&n) || n > size_ - at_) {
            return false;
        }
        out->assign(reinterpret_cast<const char*>(data_ + at_), n);
        at_ += n;
        return true;
    }
    bool integer(int* out) {
        if (size_ - at_ < 4) {
            return false;
        }
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v = v << 8 | data_[at_++];
        }
        *out = static_cast<int>(v);
        return true;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

struct State {
    size_t streams;
    size_t config_ids;
    size_t inputs;
    size_t outputs;
    bool operator==(const State& o) const {
        return streams == o.streams && config_ids == o.config_ids && inputs == o.inputs &&
               outputs == o.outputs;
    }
};

State stateOf(const StreamManager& manager, const Muxer& muxer) {
    return State{manager.streams.size(), manager.config_ids.size(), muxer.input_muxes.size(),
                 muxer.output_muxes.size()};
}

// Reads one record; false when the data ends inside it.
bool readRecord(Reader& in, Node& config) {
    for (;;) {
        unsigned head;
        if (!in.byte(&head)) {
            return false;
        }
        const unsigned kind = head >> 6;
        if (kind == 3) {
            return true;
        }
        std::string name;
        const unsigned index = head & 0x3F;
        if (index < NAME_COUNT) {
            name = *NAMES[index];
        } else if (!in.text(&name)) {
            return false;
        }
        AttributeValue value;
        if (kind == 0) {
            int v;
            if (!in.integer(&v)) {
                return false;
            }
            value = v;
        } else if (kind == 1) {
            std::string v;
            if (!in.text(&v)) {
                return false;
            }
            value = v;
        }
        if (value.empty()) {
            config.attributes.erase(name);
        } else {
            config.attributes[name] = value;
        }
    }
}

void create(StreamManager& manager, Muxer& muxer, const Node& config) {
    // The housekeeper makes a stream only for a record it has none for.
    if (manager.getStream(config) != nullptr) {
        return;
    }
    const State before = stateOf(manager, muxer);
    try {
        manager.createStream(config);
    } catch (const std::invalid_argument& e) {
        LOG(WARNING) << "invalid stream configuration " << config << ": " << e.what();
        check(stateOf(manager, muxer) == before);
        return;
    }
    const State after = stateOf(manager, muxer);
    check(after.streams == before.streams + 1);
    const unsigned sid = manager.dbIdToSid(config.database_id);
    check(sid != StreamManager::NO_SID);
    const auto it = manager.streams.find(sid);
    check(it != manager.streams.end() && it->second->config == config);
    check(manager.getStream(config) == it->second.get());
    Stream& stream = *it->second;
    if (stream.direction == STREAM_INPUT) {
        check(manager.getInputStream(sid) != nullptr && muxer.input_muxes.count(sid) == 1);
    } else {
        check(manager.getOutputStream(sid) != nullptr && muxer.output_muxes.count(sid) == 1);
    }
    stream.beginStatusVisit();
    stream.endStatusVisit();
}

// One Muxer for the process, as in the daemon; every input takes back what it registered.
Muxer* muxer_instance = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    formatEveryLogLineWriteNone((*argv)[0]);
    muxer_instance = new Muxer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    EthLinuxIf& engine = EthLinuxIf::getInstance();
    Muxer& muxer = *muxer_instance;
    check(muxer.input_muxes.empty() && muxer.output_muxes.empty());
    StreamManager manager(engine, muxer);
    Reader in(data, size);
    while (in.more()) {
        unsigned head;
        in.byte(&head);
        if (head & 0x04) {
            // A sweep with no record visited: every input stream goes.
            manager.beginHouseKeeperVisit();
            manager.endHouseKeeperVisit();
            check(muxer.input_muxes.empty());
            for (const auto& entry : manager.streams) {
                check(entry.second->direction == STREAM_OUTPUT);
            }
        }
        Node config(NODE_STREAM, static_cast<int>(head & 3) + 1, -1, -1);
        if (!readRecord(in, config)) {
            break;
        }
        create(manager, muxer, config);
    }
    // Teardown as the daemon never does it: nothing registered outlives its stream.
    for (const auto& entry : manager.streams) {
        if (entry.second->direction == STREAM_INPUT) {
            manager.deleteInputStream(static_cast<InputStream*>(entry.second.get()));
        } else {
            muxer.unregisterOutputMux(entry.first);
        }
    }
    return 0;
}
