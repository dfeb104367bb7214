#include "switchdecision.h"

namespace {

// A timeout setting in milliseconds; absent, 0 or negative: none.
std::chrono::milliseconds timeoutOf(const std::optional<int>& seconds) {
    if (!seconds || *seconds <= 0) {
        return std::chrono::milliseconds(0);
    }
    return std::chrono::milliseconds(static_cast<int64_t>(*seconds) * 1000);
}

}  // namespace

bool SwitchDecision::switchingUp(const Input& in) {
    return in.target && in.current && in.target->sp != in.current->sp &&
           in.target->priority < in.current->priority;
}

SwitchDecision SwitchDecision::decide(const Input& in) {
    SwitchDecision d;
    if (!in.target && !in.current) {
        return d;
    }
    if (in.target && in.current && in.target->sp == in.current->sp) {
        return d;
    }
    if (!in.target) {
        // Nothing healthy to go to: the program on air stays with its error while it is still a
        // candidate, and goes at once when it is not.
        if (in.current_in_target) {
            d.action = KEEP;
            return d;
        }
        d.immediate = true;
    } else if (!in.current) {
        d.immediate = true;
    } else {
        d.immediate = !in.current_in_target || *in.current_in_target != in.current->priority;
        d.higher = switchingUp(in);
        if (d.higher && in.oneshot) {
            d.immediate = true;
        }
    }

    if (d.immediate) {
        d.action = SWITCH;
        return d;
    }
    if (in.timer && in.timer->armed_for == in.current->sp) {
        if (in.now >= in.timer->deadline) {
            d.action = SWITCH;
            d.expired = true;
        } else {
            d.action = WAIT;
        }
        return d;
    }
    std::chrono::milliseconds timeout;
    if (d.higher) {
        if (in.up_auto && *in.up_auto == 0) {
            d.action = STAY;
            return d;
        }
        timeout = timeoutOf(in.up_timeout_s);
    } else {
        timeout = timeoutOf(in.down_timeout_s);
    }
    if (timeout.count() == 0) {
        d.action = SWITCH;
        return d;
    }
    d.action = ARM;
    d.timeout = timeout;
    d.deadline = in.now + timeout;
    return d;
}

const char* toString(SwitchDecision::Action action) {
    switch (action) {
        case SwitchDecision::ALIGNED:
            return "aligned";
        case SwitchDecision::KEEP:
            return "keep";
        case SwitchDecision::SWITCH:
            return "switch";
        case SwitchDecision::WAIT:
            return "wait";
        case SwitchDecision::ARM:
            return "arm";
        case SwitchDecision::STAY:
            return "stay";
    }
    return "?";
}
