/*
 * Keeps the live streams and the map from configuration id to SID, and takes each stream into and
 * out of the packet engine and the Muxer. createStream checks a configuration node in full before
 * anything changes. It then registers the stream's multiplexer, adds the stream to the engine,
 * initialises it and lists it, and undoes those steps in reverse order if any of them throws.
 * Housekeeping brackets its pass with beginHouseKeeperVisit and endHouseKeeperVisit: inputs left
 * unmarked at the end are withdrawn through deleteInputStream and erased. pairLegs works out the
 * seamless pairs again from the input configurations on each call and applies only the difference
 * to the engine.
 */
#include "streammanager.h"

#include <glog/logging.h>

#include <stdexcept>
#include <vector>

#include "dvb/muxer.h"
#include "inputstream.h"
#include "net/linux_pf_packet/ethlinuxif.h"
#include "orm/attributenames.h"
#include "outputstream.h"
#include "utils.h"

namespace {

// The management side writes the value kind from its attribute catalogue: a wrong kind is a
// bad record like any other.
int intValue(const Node& config, const std::string& name) {
    // at() throws std::out_of_range for an absent attribute, so callers check has() first wherever
    // the attribute is optional.
    const AttributeValue& value = config.attributes.at(name);
    if (!value.is<int>()) {
        throw std::invalid_argument(utils::string_format("attribute %s must be an integer", name.c_str()));
    }
    return value.get<int>();
}

const std::string& textValue(const Node& config, const std::string& name) {
    // The returned reference points into `config` and lives only as long as that node.
    const AttributeValue& value = config.attributes.at(name);
    if (!value.is<std::string>()) {
        throw std::invalid_argument(utils::string_format("attribute %s must be a text", name.c_str()));
    }
    return value.get<std::string>();
}

bool has(const Node& config, const std::string& name) {
    return config.attributes.count(name) != 0;
}

}  // namespace

StreamManager& StreamManager::getInstance() {
    // Built on the first call from the process-wide engine and Muxer; later calls return the same
    // object.
    static StreamManager manager(EthLinuxIf::getInstance(), Muxer::getInstance());
    return manager;
}

StreamManager::StreamManager(EthLinuxIf& engine_, Muxer& muxer_) : engine(engine_), muxer(muxer_) {}

unsigned int StreamManager::allocateSid(StreamDirection direction) const {
    unsigned int first;
    unsigned int last;
    switch (direction) {
        case STREAM_INPUT:
            first = FIRST_INPUT_SID;
            last = LAST_INPUT_SID;
            break;
        case STREAM_OUTPUT:
            first = FIRST_OUTPUT_SID;
            last = LAST_OUTPUT_SID;
            break;
        default:
            return 0;
    }
    // Scans upward from the first SID of the range: with SIDs 1, 2 and 4 taken, an input gets 3. 0
    // lies in neither range, so it can stand for none.
    for (unsigned int sid = first; sid <= last; ++sid) {
        if (streams.count(sid) == 0) {
            return sid;
        }
    }
    return 0;
}

int StreamManager::sidToDbId(unsigned int sid) const {
    // A linear scan of config_ids. If several ids map to the SID, the first one in hash order is
    // returned.
    for (const auto& [db_id, mapped] : config_ids) {
        if (mapped == sid) {
            return db_id;
        }
    }
    throw std::out_of_range("StreamManager::sidToDbId");
}

unsigned int StreamManager::dbIdToSid(int db_id) const {
    auto it = config_ids.find(db_id);
    return it == config_ids.end() ? NO_SID : it->second;
}

Stream* StreamManager::getStream(const Node& config) const {
    for (const auto& entry : streams) {
        // Compares whole nodes with Node's ==, not the id alone; the first equal one in hash order
        // wins.
        if (entry.second->config == config) {
            return entry.second.get();
        }
    }
    return nullptr;
}

InputStream* StreamManager::getInputStream(unsigned int sid) const {
    auto it = streams.find(sid);
    // The direction check is what makes the static_cast below sound: only streams created as
    // inputs are InputStream objects.
    if (it == streams.end() || it->second->direction != STREAM_INPUT) {
        return nullptr;
    }
    return static_cast<InputStream*>(it->second.get());
}

long long StreamManager::outputDelayUs(unsigned int sid) const {
    return engine.getOutputDelayUs(sid);
}

OutputStream* StreamManager::getOutputStream(unsigned int sid) const {
    auto it = streams.find(sid);
    if (it == streams.end() || it->second->direction != STREAM_OUTPUT) {
        return nullptr;
    }
    return static_cast<OutputStream*>(it->second.get());
}

bool StreamManager::findService(int src_id, const std::string& name, StreamProgram* out) {
    const unsigned int sid = dbIdToSid(src_id);
    if (sid == NO_SID) {
        LOG(INFO) << src_id << " not mapped to SID";
        return false;
    }
    InputStream* stream = getInputStream(sid);
    if (stream == nullptr) {
        LOG(WARNING) << src_id << " is not an input stream";
        return false;
    }
    // A negative number means the name matched no program; 0 and up is a program number.
    const int program = stream->input_mux->getProgramNumberForName(name);
    if (program >= 0) {
        out->sid = sid;
        out->program_number = program;
        return true;
    }
    VLOG(1) << name << " not found in " << stream->toString();
    return false;
}

void StreamManager::createStream(const Node& config) {
    // Every check comes before any change to the manager, the engine or the Muxer, so a rejected
    // configuration needs no undoing. The SID is only chosen here and is not taken until the
    // stream is listed.
    if (!has(config, STREAM_TYPE) || intValue(config, STREAM_TYPE) != 0) {
        throw std::invalid_argument("unsupported STREAM_TYPE");
    }
    if (!has(config, IFNAME) || !has(config, MCAST_IP_ADDR) || !has(config, MCAST_PORT) ||
        !has(config, STREAM_DIRECTION)) {
        throw std::invalid_argument("missing required attribute");
    }
    const int direction_value = intValue(config, STREAM_DIRECTION);
    if (direction_value != STREAM_INPUT && direction_value != STREAM_OUTPUT) {
        throw std::invalid_argument("invalid STREAM_DIRECTION value");
    }
    const auto direction = static_cast<StreamDirection>(direction_value);
    const unsigned int sid = allocateSid(direction);
    if (sid == 0) {
        throw std::invalid_argument("maximum number of streams exceeded");
    }

    const std::string& ifname = textValue(config, IFNAME);
    const std::string& address = textValue(config, MCAST_IP_ADDR);
    const int port = intValue(config, MCAST_PORT);
    // The engine keeps ports in 16 bits: a larger number would silently name another port.
    if (port < 0 || port > 0xFFFF) {
        throw std::invalid_argument("invalid MCAST_PORT value");
    }
    const int igmp_mode = has(config, IGMP_MODE) ? intValue(config, IGMP_MODE) : 0;
    std::vector<std::string> sources;
    if (has(config, IGMP_SOURCES)) {
        utils::split(textValue(config, IGMP_SOURCES), ',', sources);
    }
    const int vlan = has(config, VLAN_ID) ? intValue(config, VLAN_ID) : 0;
    // 0 is an untagged stream; the id shares the receive ring's address key with the port, so
    // anything beyond the 12 bits of a tag (or the reserved 4095) would match another stream.
    if (vlan < 0 || vlan > 4094) {
        throw std::invalid_argument("invalid VLAN_ID value");
    }
    // How an output's packets leave; inputs find out what their senders do.
    int ts_per_datagram = 1;
    Encapsulation encapsulation = ENCAP_UDP;
    // A stable identity: one program number and PMT PID whatever source is on air.
    int stable_program = -1;
    int stable_pmt_pid = -1;
    int bitrate = 0;
    // These settings apply to outputs only; on an input they are neither read nor checked.
    if (direction == STREAM_OUTPUT) {
        if (has(config, OUTPUT_BITRATE)) {
            bitrate = intValue(config, OUTPUT_BITRATE);
            if (bitrate < OUTPUT_BITRATE_MIN || bitrate > OUTPUT_BITRATE_MAX) {
                throw std::invalid_argument("invalid OUTPUT_BITRATE value");
            }
        }
        if (has(config, TS_PER_DATAGRAM)) {
            ts_per_datagram = intValue(config, TS_PER_DATAGRAM);
            if (ts_per_datagram < 1 || ts_per_datagram > static_cast<int>(DatagramBuilder::MAX_TS)) {
                throw std::invalid_argument("invalid TS_PER_DATAGRAM value");
            }
        }
        if (has(config, OUTPUT_PROGRAM_NUMBER)) {
            stable_program = intValue(config, OUTPUT_PROGRAM_NUMBER);
            if (stable_program < 1 || stable_program > 65535) {
                throw std::invalid_argument("invalid OUTPUT_PROGRAM_NUMBER value");
            }
        }
        if (has(config, OUTPUT_PMT_PID)) {
            stable_pmt_pid = intValue(config, OUTPUT_PMT_PID);
            // Not a reserved PID, not the null PID.
            if (stable_pmt_pid < 0x20 || stable_pmt_pid > 0x1FFE) {
                throw std::invalid_argument("invalid OUTPUT_PMT_PID value");
            }
        }
        if (has(config, ENCAPSULATION)) {
            const std::string& text = textValue(config, ENCAPSULATION);
            if (text == "rtp") {
                encapsulation = ENCAP_RTP;
            } else if (text != "udp") {
                throw std::invalid_argument("invalid ENCAPSULATION value");
            }
        }
    }

    // Whatever was done is undone if creation does not complete, so that neither the Muxer
    // nor the engine keeps a stream that is freed, and the SID is free again.
    std::shared_ptr<Stream> stream;
    bool registered = false;
    bool engine_added = false;
    bool listed = false;
    bool mapped = false;
    // Looked up before the try so that a failed creation can restore the SID this configuration id
    // mapped to before, instead of only erasing the entry.
    const auto previous_mapping = config_ids.find(config.database_id);
    const unsigned int previous_sid =
        previous_mapping == config_ids.end() ? NO_SID : previous_mapping->second;
    try {
        // Each step is marked before it is taken: one that throws half-way is undone as well.
        if (direction == STREAM_INPUT) {
            auto input = std::make_shared<InputStream>(sid, config, engine);
            stream = input;
            registered = true;
            muxer.registerInputMux(input->input_mux.get());
            engine_added = true;
            if (engine.addInputStream(sid, ifname, address, static_cast<unsigned int>(port), igmp_mode,
                                      sources, vlan) != 0) {
                // A non-zero return means the engine took nothing, so the mark is cleared and the
                // rollback does not delete the input from the engine.
                engine_added = false;
                throw std::invalid_argument(input->toString() + " refused by the network engine");
            }
        } else {
            auto output = std::make_shared<OutputStream>(sid, config, *this);
            output->ts_per_datagram = static_cast<unsigned int>(ts_per_datagram);
            output->encapsulation = encapsulation;
            output->bitrate = bitrate;
            // The stable identity is applied before the output is marked registered, so a refusal
            // here only drops an object that nothing else knows.
            if (stable_program > 0 &&
                !output->output_mux->setStableIdentity(stable_program, stable_pmt_pid)) {
                throw std::invalid_argument("invalid OUTPUT_PROGRAM_NUMBER value");
            }
            stream = output;
            registered = true;
            muxer.registerOutputMux(output->output_mux.get());
            if (engine.addOutputStream(sid, ifname, address, static_cast<unsigned int>(port),
                                       static_cast<unsigned int>(ts_per_datagram), encapsulation,
                                       static_cast<uint64_t>(bitrate)) != 0) {
                throw std::invalid_argument(output->toString() + " refused by the network engine");
            }
        }
        stream->init();
        // Marked visited so that a housekeeping pass already under way does not sweep the stream
        // it has just created.
        stream->visited = true;
        listed = true;
        streams[sid] = stream;
        mapped = true;
        config_ids[config.database_id] = sid;
        LOG(INFO) << stream->toString() << " created and initialized ";
    } catch (...) {
        // Rollback runs in the reverse order of the steps: id mapping, list entry, engine, Muxer.
        // The bare throw then rethrows the original exception.
        if (mapped) {
            if (previous_sid == NO_SID) {
                config_ids.erase(config.database_id);
            } else {
                config_ids[config.database_id] = previous_sid;
            }
        }
        if (listed) {
            streams.erase(sid);
        }
        // An output's header stays with the engine, which has no way to withdraw it; nothing
        // is sent on it without a multiplexer.
        if (engine_added) {
            engine.deleteInputStream(sid);
        }
        if (registered) {
            if (direction == STREAM_INPUT) {
                muxer.unregisterInputmux(sid);
            } else {
                muxer.unregisterOutputMux(sid);
            }
        }
        throw;
    }
}

void StreamManager::deleteInputStream(InputStream* stream) {
    // Leaves the streams map alone; endHouseKeeperVisit erases the entry itself after this
    // returns. Every configuration id mapped to the SID is removed, not only one.
    const unsigned int sid = stream->sid;
    engine.deleteInputStream(sid);
    muxer.unregisterInputmux(sid);
    for (auto it = config_ids.begin(); it != config_ids.end();) {
        if (it->second == sid) {
            it = config_ids.erase(it);
        } else {
            ++it;
        }
    }
}

void StreamManager::pairLegs() {
    constexpr int DEFAULT_WINDOW_MS = 50;
    // Missing or non-text attributes read as empty, which the code below treats as no label or no
    // leg_of.
    const auto textOf = [](const Node& config, const std::string& name) -> std::string {
        auto it = config.attributes.find(name);
        return it != config.attributes.end() && it->second.is<std::string>() ? it->second.get<std::string>()
                                                                             : std::string();
    };
    // A window outside 1 to 1000 ms, or of the wrong kind, counts as unset.
    const auto windowOf = [](const Node& config) -> int {
        auto it = config.attributes.find(SEAMLESS_WINDOW_MS);
        if (it == config.attributes.end() || !it->second.is<int>()) {
            return 0;
        }
        const int ms = it->second.get<int>();
        return ms >= 1 && ms <= 1000 ? ms : 0;
    };
    std::unordered_map<std::string, unsigned int> by_label;
    // If two inputs share a label, the one met last in hash order is kept.
    for (const auto& [sid, stream] : streams) {
        if (stream->direction == STREAM_INPUT) {
            const std::string label = textOf(stream->config, STREAM_LABEL);
            if (!label.empty()) {
                by_label[label] = sid;
            }
        }
    }
    std::unordered_map<unsigned int, unsigned int> wanted;
    for (const auto& [sid, stream] : streams) {
        if (stream->direction != STREAM_INPUT) {
            continue;
        }
        const std::string partner = textOf(stream->config, LEG_OF);
        if (partner.empty()) {
            // An input without leg_of has no problem to remember, so a later bad leg_of is logged
            // afresh.
            leg_problems.erase(sid);
            continue;
        }
        auto found = by_label.find(partner);
        std::string problem;
        if (found == by_label.end()) {
            problem = "names no input";
        } else if (found->second == sid) {
            problem = "names the input itself";
        } else if (!textOf(streams.at(found->second)->config, LEG_OF).empty()) {
            problem = "names an input that is itself a second leg";
        }
        if (!problem.empty()) {
            // The remembered text is the partner followed by the problem, so the warning repeats
            // only when either changes. For example, leg_of renamed from "a" to "b" while still
            // naming no input is logged again.
            std::string& logged = leg_problems[sid];
            if (logged != partner + problem) {
                LOG(WARNING) << stream->toString() << ": leg_of \"" << partner << "\" " << problem
                             << ": not paired";
                logged = partner + problem;
            }
            continue;
        }
        leg_problems.erase(sid);
        const unsigned int main_sid = found->second;
        // The leg's own window wins, then the main input's, then 50 ms: a leg with none and a main
        // with 200 give 200.
        int window = windowOf(stream->config);
        if (window == 0) {
            window = windowOf(streams.at(main_sid)->config);
        }
        wanted[sid] = main_sid;
        engine.setSeamlessLegs(main_sid, sid,
                               static_cast<unsigned>(window != 0 ? window : DEFAULT_WINDOW_MS));
    }
    // Pairs applied last time that are no longer wanted, or are now wanted with another main, are
    // cleared. This happens only if the engine still reports that very pairing, so a leg re-paired
    // above to a new main is left as set.
    for (const auto& [leg, main_sid] : legs) {
        auto still = wanted.find(leg);
        if (still == wanted.end() || still->second != main_sid) {
            // Only a pairing that no wanted one has replaced.
            if (engine.getSeamlessStats(leg).paired && engine.getSeamlessStats(leg).partner_sid == main_sid) {
                engine.clearSeamless(leg);
            }
        }
    }
    // legs keeps what was applied, for the next call to compare against.
    legs = std::move(wanted);
}

void StreamManager::beginHouseKeeperVisit() {
    // Only inputs are unmarked, so output streams are never swept.
    for (auto& entry : streams) {
        if (entry.second->direction == STREAM_INPUT) {
            entry.second->visited = false;
        }
    }
}

void StreamManager::endHouseKeeperVisit() {
    for (auto it = streams.begin(); it != streams.end();) {
        Stream& stream = *it->second;
        if (stream.direction != STREAM_INPUT || stream.visited) {
            ++it;
            continue;
        }
        LOG(INFO) << "delete " << stream.toString();
        // Withdraw first, then erase. Erasing drops the map's shared_ptr, and the stream may be
        // destroyed with it. erase also returns the next iterator, which keeps the loop valid.
        deleteInputStream(static_cast<InputStream*>(&stream));
        it = streams.erase(it);
    }
}
