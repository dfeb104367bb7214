/*
 * Keeps the watched inputs in one map under `lock_`, which watch, forget and setLimit change and
 * which poll reads. A thread started by start() runs poll every POLL until stop(). Locks are
 * always taken in the same order, `lock_` first and the demultiplexer's lock second. `wake_` is
 * called only after `lock_` has been released.
 */
#include "silencewatcher.h"

#include <glog/logging.h>
#include <pthread.h>

#include <vector>

#include "dvb/inputmux.h"
#include "net/linux_pf_packet/ethlinuxif.h"
#include "utils.h"

SilenceWatcher::SilenceWatcher(EthLinuxIf& engine, std::function<void()> wake)
    : engine_(engine), wake_(std::move(wake)) {}

SilenceWatcher::~SilenceWatcher() {
    // The polling thread uses this object, so it must be joined before any member is destroyed.
    stop();
}

std::string SilenceWatcher::alarmText(std::chrono::milliseconds limit) {
    return utils::string_format("no packets for %lld ms", static_cast<long long>(limit.count()));
}

void SilenceWatcher::setLimit(std::chrono::milliseconds limit) {
    std::lock_guard<std::mutex> guard(lock_);
    // An unchanged limit keeps the raised alarms and the silence timers as they are.
    if (limit == limit_) {
        return;
    }
    for (auto& entry : inputs_) {
        // clearAlarm compares the alarm with the old text, so it has to run before `text_`
        // changes. Restarting each silence timer means an input is judged against the new limit
        // from now, not from a packet seen under the old one.
        clearAlarm(entry.second);
        entry.second.last_packet = Clock::now();
    }
    limit_ = limit;
    text_ = alarmText(limit);
}

std::chrono::milliseconds SilenceWatcher::limit() const {
    std::lock_guard<std::mutex> guard(lock_);
    return limit_;
}

void SilenceWatcher::watch(const std::unordered_map<unsigned, InputMux*>& inputs) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = inputs_.begin(); it != inputs_.end();) {
        auto listed = inputs.find(it->first);
        // An entry is dropped when its SID is no longer listed or now maps to a different
        // demultiplexer; in the second case the loop below adds it again from scratch.
        if (listed == inputs.end() || listed->second != it->second.mux) {
            clearAlarm(it->second);
            it = inputs_.erase(it);
        } else {
            ++it;
        }
    }
    const Clock::time_point now = Clock::now();
    for (const auto& [sid, mux] : inputs) {
        if (inputs_.count(sid) != 0) {
            continue;
        }
        Watched& w = inputs_[sid];
        w.mux = mux;
        // peek leaves the counter as it is. The current count is the baseline, and silence is
        // timed from the moment watching began.
        w.last_count = engine_.peekStreamBytes(sid);
        w.last_packet = now;
    }
}

void SilenceWatcher::forget(unsigned sid) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = inputs_.find(sid);
    if (it != inputs_.end()) {
        clearAlarm(it->second);
        inputs_.erase(it);
    }
}

bool SilenceWatcher::watching(unsigned sid) const {
    std::lock_guard<std::mutex> guard(lock_);
    return inputs_.count(sid) != 0;
}

void SilenceWatcher::clearAlarm(Watched& w) {
    // Only inputs this watcher marked silent have an alarm for it to take back.
    if (!w.silent) {
        return;
    }
    w.silent = false;
    std::lock_guard<std::recursive_mutex> guard(w.mux->lock);
    // An alarm with different text was raised by someone else and is left alone.
    if (w.mux->alarm == text_) {
        w.mux->alarm.clear();
    }
}

void SilenceWatcher::poll(Clock::time_point now) {
    bool woke = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A limit of 0 or less turns checking off, and `wake` is not called.
        if (limit_.count() <= 0) {
            return;
        }
        for (auto& [sid, w] : inputs_) {
            const uint32_t count = engine_.peekStreamBytes(sid);
            // A count of 1500 followed by 3000 means packets. 1500 followed by 1500 does not, and
            // neither does 0 after a status pass cleared the counter.
            if (count != 0 && count != w.last_count) {
                w.last_packet = now;
                if (w.silent) {
                    LOG(INFO) << "IN SID " << sid << " receiving again";
                    clearAlarm(w);
                }
            } else if (!w.silent && now - w.last_packet >= limit_) {
                w.silent = true;
                LOG(WARNING) << "IN SID " << sid << " " << text_;
                std::lock_guard<std::recursive_mutex> mux_guard(w.mux->lock);
                // An alarm already raised (the PAT's) says as much.
                if (w.mux->alarm.empty()) {
                    w.mux->alarm = text_;
                    woke = true;
                }
            }
            w.last_count = count;
        }
    }
    // `lock_` is not recursive, so calling `wake` after releasing it lets the callback call back
    // into this watcher.
    if (woke) {
        wake_();
    }
}

void SilenceWatcher::start() {
    std::lock_guard<std::mutex> guard(lock_);
    // A thread that is already running is not started a second time.
    if (thread_.joinable()) {
        return;
    }
    // The flag is cleared so that start works again after stop.
    stopping_ = false;
    thread_ = std::thread(&SilenceWatcher::run, this);
}

void SilenceWatcher::stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The flag is set under the lock so the wait's predicate cannot miss it between its check
        // and its sleep.
        stopping_ = true;
    }
    stop_cv_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void SilenceWatcher::run() {
    pthread_setname_np(pthread_self(), "silence");
    Clock::time_point next = Clock::now();
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(lock_);
            // Deadlines step by POLL from the previous one, so time spent in poll does not stretch
            // the cadence.
            next += POLL;
            const Clock::time_point now = Clock::now();
            // Behind by more than a poll (the machine stalled): go on from now.
            if (next < now) {
                next = now + POLL;
            }
            // wait_until returns true only when stop() has set the flag; a timeout falls through
            // to the next poll.
            if (stop_cv_.wait_until(guard, next, [this] { return stopping_; })) {
                return;
            }
        }
        // poll takes `lock_` itself, so it is called outside the scope above.
        poll(Clock::now());
    }
}
