#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "dvb/programinformation.h"
#include "orm/attributevalue.h"
#include "switchdecision.h"

class EthLinuxIf;
class InputMux;

// The failover triggers of the outputs on the housekeeper's side: each output's settings from
// its configuration, the engine's watch on the PIDs of every candidate of an output with a
// trigger on (and on no other PID, so that the packets of the rest pay nothing), and the verdict
// on each candidate (SwitchTriggers) from what the engine counted. Main thread only.
//
// The PIDs of a candidate: the elementary streams its input's PMT lists, less those the route
// leaves out ("audio_stream_pid", "subtitle_stream_pid"), and its PCR PID ("pcr_sync" or the
// PMT's).
class TriggerWatch {
  public:
    using Clock = std::chrono::steady_clock;
    using Settings = SwitchTriggers::Settings;

    // Ranges of the settings (0 or absent: off).
    static constexpr int MAX_CC_ERRORS_PER_S = 100000;
    static constexpr int MAX_MS = 600000;
    static constexpr int MAX_KBPS = 1000000;

    explicit TriggerWatch(EthLinuxIf& engine);

    // The triggers of one output from its configuration attributes; a value that is not an
    // integer in its range is logged (naming `who`) and leaves its trigger off.
    static Settings settingsOf(const AttributeMap& attributes, const std::string& who);
    // Output SID -> its triggers; outputs not listed have none.
    void setSettings(std::unordered_map<unsigned, Settings> by_output);
    bool active(unsigned dst) const;

    struct Program {
        // PID -> is a component (false: the PCR PID alone)
        std::map<int, bool> pids;
        int pcr_pid = -1;
    };
    // The candidate's PIDs, nothing while its input has not shown its PMT (caller holds the
    // input's lock).
    static Program programOf(const InputMux& mux, int program_number, const AttributeMap& route);

    // A pass over the candidates: judge() each one of an output that is active(), then
    // endPass(): PIDs that no candidate judged needs any more are no longer watched.
    // judge: "" when the candidate is healthy, else the reason; its PIDs are watched from now on.
    std::string judge(unsigned dst, const StreamProgram& sp, InputMux* mux, const AttributeMap& route,
                      Clock::time_point now);
    void endPass();
    // The input goes (its PID actions with it): its candidates start afresh.
    void forgetInput(unsigned sid);

    size_t watchedPids() const { return watched.size(); }

  private:
    using Key = std::tuple<unsigned, uint32_t, int>;  // output SID, input SID, program number

    EthLinuxIf& engine;
    std::unordered_map<unsigned, Settings> settings;
    std::map<Key, SwitchTriggers::State> states;
    std::set<Key> judged;
    std::set<std::pair<unsigned, int>> watched;
    std::set<std::pair<unsigned, int>> wanted;
};
