#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "dvb/programinformation.h"

// What to do about the program on air of one output in one pass: the rules of source switching
// on their own, without multiplexers, databases or clocks of their own, so that every case can be
// checked by itself.
//
// t is the candidate the target table wants on air (the first healthy one in priority order), c
// the program on air. A program that left the candidates is replaced at once; a switch to a
// better source waits "mux_switch_up_timeout" seconds (or for the operator when
// "mux_switch_up_auto" is 0, unless a one-shot request is pending); a switch to an equal or worse
// source waits "mux_switch_down_timeout" seconds. With no healthy candidate the program on air
// stays while it is still a candidate: an output with a single source does not go black on an
// alarm of that source.
class SwitchDecision {
  public:
    using Clock = std::chrono::steady_clock;

    struct Candidate {
        StreamProgram sp;
        int priority = 0;
    };
    struct Timer {
        // The program on air when the timer was armed; the timer counts only while it stays.
        StreamProgram armed_for;
        Clock::time_point deadline;
    };
    struct Input {
        // t, with its priority in the target table.
        std::optional<Candidate> target;
        // c, with its priority as applied.
        std::optional<Candidate> current;
        // c's priority in the target table, when c is still a candidate.
        std::optional<int> current_in_target;
        // An operator's pending request to switch up (consulted only when switchingUp()).
        bool oneshot = false;
        std::optional<int> up_auto;
        std::optional<int> up_timeout_s;
        std::optional<int> down_timeout_s;
        std::optional<Timer> timer;
        Clock::time_point now;
    };

    enum Action {
        // Target and air agree, or there is neither: a timer goes.
        ALIGNED,
        // No healthy candidate, and the program on air is still one: it stays.
        KEEP,
        // Switch now: activate t (taking c off air), or take c off air when there is no t.
        SWITCH,
        // A timer armed for c runs.
        WAIT,
        // Arm a timer for c that ends at `deadline`.
        ARM,
        // A better source is healthy, but switching back is left to the operator.
        STAY,
    };

    // Both programs are there, differ, and t is preferred to c.
    static bool switchingUp(const Input& in);
    static SwitchDecision decide(const Input& in);

    Action action = ALIGNED;
    // The switch may not wait: c left the candidates or changed priority, one of the two is
    // missing, or the operator asked for it.
    bool immediate = false;
    bool higher = false;
    // SWITCH because the timer ran out.
    bool expired = false;
    // For ARM.
    std::chrono::milliseconds timeout{0};
    Clock::time_point deadline{};
};

const char* toString(SwitchDecision::Action action);

// Failover triggers of one output beyond TS errors and alarms, judged per candidate from what the
// engine measures on the candidate's PIDs (its components as the PMT lists them and the route
// carries them, and its PCR PID), one sample per pass. Every trigger is off while its setting is
// 0. A candidate that trips one fails like a silent one; the reason names what tripped.
//
// Rates (continuity errors, bitrate) are taken over a window from one sample to a later one at
// least WINDOW apart: a sample taken sooner (a pass woken early) keeps the last rates.
class SwitchTriggers {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds WINDOW{500};
    static constexpr unsigned TS_BITS = 188 * 8;

    struct Settings {
        // Continuity errors per second over the program's PIDs above which the candidate fails.
        int cc_errors_per_s = 0;
        // No PCR on the program's PCR PID for this long.
        int no_pcr_ms = 0;
        // The program's bitrate below this floor, for low_bitrate_ms (0: one window below it).
        int min_bitrate_kbps = 0;
        int low_bitrate_ms = 0;
        // A component without packets for this long.
        int missing_component_ms = 0;

        bool any() const {
            return cc_errors_per_s > 0 || no_pcr_ms > 0 || min_bitrate_kbps > 0 || missing_component_ms > 0;
        }
        bool operator==(const Settings& o) const {
            return cc_errors_per_s == o.cc_errors_per_s && no_pcr_ms == o.no_pcr_ms &&
                   min_bitrate_kbps == o.min_bitrate_kbps && low_bitrate_ms == o.low_bitrate_ms &&
                   missing_component_ms == o.missing_component_ms;
        }
    };

    // The engine's counts of one PID (wrapping: packets at 2^32, errors at cc_wrap).
    struct PidCounts {
        uint32_t packets = 0;
        uint32_t cc_errors = 0;
        // A component of the program (the PCR PID alone is none).
        bool component = true;
    };
    // One look at a candidate.
    struct Sample {
        Clock::time_point now;
        // Every PID of the program: components and the PCR PID.
        std::map<int, PidCounts> pids;
        // -1: no PCR PID known (no PMT yet); the PCR trigger waits for one.
        int pcr_pid = -1;
        // The latest PCR on it, absent when none came.
        std::optional<Clock::time_point> last_pcr;
        uint32_t cc_wrap = 1u << 24;
    };
    // What one judgement leaves for the next.
    struct State {
        bool started = false;
        // Watching began: PCRs and components count as missing from here.
        Clock::time_point since;
        Clock::time_point window_start;
        std::map<int, PidCounts> at_window_start;
        // Per component: its last count, and when it last moved.
        std::map<int, std::pair<uint32_t, Clock::time_point>> components;
        // Of the last full window.
        std::optional<double> cc_errors_per_s;
        std::optional<int64_t> kbps;
        std::optional<Clock::time_point> low_since;
    };

    // The reason the candidate fails, "" when it is healthy. Pure: only `state` changes.
    static std::string judge(const Settings& settings, const Sample& sample, State& state);
};
