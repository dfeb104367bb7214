#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

class EthLinuxIf;
class InputMux;

// Notices within milliseconds that an input stopped receiving, where the demultiplexer's PAT
// supervision takes two seconds: it looks at the engine's byte counter of each watched input
// every 20 ms (the engine's packet path is not touched), and when the counter has not moved for
// the limit, it raises the input's alarm ("no packets for N ms", the text the status tree and
// source switching read) and calls `wake`. The alarm is taken back as soon as packets come
// again; switching back is then up to the usual rules.
//
// The counter is cleared by each status pass; a counter at 0 therefore means "nothing since it
// was cleared", and only a count that differs from the last one seen and is not 0 means packets.
class SilenceWatcher {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds POLL{20};

    SilenceWatcher(EthLinuxIf& engine, std::function<void()> wake);
    ~SilenceWatcher();
    SilenceWatcher(const SilenceWatcher&) = delete;
    SilenceWatcher& operator=(const SilenceWatcher&) = delete;

    // 0 switches watching off and takes back the alarms it raised.
    void setLimit(std::chrono::milliseconds limit);
    std::chrono::milliseconds limit() const;
    // Inputs to watch from now on, SID -> demultiplexer. Inputs no longer listed are forgotten;
    // an input must be taken off (here or by forget()) before its demultiplexer goes.
    void watch(const std::unordered_map<unsigned, InputMux*>& inputs);
    void forget(unsigned sid);
    bool watching(unsigned sid) const;

    // Polls from a thread of its own until stop().
    void start();
    void stop();
    // One look at every watched input.
    void poll(Clock::time_point now);

    static std::string alarmText(std::chrono::milliseconds limit);

  private:
    struct Watched {
        InputMux* mux = nullptr;
        uint32_t last_count = 0;
        Clock::time_point last_packet;
        bool silent = false;
    };
    void run();
    // Takes back the alarm of an input if it is still ours.
    void clearAlarm(Watched& w);

    EthLinuxIf& engine_;
    const std::function<void()> wake_;
    mutable std::mutex lock_;
    std::condition_variable stop_cv_;
    std::unordered_map<unsigned, Watched> inputs_;
    std::chrono::milliseconds limit_{0};
    std::string text_;
    bool stopping_ = false;
    std::thread thread_;
};
