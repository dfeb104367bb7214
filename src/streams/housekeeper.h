#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "dvb/programinformation.h"
#include "orm/node.h"
#include "orm/remuxrecord.h"
#include "switchdecision.h"

class ConfigMonitor;
class EthLinuxIf;
class OutputMux;
class SilenceWatcher;
class SqlitePersister;
class StreamManager;
class TriggerWatch;

// The control loop of the daemon. Its main thread ("housekeeper") turns the configuration
// database into live streams, builds and applies the remux table with its source switching,
// measures the receive interfaces and mirrors the status of every stream into the status
// database once a second; a second thread watches the configuration database and wakes the loop
// when it changes. With "mux_input_silence_ms" set, a third thread notices inputs that stopped
// receiving and wakes the loop for an early switch.
//
// Only the main thread touches the persister, the stream manager, the status trees and the remux
// tables; the others touch the wake-up flags, under the mutex.
class HouseKeeper {
  public:
    using Clock = std::chrono::steady_clock;
    using ProgramTable = std::unordered_map<StreamProgram, RemuxProperties>;
    // output SID -> its programs
    using RemuxTable = std::unordered_map<unsigned int, ProgramTable>;
    using SwitchTimer = SwitchDecision::Timer;

    // Why the loop woke up.
    enum Wake { WAKE_TIMEOUT, WAKE_CONFIG, WAKE_SILENCE, WAKE_STOP };

    static constexpr int FIRST_INTERFACE_CONFIG_ID = 26;
    static constexpr unsigned INTERFACE_COUNT = 2;
    static constexpr auto PASS_INTERVAL = std::chrono::seconds(1);

    // On the daemon's stream manager and network engine.
    HouseKeeper();
    // On a manager and engine of the caller's; `persister` may be given here for tests that run
    // the steps without the threads.
    HouseKeeper(StreamManager& manager, EthLinuxIf& engine, SqlitePersister* persister = nullptr);
    // Stops the threads.
    ~HouseKeeper();
    HouseKeeper(const HouseKeeper&) = delete;
    HouseKeeper& operator=(const HouseKeeper&) = delete;

    // Takes the persister over and starts the threads. Returns 0.
    int start(SqlitePersister* persister);
    // Ends the threads and waits for them (the daemon never stops; tests do).
    void stop();

    void mainThread();
    void configMonitorThread();

    // Start-up of the main thread: the status database opened, the output streams created, the
    // status nodes cleared. A failure of the first two is fatal.
    void startUp();
    // Reads settings, alarm definitions, input streams and remux records, and applies them only
    // when every read succeeded; false (logged) when the running configuration was kept.
    bool reload();
    // Target table from the current records again: services and health may have changed.
    void rebuildRemuxTable();
    // Switching, interface measurement and status; each step's database failure is logged and
    // the others still run.
    void pass();
    // Waits for a wake-up until `deadline` on the steady clock.
    Wake waitForWake(Clock::time_point deadline);
    // What the configuration monitor calls.
    void notifyConfigChanged();
    void notifySilence();

    void maintenanceAddRemoveStreams(const std::vector<Node>& configs);
    void maintenanceUpdateInterfaceStatus();
    void maintenanceUpdateStatus();
    void buildRemuxTable(const std::vector<RemuxRecord>& records);
    void synchronizeRemuxTable();
    int getServiceAlarmCount(const StreamProgram& sp);

    // Records as buildRemuxTable takes them: fragments of one row merged, and rows that name no
    // input stream, no live output or attributes of the wrong kind left out (logged when `log`).
    std::vector<RemuxRecord> usableRemuxRecords(const std::vector<RemuxRecord>& records, bool log) const;
    // The integer setting, or nothing when it is absent (settings that are not integers are
    // dropped when read).
    std::optional<int> setting(const std::string& name) const;
    // Copies each input's current alarm into its status tree, for a switch decided before the
    // next status visit.
    void refreshInputAlarms();

    uint64_t reloadCount() const { return reloads.load(); }
    uint64_t passCount() const { return passes.load(); }
    SilenceWatcher& silenceWatcher() { return *silence; }
    TriggerWatch& triggerWatch() { return *triggers; }

    // State of the loop (main thread only).
    RemuxTable target;
    RemuxTable applied;
    std::unordered_map<unsigned int, SwitchTimer> timers;
    AttributeMap system_settings;
    std::vector<Node> configuration;
    std::vector<RemuxRecord> remux_records;
    std::vector<Node> status_rows;
    std::vector<Node> rows_to_delete;
    std::vector<Node*> nodes_to_write;
    Node interface_nodes[INTERFACE_COUNT];
    int64_t last_interface_sample_ns = 0;
    // Some configuration could not make its stream: tried again each pass.
    bool creation_failed = false;
    // Replaces the steady clock of the switch timers (tests).
    std::function<Clock::time_point()> now = [] { return Clock::now(); };

  private:
    // Takes every candidate of the input off every output, its timers and its watch: before the
    // input goes, so that nothing refers to it and its SID can be used again.
    void withdrawInput(unsigned int sid);
    // Why a candidate fails by its alarms or its input's TS error ("" when it does not); a count
    // that cannot be read keeps the last verdict.
    std::string candidateError(const StreamProgram& sp, const RemuxTable& previous, unsigned int dst);
    // The input's TS error text, "" when it has none.
    std::string transportError(const StreamProgram& sp) const;
    // The failover triggers of the outputs from their configuration.
    void readTriggerSettings(const std::vector<Node>& outputs);
    // A pending "mux_switch_up_oneshot" of the output, consumed; a database failure counts as
    // no request.
    bool takeOneshot(unsigned int sid);
    // The applied program registered with its input's demultiplexer again where it was lost.
    void ensureRegistered(const StreamProgram& sp, OutputMux& out);
    void synchronizeOutput(unsigned int sid);
    void updateSilenceWatch();

    StreamManager& manager;
    EthLinuxIf& engine;
    SqlitePersister* persister = nullptr;
    std::thread main_thread;
    std::thread monitor_thread;
    bool config_changed = false;
    bool source_silent = false;
    bool stopping = false;
    std::condition_variable wake_up;
    std::mutex mutex;
    std::unique_ptr<ConfigMonitor> monitor;
    std::unique_ptr<SilenceWatcher> silence;
    std::unique_ptr<TriggerWatch> triggers;
    // The failure of the last reload, empty when it succeeded.
    std::string reload_failure;
    std::atomic<uint64_t> reloads{0};
    std::atomic<uint64_t> passes{0};
};
