/*
 * Holds the switching rules and the failover triggers as plain functions of their arguments.
 * decide walks a fixed chain of cases built from what is on air, what the target table wants and
 * any running timer, and returns one action along with the flags that led to it. judge turns one
 * sample of PID counts into a failure reason. It carries counts, window rates and timestamps in a
 * State that the caller must pass back on the next pass for the same candidate; a fresh State
 * restarts watching.
 */
#include "switchdecision.h"

#include <cmath>
#include <cstdio>

namespace {

// A timeout setting in milliseconds; absent, 0 or negative: none.
std::chrono::milliseconds timeoutOf(const std::optional<int>& seconds) {
    // 3 gives 3000 ms. Widening to int64_t before multiplying keeps large settings from
    // overflowing int.
    if (!seconds || *seconds <= 0) {
        return std::chrono::milliseconds(0);
    }
    return std::chrono::milliseconds(static_cast<int64_t>(*seconds) * 1000);
}

}  // namespace

bool SwitchDecision::switchingUp(const Input& in) {
    // A lower priority number is the preferred one: target priority 1 against current priority 2
    // is a switch up.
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
        // No longer a candidate and nothing to replace it: it comes off air now.
        d.immediate = true;
    } else if (!in.current) {
        d.immediate = true;
    } else {
        // Waiting applies only to a program that is still a candidate at the priority it was
        // applied with. Applied at 2 but now listed at 1, or dropped altogether, switches now.
        d.immediate = !in.current_in_target || *in.current_in_target != in.current->priority;
        d.higher = switchingUp(in);
        // A pending one-shot request skips both the up timeout and the up_auto hold.
        if (d.higher && in.oneshot) {
            d.immediate = true;
        }
    }

    if (d.immediate) {
        d.action = SWITCH;
        return d;
    }
    // From here both programs exist. A timer armed for another program on air is ignored, and a
    // new one is armed below.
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
        // An unset up_auto means automatic; only an explicit 0 holds the switch up for the
        // operator.
        if (in.up_auto && *in.up_auto == 0) {
            d.action = STAY;
            return d;
        }
        timeout = timeoutOf(in.up_timeout_s);
    } else {
        timeout = timeoutOf(in.down_timeout_s);
    }
    // A zero timeout switches in this pass rather than arming a timer that ends now.
    if (timeout.count() == 0) {
        d.action = SWITCH;
        return d;
    }
    d.action = ARM;
    d.timeout = timeout;
    // With a down timeout of 5 s: ARM, timeout 5000 ms, deadline now plus 5 s.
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

namespace {

int64_t msBetween(SwitchTriggers::Clock::time_point from, SwitchTriggers::Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

void add(std::string& reasons, const std::string& reason) {
    reasons += (reasons.empty() ? "" : ", ") + reason;
}

}  // namespace

std::string SwitchTriggers::judge(const Settings& settings, const Sample& sample, State& state) {
    const Clock::time_point now = sample.now;
    // A state not yet started is reset in full, and this sample becomes the first window's
    // baseline, so nothing counts as missing before this moment.
    if (!state.started) {
        state = State{};
        state.started = true;
        state.since = now;
        state.window_start = now;
        state.at_window_start = sample.pids;
    }

    // Components: a count that moved is a packet seen; one new to the PMT starts from now.
    std::map<int, std::pair<uint32_t, Clock::time_point>> components;
    // Only component PIDs are kept, and components gone from the sample drop out of the state. A
    // PID whose count stays at 100 keeps its old time, so its silence ages.
    for (const auto& [pid, counts] : sample.pids) {
        if (!counts.component) {
            continue;
        }
        auto known = state.components.find(pid);
        if (known == state.components.end()) {
            components[pid] = {counts.packets, now};
        } else {
            components[pid] = {counts.packets,
                               counts.packets != known->second.first ? now : known->second.second};
        }
    }
    state.components = std::move(components);

    // Rates over the window; PIDs that came or went meanwhile count from the next one.
    if (now - state.window_start >= WINDOW) {
        const double seconds = std::chrono::duration<double>(now - state.window_start).count();
        uint64_t errors = 0;
        uint64_t packets = 0;
        for (const auto& [pid, counts] : sample.pids) {
            auto before = state.at_window_start.find(pid);
            if (before == state.at_window_start.end()) {
                continue;
            }
            // Masking with cc_wrap - 1 undoes the wrap when cc_wrap is a power of two: 0xFFFFFE
            // followed by 1, with 2^24, gives 3. The uint32_t cast does the same for packets at
            // 2^32.
            errors += (counts.cc_errors - before->second.cc_errors) & (sample.cc_wrap - 1);
            packets += static_cast<uint32_t>(counts.packets - before->second.packets);
        }
        state.cc_errors_per_s = static_cast<double>(errors) / seconds;
        // 1000 packets over 0.5 s give 1000 * 1504 / 0.5 / 1000 = 3008 kbit/s.
        state.kbps = static_cast<int64_t>(static_cast<double>(packets) * TS_BITS / seconds / 1000);
        if (settings.min_bitrate_kbps > 0 && *state.kbps < settings.min_bitrate_kbps) {
            if (!state.low_since) {
                // Low time counts from the start of the first low window, not from its end.
                state.low_since = state.window_start;
            }
        } else {
            state.low_since.reset();
        }
        state.window_start = now;
        state.at_window_start = sample.pids;
    }

    std::string reasons;
    // Before the first full window no rate exists, and this trigger stays quiet.
    if (settings.cc_errors_per_s > 0 && state.cc_errors_per_s &&
        *state.cc_errors_per_s > settings.cc_errors_per_s) {
        add(reasons, "cc errors " + std::to_string(std::lround(*state.cc_errors_per_s)) + "/s");
    }
    if (settings.no_pcr_ms > 0 && sample.pcr_pid >= 0) {
        const Clock::time_point last =
            sample.last_pcr && *sample.last_pcr > state.since ? *sample.last_pcr : state.since;
        const int64_t age = msBetween(last, now);
        if (age >= settings.no_pcr_ms) {
            add(reasons, "no PCR " + std::to_string(age) + " ms");
        }
    }
    if (settings.min_bitrate_kbps > 0 && state.low_since &&
        msBetween(*state.low_since, now) >= settings.low_bitrate_ms) {
        add(reasons, "bitrate " + std::to_string(*state.kbps) + " kbit/s < " +
                         std::to_string(settings.min_bitrate_kbps));
    }
    if (settings.missing_component_ms > 0) {
        for (const auto& [pid, seen] : state.components) {
            // A component new to the PMT was given `now` above, so it gets the full setting as
            // grace.
            if (msBetween(seen.second, now) >= settings.missing_component_ms) {
                char hex[16];
                snprintf(hex, sizeof(hex), "0x%x", static_cast<unsigned>(pid));
                add(reasons, std::string("component ") + hex + " missing");
            }
        }
    }
    return reasons;
}
