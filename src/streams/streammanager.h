#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "dvb/programinformation.h"
#include "orm/node.h"
#include "stream.h"

class EthLinuxIf;
class InputStream;
class Muxer;
class OutputStream;

// Owns every live stream: gives out SIDs, creates streams from configuration nodes and wires
// them into the packet engine and the Muxer, finds the input service that a remux row names,
// and deletes input streams whose configuration is gone. Only the housekeeping thread calls it.
class StreamManager {
  public:
    static constexpr unsigned int FIRST_INPUT_SID = 1;
    static constexpr unsigned int LAST_INPUT_SID = 63;
    static constexpr unsigned int FIRST_OUTPUT_SID = 256;
    static constexpr unsigned int LAST_OUTPUT_SID = 279;
    // What dbIdToSid gives for a configuration id without stream.
    static constexpr unsigned int NO_SID = static_cast<unsigned int>(-1);

    // The daemon's manager, on the process-wide engine and Muxer.
    static StreamManager& getInstance();

    // A manager whose streams live in `engine` and `muxer` (tests bring their own).
    StreamManager(EthLinuxIf& engine, Muxer& muxer);
    StreamManager(const StreamManager&) = delete;
    StreamManager& operator=(const StreamManager&) = delete;

    // The lowest free SID of the direction, 0 when there is none.
    unsigned int allocateSid(StreamDirection direction) const;
    // Configuration id of a stream; throws std::out_of_range when the SID has none.
    int sidToDbId(unsigned int sid) const;
    // The engine the streams live in, for the status they report from it.
    EthLinuxIf& getEngine() const { return engine; }
    // SID of a configuration id, NO_SID when it has no stream.
    unsigned int dbIdToSid(int db_id) const;

    // The stream created from exactly this configuration (same id, same attributes), or null.
    Stream* getStream(const Node& config) const;
    // The stream of that SID if it runs in that direction, otherwise null.
    InputStream* getInputStream(unsigned int sid) const;
    OutputStream* getOutputStream(unsigned int sid) const;
    // Output `sid`'s current transmit delay in us as the engine runs it, -1 for none.
    long long outputDelayUs(unsigned int sid) const;

    // The program of input `src_id` that `name` designates.
    bool findService(int src_id, const std::string& name, StreamProgram* out);

    // Creates, registers and starts the stream of a configuration node. A configuration that
    // cannot make a stream, or a stream that the engine refuses, throws std::invalid_argument
    // and leaves nothing behind; so does any other exception, after undoing what was done.
    void createStream(const Node& config);
    // Withdraws an input stream from the engine and the Muxer; the caller erases it.
    void deleteInputStream(InputStream* stream);

    // Mark-and-sweep of input streams: begin unmarks them, end deletes those still unmarked.
    void beginHouseKeeperVisit();
    void endHouseKeeperVisit();

    // Pairs the legs of seamlessly protected inputs in the engine as their configuration says
    // (an input's "leg_of" names the input whose second leg it is), and unpairs the rest. A
    // name that is no other input, or an input that is itself a second leg, pairs nothing
    // (logged once per configuration).
    void pairLegs();

    // SID -> stream
    std::unordered_map<unsigned int, std::shared_ptr<Stream>> streams;
    // configuration id -> SID
    std::unordered_map<int, unsigned int> config_ids;

  private:
    EthLinuxIf& engine;
    Muxer& muxer;
    // Second leg SID -> main SID, as last applied; problems already logged, by leg SID.
    std::unordered_map<unsigned int, unsigned int> legs;
    std::unordered_map<unsigned int, std::string> leg_problems;
};
