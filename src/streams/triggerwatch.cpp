/*
 * Keeps each output's failover trigger settings, has the engine watch the PIDs of every candidate
 * being judged, and hands the counts the engine gathered to SwitchTriggers for a verdict.
 * setSettings installs the settings and drops any judging state whose output's settings changed. A
 * pass then calls judge() for each candidate and ends with endPass(). judge() reads the
 * candidate's PIDs from its input under the input's lock, turns on the engine's watch for each one
 * and keeps state per output, input SID and program. endPass() turns off watches no candidate
 * asked for this pass and drops state for candidates that were not judged. forgetInput drops an
 * input's state and watch entries.
 */
#include "triggerwatch.h"

#include <glog/logging.h>

#include "dvb/inputmux.h"
#include "net/linux_pf_packet/ethlinuxif.h"
#include "orm/attributenames.h"

namespace {

// One setting: its value when it is an integer from 1 to `max`, else 0 (off; said unless absent
// or 0).
int settingOf(const AttributeMap& attributes, const std::string& name, int max, const std::string& who) {
    // An absent attribute turns its trigger off without a log line.
    auto it = attributes.find(name);
    if (it == attributes.end()) {
        return 0;
    }
    // A value that is not an integer, or is outside 0..max, is logged and gives 0; for example
    // 700000 against MAX_MS 600000.
    if (it->second.is<int>()) {
        const int value = it->second.get<int>();
        if (value >= 0 && value <= max) {
            return value;
        }
    }
    LOG(ERROR) << who << ": " << name << " \"" << it->second.toString() << "\" is not an integer from 0 to "
               << max << ", trigger off";
    return 0;
}

}  // namespace

TriggerWatch::TriggerWatch(EthLinuxIf& engine_) : engine(engine_) {}

TriggerWatch::Settings TriggerWatch::settingsOf(const AttributeMap& attributes, const std::string& who) {
    Settings s;
    // Each of the five settings is read on its own, so one bad value turns off only its own
    // trigger.
    s.cc_errors_per_s = settingOf(attributes, SWITCH_CC_ERRORS_PER_S, MAX_CC_ERRORS_PER_S, who);
    s.no_pcr_ms = settingOf(attributes, SWITCH_NO_PCR_MS, MAX_MS, who);
    s.min_bitrate_kbps = settingOf(attributes, SWITCH_MIN_BITRATE_KBPS, MAX_KBPS, who);
    s.low_bitrate_ms = settingOf(attributes, SWITCH_LOW_BITRATE_MS, MAX_MS, who);
    s.missing_component_ms = settingOf(attributes, SWITCH_MISSING_COMPONENT_MS, MAX_MS, who);
    return s;
}

void TriggerWatch::setSettings(std::unordered_map<unsigned, Settings> by_output) {
    for (auto it = by_output.begin(); it != by_output.end();) {
        // Outputs with every trigger off are dropped here, so active() is false for them and their
        // candidates are never judged.
        it = it->second.any() ? std::next(it) : by_output.erase(it);
    }
    for (const auto& [dst, s] : by_output) {
        auto old = settings.find(dst);
        // Only a new or changed output is logged, so repeating the same configuration stays quiet.
        if (old == settings.end() || !(old->second == s)) {
            LOG(INFO) << "OUT SID " << dst << " failover triggers: cc errors/s " << s.cc_errors_per_s
                      << ", no PCR ms " << s.no_pcr_ms << ", min kbit/s " << s.min_bitrate_kbps << " for ms "
                      << s.low_bitrate_ms << ", missing component ms " << s.missing_component_ms;
        }
    }
    // New settings judge from new windows.
    for (auto it = states.begin(); it != states.end();) {
        const unsigned dst = std::get<0>(it->first);
        auto before = settings.find(dst);
        auto after = by_output.find(dst);
        // State survives only when the output had settings before, still has them, and they
        // compare equal; an output that lost or first gained triggers loses its state.
        const bool same =
            before != settings.end() && after != by_output.end() && before->second == after->second;
        it = same ? std::next(it) : states.erase(it);
    }
    // This replacement comes last because the loop above compares against the old settings.
    settings = std::move(by_output);
}

bool TriggerWatch::active(unsigned dst) const {
    return settings.count(dst) != 0;
}

TriggerWatch::Program TriggerWatch::programOf(const InputMux& mux, int program_number,
                                              const AttributeMap& route) {
    Program program;
    auto it = mux.programs.find(program_number);
    // A program whose pmt_version is below 0 has no PMT taken yet, and its Program stays empty.
    if (it == mux.programs.end() || it->second.pmt_version < 0) {
        return program;
    }
    const ProgramInformation& info = it->second;
    auto selected = [&route](const std::string& name) {
        auto a = route.find(name);
        // -1 when the route lacks the attribute or it is not an integer; -1 means no selection.
        return a != route.end() && a->second.is<int>() ? a->second.get<int>() : -1;
    };
    const int audio = selected(AUDIO_STREAM_PID);
    const int subtitle = selected(SUBTITLE_STREAM_PID);
    for (const auto& [pid, es] : info.streams) {
        // With audio 0x101 selected and a PMT listing audio 0x101 and 0x102, only 0x101 is kept;
        // with no selection every audio stream stays.
        if ((es.es_class == ES_AUDIO && audio != -1 && pid != audio) ||
            (es.es_class == ES_SUBTITLE && subtitle != -1 && pid != subtitle)) {
            continue;
        }
        program.pids[pid] = true;
    }
    // The route's pcr_sync wins over the PMT's PCR PID.
    const int pcr = selected(PCR_SYNC) != -1 ? selected(PCR_SYNC) : info.pcr_pid;
    if (pcr >= 0 && pcr < 0x1FFF) {
        program.pcr_pid = pcr;
        // emplace leaves an existing entry alone, so a PCR carried by a component stays marked
        // true, and only a PCR-only PID is marked false.
        program.pids.emplace(pcr, false);
    }
    return program;
}

std::string TriggerWatch::judge(unsigned dst, const StreamProgram& sp, InputMux* mux,
                                const AttributeMap& route, Clock::time_point now) {
    auto s = settings.find(dst);
    if (s == settings.end() || mux == nullptr) {
        return "";
    }
    Program program;
    {
        // The lock covers only copying the program out, so the engine calls below run without it.
        std::lock_guard<std::recursive_mutex> guard(mux->lock);
        program = programOf(*mux, sp.program_number, route);
    }
    const Key key{dst, sp.sid, sp.program_number};
    if (program.pids.empty()) {
        // Without its PMT a candidate cannot go on air anyway; it is judged once it has one.
        return "";
    }
    // Only candidates that reach this point are marked, and endPass drops the state of the others.
    judged.insert(key);

    SwitchTriggers::Sample sample;
    sample.now = now;
    sample.pcr_pid = program.pcr_pid;
    sample.cc_wrap = EthLinuxIf::CC_ERROR_WRAP;
    // The subtraction is done in uint32_t, so a wrapped clock still gives the right age: now_ms 5
    // and last_pcr_ms 0xFFFFFFFB give 10 ms.
    const uint32_t now_ms = EthLinuxIf::watchClockMs();
    for (const auto& [pid, component] : program.pids) {
        // Recorded so that endPass keeps this PID watched.
        wanted.emplace(sp.sid, pid);
        // Every pass: an input set up again on the SID starts with clear action words.
        engine.watchPid(sp.sid, pid, true);
        const EthLinuxIf::PidWatch w = engine.readPidWatch(sp.sid, pid);
        sample.pids[pid] = SwitchTriggers::PidCounts{w.packets, w.cc_errors, component};
        // last_pcr_ms 0 is taken as no PCR seen, and last_pcr stays unset.
        if (pid == program.pcr_pid && w.last_pcr_ms != 0) {
            sample.last_pcr = now - std::chrono::milliseconds(static_cast<uint32_t>(now_ms - w.last_pcr_ms));
        }
    }
    // operator[] creates a fresh state the first time a candidate is judged.
    return SwitchTriggers::judge(s->second, sample, states[key]);
}

void TriggerWatch::endPass() {
    for (const auto& entry : watched) {
        if (wanted.count(entry) == 0) {
            // A PID watched last pass that no judge() asked for this pass has its watch turned
            // off.
            engine.watchPid(entry.first, entry.second, false);
        }
    }
    watched = std::move(wanted);
    // Cleared after the move so that the next pass starts from an empty set.
    wanted.clear();
    for (auto it = states.begin(); it != states.end();) {
        it = judged.count(it->first) != 0 ? std::next(it) : states.erase(it);
    }
    judged.clear();
}

void TriggerWatch::forgetInput(unsigned sid) {
    for (auto it = states.begin(); it != states.end();) {
        // The second element of the key is the input SID.
        it = std::get<1>(it->first) == sid ? states.erase(it) : std::next(it);
    }
    for (auto it = watched.begin(); it != watched.end();) {
        // These entries are erased without calling watchPid, so endPass will not turn them off.
        it = it->first == sid ? watched.erase(it) : std::next(it);
    }
}
