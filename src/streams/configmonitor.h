#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

class Inotify;
class InotifyWatch;

// Body of the housekeeper's configuration-monitor thread: watches the configuration database
// and calls `wake` whenever the management side may have changed it, so that the housekeeper
// reloads at once instead of at its next pass.
//
// A change is a write to the database file, a write to its write-ahead log "<path>-wal" (a
// writer in WAL mode leaves the main file alone until a checkpoint), or the file being replaced
// by a rename over it or by delete and create, after which the new file is watched. When the
// watches cannot be set up (typically: the file does not exist yet) the monitor tries again
// every `retry`, logging a failure once rather than once per attempt, and wakes the housekeeper
// when it watches again, since changes may have gone unseen meanwhile.
class ConfigMonitor {
  public:
    using WakeFunction = std::function<void()>;

    ConfigMonitor(const std::string& path, WakeFunction wake,
                  std::chrono::milliseconds retry = std::chrono::seconds(1));
    ~ConfigMonitor();
    ConfigMonitor(const ConfigMonitor&) = delete;
    ConfigMonitor& operator=(const ConfigMonitor&) = delete;

    // Watches until stop() is called; in the daemon that is never.
    void run();
    // Makes run() return soon; callable from any thread.
    void stop();

    // Whether the database file is watched right now.
    bool watching() const { return watching_.load(); }
    // Attempts to set up the watches that failed so far.
    unsigned failedAttempts() const { return failed_attempts_.load(); }

  private:
    // Sets up the watches and handles events until stopped; throws when the watches cannot be
    // set up or reading fails.
    void watchSession();
    // Handles the queued events; true when the database may have changed.
    bool handleEvents(Inotify& inotify, InotifyWatch& dir, InotifyWatch& file, InotifyWatch& wal);
    // Waits up to `timeout_ms` (-1: for ever) for the stop request or, with `fd` >= 0, for `fd`
    // to become readable; true when stopped.
    bool waitFor(int fd, int timeout_ms);

    const std::string path_;
    const std::string dir_;
    const std::string name_;
    const WakeFunction wake_;
    const std::chrono::milliseconds retry_;
    int stop_fd_ = -1;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> watching_{false};
    std::atomic<unsigned> failed_attempts_{0};
    // The failure logged last; empty while the watches are set up.
    std::string last_failure_;
};
