#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

// The management side's bitrate alarms, which the daemon only counts: for every enabled "bitrate"
// alarm definition, an elementary stream whose "bitrate" stays below the definition's threshold
// for the hold time gets an alarm row, and loses it as soon as the bitrate is back. The daemon
// counts those rows against the stream's service, so an output fails over when a source keeps
// sending its tables but its video (or audio) has stopped.
//
// Only video and audio streams are watched: subtitles, teletext and data streams are silent for
// long stretches in normal operation and would fail a healthy source.
//
// A definition's threshold is its "threshold" column (bits per second) when the configuration
// database has one and it is set, otherwise the watcher's default. Rows of definitions that are
// no longer enabled are cleared. Each evaluation reads the definitions, then reads and changes
// the status database in one immediate transaction under the busy timeout.
class AlarmWatcher {
  public:
    using Clock = std::chrono::steady_clock;

    struct Change {
        bool raised = false;
        int node_id = 0;
        int pid = -1;
        int definition = 0;
        int64_t bitrate = 0;
        int64_t threshold = 0;
    };

    AlarmWatcher(const std::string& cfg_path, const std::string& status_path, int64_t default_threshold,
                 std::chrono::seconds hold);

    // One evaluation at time `now`; returns the rows raised and cleared. Throws DatabaseException.
    std::vector<Change> evaluate(Clock::time_point now);

    // Evaluates every `interval` until `stop` returns true, reporting each change; a failed
    // evaluation is reported and retried at the next interval.
    template <typename Stop, typename Report, typename Failure>
    void run(std::chrono::milliseconds interval, Stop stop, Report report, Failure failure);

  private:
    std::string cfg_path;
    std::string status_path;
    int64_t default_threshold;
    std::chrono::seconds hold;
    // Since when the bitrate attribute row (of that node) has been below a definition's
    // threshold: (node id, attribute row id, definition id) -> first time seen below.
    std::map<std::tuple<int, int, int>, Clock::time_point> below_since;
};

template <typename Stop, typename Report, typename Failure>
void AlarmWatcher::run(std::chrono::milliseconds interval, Stop stop, Report report, Failure failure) {
    auto next = Clock::now();
    while (!stop()) {
        try {
            for (const Change& change : evaluate(Clock::now())) {
                report(change);
            }
        } catch (const std::exception& e) {
            failure(e);
        }
        next += interval;
        const auto now = Clock::now();
        if (next < now) {
            next = now;
        }
        // Short sleeps, so that a stop request is seen promptly.
        while (!stop() && Clock::now() < next) {
            std::this_thread::sleep_for(
                std::min<Clock::duration>(next - Clock::now(), std::chrono::milliseconds(100)));
        }
    }
}
