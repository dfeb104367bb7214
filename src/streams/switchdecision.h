#pragma once

#include <chrono>
#include <optional>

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
