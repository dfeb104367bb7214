/*
 * Runs the housekeeping thread, which keeps the streams, the source switching of each output and
 * the status database in step with the configuration database. After startUp, the loop runs one
 * pass every PASS_INTERVAL: it reloads the configuration when asked, builds `target` (each
 * output's candidate programs, with at most one marked active), and moves `applied` (what each
 * output multiplexer carries) towards it through SwitchDecision. It then writes interface and
 * stream status in one transaction. The ConfigMonitor thread and the SilenceWatcher end the wait
 * early through the mutex-guarded flags and `wake_up`. A silence leads to an immediate re-decision
 * of the switch without a status pass.
 */
#include "housekeeper.h"

#include <glog/logging.h>
#include <pthread.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "configmonitor.h"
#include "dvb/inputmux.h"
#include "dvb/outputmux.h"
#include "inputstream.h"
#include "net/linux_pf_packet/ethlinuxif.h"
#include "orm/attributenames.h"
#include "orm/sqlitepersister.h"
#include "outputstream.h"
#include "silencewatcher.h"
#include "streammanager.h"
#include "triggerwatch.h"
#include "utils.h"

namespace {

// Milliseconds without a packet after which an input that feeds an output counts as failed;
// absent or 0: only the demultiplexer's PAT supervision judges inputs.
const std::string MUX_INPUT_SILENCE_MS = "mux_input_silence_ms";
// This setting turns the engine's delay recovery on only when it is 1; any other value, or no
// value, turns it off.
const std::string MUX_DELAY_RECOVERY = "mux_delay_recovery";

// The status database is cleared up to this many times at start, 5 ms apart, before the stale rows
// are left in place. That is about a quarter second of sleeping, plus each attempt's own busy
// wait.
constexpr int CLEAR_ATTEMPTS = 50;

// Monotonic time for bitrate intervals, unaffected by steps of the system clock.
int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Remux attributes that the output multiplexer reads as integers.
bool isIntegerRemuxAttribute(const std::string& name) {
    return name == AUDIO_STREAM_PID || name == SUBTITLE_STREAM_PID || name == PCR_SYNC;
}

// Returns the first active program in the table's order, or null. buildRemuxTable marks at most
// one program active per output.
const StreamProgram* activeIn(const HouseKeeper::ProgramTable& table) {
    for (const auto& [sp, properties] : table) {
        if (properties.active) {
            return &sp;
        }
    }
    return nullptr;
}

}  // namespace

// Wires the process-wide manager and engine. There is no persister until start() supplies one.
HouseKeeper::HouseKeeper() : HouseKeeper(StreamManager::getInstance(), EthLinuxIf::getInstance()) {}

// notifySilence only sets a flag under the mutex, so the watcher may call it from another thread.
HouseKeeper::HouseKeeper(StreamManager& manager_, EthLinuxIf& engine_, SqlitePersister* persister_)
    : manager(manager_),
      engine(engine_),
      persister(persister_),
      silence(std::make_unique<SilenceWatcher>(engine_, [this] { notifySilence(); })),
      triggers(std::make_unique<TriggerWatch>(engine_)) {}

// Both threads use this object, so they are stopped and joined before any member is destroyed.
HouseKeeper::~HouseKeeper() {
    stop();
}

// The main thread uses `persister` from startUp on, so it is assigned before either thread starts.
int HouseKeeper::start(SqlitePersister* persister_) {
    persister = persister_;
    // The monitor exists before its thread, so that stop() always finds it.
    monitor = std::make_unique<ConfigMonitor>(persister->configPath(), [this] { notifyConfigChanged(); });
    main_thread = std::thread(&HouseKeeper::mainThread, this);
    // A change reported before the main thread first waits stays in config_changed, so it is not
    // lost.
    monitor_thread = std::thread(&HouseKeeper::configMonitorThread, this);
    return 0;
}

// `stopping` is set under the mutex before the notify, so a waiter that is checking its predicate
// cannot miss it. The monitor thread is joined first, then the main thread. The silence watcher is
// stopped last, once nothing can tell it what to watch.
void HouseKeeper::stop() {
    {
        std::lock_guard<std::mutex> guard(mutex);
        stopping = true;
    }
    wake_up.notify_all();
    if (monitor) {
        monitor->stop();
    }
    if (monitor_thread.joinable()) {
        monitor_thread.join();
    }
    if (main_thread.joinable()) {
        main_thread.join();
    }
    silence->stop();
}

// Runs on the monitor thread. The flag stays set until waitForWake consumes it, so a change
// reported during a pass ends the next wait at once.
void HouseKeeper::notifyConfigChanged() {
    {
        std::lock_guard<std::mutex> guard(mutex);
        config_changed = true;
    }
    wake_up.notify_one();
}

void HouseKeeper::notifySilence() {
    {
        std::lock_guard<std::mutex> guard(mutex);
        source_silent = true;
    }
    wake_up.notify_one();
}

// Returns at the deadline, or as soon as a flag is set, by priority: stop, then configuration,
// then silence. Each flag except `stopping` is cleared as it is reported.
HouseKeeper::Wake HouseKeeper::waitForWake(Clock::time_point deadline) {
    std::unique_lock<std::mutex> guard(mutex);
    // On the steady clock: a step of the system clock must not stall the loop.
    wake_up.wait_until(guard, deadline, [this] { return stopping || config_changed || source_silent; });
    if (stopping) {
        return WAKE_STOP;
    }
    if (config_changed) {
        config_changed = false;
        // A silence noticed meanwhile is handled by the reload's pass as well.
        source_silent = false;
        return WAKE_CONFIG;
    }
    if (source_silent) {
        source_silent = false;
        return WAKE_SILENCE;
    }
    return WAKE_TIMEOUT;
}

void HouseKeeper::configMonitorThread() {
    pthread_setname_np(pthread_self(), "cfg_monitor");
    monitor->run();
}

// If the status database cannot be opened or the output streams cannot be read, LOG(FATAL) ends
// the process. Inputs arrive only with the first reload in mainThread.
void HouseKeeper::startUp() {
    try {
        persister->init();
    } catch (const DatabaseException& e) {
        LOG(FATAL) << "Cannot initialize database backend: " << e.what();
    }
    // Output streams are read once: they exist for the life of the process.
    std::vector<Node> outputs;
    try {
        persister->readStreamConfig(&outputs, STREAM_OUTPUT);
    } catch (const std::exception& e) {
        LOG(FATAL) << "Cannot read output streams: " << e.what();
    }
    maintenanceAddRemoveStreams(outputs);
    // Attempts count from 1: the 50th failure logs the error and leaves the loop, after 49 sleeps
    // of 5 ms.
    for (int attempt = 1;; ++attempt) {
        try {
            persister->deleteAllStatusNodes();
            break;
        } catch (const DatabaseException& e) {
            LOG(WARNING) << e.what();
            if (attempt == CLEAR_ATTEMPTS) {
                LOG(ERROR) << "Cannot clear status database, giving up";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

void HouseKeeper::mainThread() {
    pthread_setname_np(pthread_self(), "housekeeper");
    startUp();
    // Starts true, so the first iteration loads settings, alarms, inputs and remux records.
    bool reload_pending = true;
    for (;;) {
        // The deadline is taken before the work, so passes begin PASS_INTERVAL apart whatever a
        // pass costs. Silence wakes reuse the same deadline and so do not postpone the next pass.
        const Clock::time_point deadline = Clock::now() + PASS_INTERVAL;
        // A reload that could not read everything keeps the running configuration and is tried
        // again on the next pass, without waiting for another change.
        if (reload_pending) {
            reload_pending = !reload();
        } else if (creation_failed) {
            // Records that failed as invalid or out of memory are tried again on every pass,
            // against the configuration last read.
            maintenanceAddRemoveStreams(configuration);
        }
        rebuildRemuxTable();
        pass();

        Wake wake = waitForWake(deadline);
        while (wake == WAKE_SILENCE) {
            // An input fell silent: decide and apply the switch now, status follows.
            refreshInputAlarms();
            // The rebuild reads the TR101290_ERROR values just refreshed, through candidateError,
            // which can move the active candidate off the silent input.
            rebuildRemuxTable();
            try {
                synchronizeRemuxTable();
            } catch (const DatabaseException& e) {
                LOG(ERROR) << e.what();
            }
            wake = waitForWake(deadline);
        }
        if (wake == WAKE_STOP) {
            return;
        }
        if (wake == WAKE_CONFIG) {
            LOG(INFO) << "configutation changed";
            reload_pending = true;
        }
    }
}

// Returns false, keeping every running value, when any read throws DatabaseException. Returns true
// once everything has been replaced and applied.
bool HouseKeeper::reload() {
    AttributeMap settings;
    std::vector<AlarmDefinition> alarms;
    std::vector<Node> inputs;
    std::vector<RemuxRecord> records;
    std::vector<Node> outputs;
    // Everything is read before anything is replaced: a database that is busy right after the
    // change that woke us must not leave us without settings, alarms or sources.
    try {
        persister->loadSysSettings(settings);
        persister->readAlarmDefinitions(&alarms);
        persister->readStreamConfig(&inputs, STREAM_INPUT);
        persister->readRemuxConfig(&records);
        // Only for the failover triggers: the output streams themselves stay as started.
        persister->readStreamConfig(&outputs, STREAM_OUTPUT);
    } catch (const DatabaseException& e) {
        // Tried again every pass: said once, not once a second.
        if (e.what() != reload_failure) {
            LOG(ERROR) << "configuration not reloaded, the running one is kept: " << e.what();
            reload_failure = e.what();
        }
        return false;
    }
    if (!reload_failure.empty()) {
        LOG(INFO) << "configuration reloaded";
        reload_failure.clear();
    }

    // Non-integer settings are dropped here, so that setting() sees only integers. For example,
    // mux_input_silence_ms stored as "500ms" is logged and then acts as absent.
    for (auto it = settings.begin(); it != settings.end();) {
        if (!it->second.is<int>()) {
            LOG(ERROR) << "setting " << it->first << " is not an integer (\"" << it->second.toString()
                       << "\"), ignored";
            it = settings.erase(it);
        } else {
            ++it;
        }
    }
    system_settings = std::move(settings);
    persister->setAlarmDefinitions(std::move(alarms));
    configuration = std::move(inputs);
    // Inputs that are no longer configured are withdrawn from every output before they go.
    maintenanceAddRemoveStreams(configuration);
    // Said once here; each pass checks them again, quietly, since streams that could not be
    // made now may be made later.
    usableRemuxRecords(records, true);
    remux_records = std::move(records);
    readTriggerSettings(outputs);
    const std::optional<int> silence_ms = setting(MUX_INPUT_SILENCE_MS);
    // An absent or non-positive value becomes 0, and only a positive limit starts the watcher. For
    // example, -5 gives 0.
    silence->setLimit(std::chrono::milliseconds(silence_ms && *silence_ms > 0 ? *silence_ms : 0));
    if (silence->limit().count() > 0) {
        silence->start();
    }
    const std::optional<int> recovery = setting(MUX_DELAY_RECOVERY);
    // Only the value 1 enables delay recovery; 2, or no value, disables it.
    engine.setDelayRecovery(recovery && *recovery == 1);
    // Counts successful reloads only.
    reloads.fetch_add(1);
    return true;
}

// Returns an empty optional when the name is missing or its value is not an integer.
std::optional<int> HouseKeeper::setting(const std::string& name) const {
    auto it = system_settings.find(name);
    if (it == system_settings.end() || !it->second.is<int>()) {
        return std::nullopt;
    }
    return it->second.get<int>();
}

// Outputs whose configuration id has no live SID get no trigger settings. Each output's settings
// go to settingsOf with the label "OUT SID n".
void HouseKeeper::readTriggerSettings(const std::vector<Node>& outputs) {
    std::unordered_map<unsigned, SwitchTriggers::Settings> by_output;
    for (const Node& config : outputs) {
        const unsigned int sid = manager.dbIdToSid(config.database_id);
        if (sid == StreamManager::NO_SID) {
            continue;
        }
        by_output[sid] = TriggerWatch::settingsOf(config.attributes, utils::string_format("OUT SID %u", sid));
    }
    triggers->setSettings(std::move(by_output));
}

void HouseKeeper::rebuildRemuxTable() {
    buildRemuxTable(remux_records);
}

// Each step catches its own DatabaseException, so a busy database skips only that step. The remux
// synchronization runs before the status writes.
void HouseKeeper::pass() {
    const Clock::time_point start = Clock::now();
    try {
        synchronizeRemuxTable();
    } catch (const DatabaseException& e) {
        LOG(ERROR) << e.what();
    }
    updateSilenceWatch();
    try {
        maintenanceUpdateInterfaceStatus();
    } catch (const DatabaseException& e) {
        LOG(ERROR) << e.what();
    }
    try {
        maintenanceUpdateStatus();
    } catch (const DatabaseException& e) {
        LOG(ERROR) << e.what();
    }
    passes.fetch_add(1);
    VLOG(1) << "pass took "
            << std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count() << " us";
}

// ---- streams ----

void HouseKeeper::maintenanceAddRemoveStreams(const std::vector<Node>& configs) {
    manager.beginHouseKeeperVisit();
    for (const Node& config : configs) {
        if (Stream* stream = manager.getStream(config)) {
            stream->visited = true;
        }
    }
    // An input about to go (deleted, or edited and about to be made again, possibly on the same
    // SID) leaves every output first.
    std::vector<unsigned int> leaving;
    for (const auto& [sid, stream] : manager.streams) {
        if (stream->direction == STREAM_INPUT && !stream->visited) {
            leaving.push_back(sid);
        }
    }
    for (unsigned int sid : leaving) {
        withdrawInput(sid);
    }
    manager.endHouseKeeperVisit();

    // Cleared before creating and set again by any failure, which makes mainThread retry every
    // pass.
    creation_failed = false;
    for (const Node& config : configs) {
        if (manager.getStream(config) != nullptr) {
            continue;
        }
        VLOG(1) << "creating stream for \n" << config;
        try {
            manager.createStream(config);
        } catch (const std::invalid_argument& e) {
            LOG(ERROR) << "invalid database record: " << e.what() << "\n" << config;
            creation_failed = true;
        } catch (const std::bad_alloc&) {
            LOG(ERROR) << "out of memory";
            creation_failed = true;
        }
    }
    manager.pairLegs();
}

// Removes every program of input `sid` from both tables of every output. While both streams exist,
// the program is also taken off the output multiplexer and the output is unregistered from the
// input multiplexer. A switch timer armed for one of its programs is dropped, and the silence and
// trigger watchers forget the input.
void HouseKeeper::withdrawInput(unsigned int sid) {
    InputStream* input = manager.getInputStream(sid);
    silence->forget(sid);
    triggers->forgetInput(sid);
    for (auto& [out_sid, programs] : applied) {
        OutputStream* out = manager.getOutputStream(out_sid);
        for (auto it = programs.begin(); it != programs.end();) {
            // Copied, because erase invalidates the iterator that holds the key.
            const StreamProgram sp = it->first;
            if (sp.sid != sid) {
                ++it;
                continue;
            }
            // When the output stream is gone, only the table entry is removed.
            if (out != nullptr) {
                VLOG(1) << sp << " removing from " << out_sid << " with its input";
                out->output_mux->deleteProgram(sp);
                if (input != nullptr) {
                    input->input_mux->removeOutputMuxForProgram(sp.program_number, out->output_mux.get());
                }
            }
            it = programs.erase(it);
        }
        auto timer = timers.find(out_sid);
        if (timer != timers.end() && timer->second.armed_for.sid == sid) {
            timers.erase(timer);
        }
    }
    for (auto& [out_sid, programs] : target) {
        for (auto it = programs.begin(); it != programs.end();) {
            it = it->first.sid == sid ? programs.erase(it) : std::next(it);
        }
    }
}

// ---- remux table ----

std::vector<RemuxRecord> HouseKeeper::usableRemuxRecords(const std::vector<RemuxRecord>& records,
                                                         bool log) const {
    // Fragments of one row (its attribute rows interleaved with another's) are one record.
    std::vector<RemuxRecord> merged;
    // Maps a row id to its index in `merged`. The first fragment supplies the record's fields, and
    // later fragments only add attributes.
    std::unordered_map<int, size_t> by_id;
    for (const RemuxRecord& record : records) {
        auto found = by_id.find(record.id);
        if (found == by_id.end()) {
            by_id.emplace(record.id, merged.size());
            merged.push_back(record);
            continue;
        }
        for (const auto& attribute : record.attributes) {
            merged[found->second].attributes.insert(attribute);
        }
    }

    std::vector<RemuxRecord> usable;
    usable.reserve(merged.size());
    for (RemuxRecord& record : merged) {
        // Ids map to SIDs through the manager, and NO_SID means no stream has that id. Destination
        // and source must both be live streams of the right direction.
        const unsigned int dst = manager.dbIdToSid(record.dst_id);
        const unsigned int src = manager.dbIdToSid(record.src_id);
        const char* problem = nullptr;
        if (dst == StreamManager::NO_SID || manager.getOutputStream(dst) == nullptr) {
            problem = "destination is not a live output stream";
        } else if (src == StreamManager::NO_SID || manager.getInputStream(src) == nullptr) {
            problem = "source is not an input stream";
        } else {
            for (const auto& [name, value] : record.attributes) {
                // For example, an audio PID stored as text rejects the whole record.
                if (isIntegerRemuxAttribute(name) && !value.is<int>()) {
                    problem = "attribute of the wrong kind";
                    break;
                }
            }
        }
        if (problem != nullptr) {
            // Only reload passes true, so an unusable record is reported once per reload instead
            // of every pass.
            if (log) {
                LOG(WARNING) << "invalid remux record " << record.id << ", " << problem << ": "
                             << record.toFancyString();
            }
            continue;
        }
        usable.push_back(std::move(record));
    }
    return usable;
}

// Returns the TR101290_ERROR text of the input's stream node, or empty when the input, the node or
// a text value is missing.
std::string HouseKeeper::transportError(const StreamProgram& sp) const {
    InputStream* input = manager.getInputStream(sp.sid);
    if (input == nullptr) {
        return "";
    }
    const std::shared_ptr<Node> stream_node = input->status_tree.findFirst(NODE_STREAM);
    if (!stream_node) {
        return "";
    }
    auto it = stream_node->attributes.find(TR101290_ERROR);
    return it != stream_node->attributes.end() && it->second.is<std::string>() ? it->second.get<std::string>()
                                                                               : "";
}

// Adds up the alarm rows of the service node and of its direct children, plus one when the stream
// node has a non-empty TS error. For example, a service with 2 alarms, a child with 1 and a TS
// error gives 4. Any query may throw DatabaseException.
int HouseKeeper::getServiceAlarmCount(const StreamProgram& sp) {
    InputStream* input = manager.getInputStream(sp.sid);
    if (input == nullptr) {
        return 0;
    }
    const std::shared_ptr<Node> service =
        input->status_tree.findFirst(NODE_SERVICE, SERVICE_ID, AttributeValue(sp.program_number));
    if (!service) {
        return 0;
    }
    // Nodes without a row have no alarm rows either.
    int count = service->database_id > 0 ? persister->getAlarmCountForNode(service->database_id) : 0;
    for (const auto& child : service->children) {
        if (child->database_id > 0) {
            count += persister->getAlarmCountForNode(child->database_id);
        }
    }
    const std::shared_ptr<Node> stream_node = service->parent.lock();
    if (stream_node) {
        auto it = stream_node->attributes.find(TR101290_ERROR);
        if (it != stream_node->attributes.end() && it->second.is<std::string>() &&
            !it->second.get<std::string>().empty()) {
            ++count;
        }
    }
    return count;
}

// An empty result means the program is fit. When the alarms are readable, none gives empty;
// otherwise the result is the TS error text, or "1 alarm" or "N alarms". When they cannot be read,
// a TS error still counts; failing that, a fault that the previous table recorded for this program
// on this output is kept. A busy database thus neither clears nor invents a fault.
std::string HouseKeeper::candidateError(const StreamProgram& sp, const RemuxTable& previous,
                                        unsigned int dst) {
    const std::string ts_error = transportError(sp);
    try {
        const int alarms = getServiceAlarmCount(sp);
        if (alarms == 0) {
            return "";
        }
        // The input's TS error counts among them and says the most.
        return !ts_error.empty() ? ts_error : alarms == 1 ? "1 alarm" : std::to_string(alarms) + " alarms";
    } catch (const DatabaseException& e) {
        LOG(WARNING) << "alarms of " << sp << " not readable, last verdict kept: " << e.what();
    }
    if (!ts_error.empty()) {
        return ts_error;
    }
    auto output = previous.find(dst);
    if (output != previous.end()) {
        auto known = output->second.find(sp);
        if (known != output->second.end() && known->second.error != 0) {
            return known->second.error_reason.empty() ? "alarms" : known->second.error_reason;
        }
    }
    return "";
}

// Rebuilds `target` from scratch on every call; the previous table serves only to carry verdicts
// over unreadable alarms. Within each destination, records come in priority order, and the first
// candidate without an error becomes active.
void HouseKeeper::buildRemuxTable(const std::vector<RemuxRecord>& records) {
    const RemuxTable previous = std::move(target);
    // A moved-from map is only valid, not necessarily empty, hence the clear.
    target.clear();
    // destination SID -> its records, in the order read (priority ascending)
    std::map<unsigned int, std::vector<const RemuxRecord*>> by_destination;
    // by_destination points into `usable`, which lives until the end of the function.
    const std::vector<RemuxRecord> usable = usableRemuxRecords(records, false);
    for (const RemuxRecord& record : usable) {
        by_destination[manager.dbIdToSid(record.dst_id)].push_back(&record);
    }

    for (const auto& [dst, list] : by_destination) {
        ProgramTable& programs = target[dst];
        // Stays true until a candidate without an error is made active. For example, priorities 1
        // (alarmed), 2 (clean) and 3 (clean) make 2 active, and 1 and 3 standby.
        bool free = true;
        for (const RemuxRecord* record : list) {
            VLOG(2) << "search input for " << record->toString() << " dst_sid " << dst;
            StreamProgram sp;
            if (!manager.findService(record->src_id, record->src_name, &sp)) {
                VLOG(2) << record->toString() << " -> (not_found -> not_found)";
                continue;
            }
            // A program already a candidate of this output keeps the place of its first record.
            if (programs.count(sp) != 0) {
                VLOG(1) << record->toString() << " -> " << sp << " already a candidate of " << dst;
                continue;
            }
            RemuxProperties properties;
            properties.priority = record->priority;
            std::string reason = candidateError(sp, previous, dst);
            if (triggers->active(dst)) {
                // Judged whatever the alarms say: the triggers' windows run on.
                InputStream* input = manager.getInputStream(sp.sid);
                const std::string tripped = triggers->judge(
                    dst, sp, input != nullptr ? input->input_mux.get() : nullptr, record->attributes, now());
                if (reason.empty()) {
                    reason = tripped;
                }
            }
            properties.error = reason.empty() ? 0 : 1;
            properties.error_reason = std::move(reason);
            properties.active = free && !properties.error;
            if (properties.active) {
                // Only the active candidate carries its record's attributes in the target table.
                properties.attributes = record->attributes;
                free = false;
            }
            programs.emplace(sp, std::move(properties));
            VLOG(1) << record->toString() << " -> (" << sp << " -> " << dst << ")";
        }
    }
    // Called once, after every output's candidates have been judged.
    triggers->endPass();

    if (VLOG_IS_ON(1)) {
        std::string text;
        for (const auto& [dst, programs] : target) {
            text += utils::string_format("%d:\n", dst);
            for (const auto& [sp, p] : programs) {
                text += utils::string_format("    %s  active: %d  prio: %d  error %d\n",
                                             sp.toString().c_str(), p.active, p.priority, p.error);
            }
        }
        LOG(INFO) << text;
    }
}

// Returns true when a pending request exists and every change read was marked applied. A failure
// while reading or marking returns false, and so does an out_of_range from the lookups.
bool HouseKeeper::takeOneshot(unsigned int sid) {
    std::vector<AttributeChangeRecord> changes;
    try {
        persister->readAttributeChanges(changes, manager.sidToDbId(sid), MUX_SWITCH_UP_ONESHOT);
        // The request counts once it is consumed: a change we could not mark applied would ask
        // again, at some later switch nobody wanted.
        for (const AttributeChangeRecord& change : changes) {
            persister->commitAttributeChange(change);
        }
    } catch (const DatabaseException& e) {
        LOG(WARNING) << "OUT SID " << sid << ": " << MUX_SWITCH_UP_ONESHOT
                     << " not readable, taken as no request: " << e.what();
        return false;
    } catch (const std::out_of_range&) {
        return false;
    }
    return !changes.empty();
}

// Registers `out` with the input multiplexer for the program again, unless it is already among
// that program's outputs. The check makes the method cheap to repeat every pass.
void HouseKeeper::ensureRegistered(const StreamProgram& sp, OutputMux& out) {
    InputStream* input = manager.getInputStream(sp.sid);
    if (input == nullptr) {
        return;
    }
    InputMux& mux = *input->input_mux;
    std::lock_guard<std::recursive_mutex> guard(mux.lock);
    // A program that is not in the input's PAT now is registered when it comes back.
    if (mux.programs.count(sp.program_number) == 0) {
        return;
    }
    auto range = mux.outputs.equal_range(sp.program_number);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == &out) {
            return;
        }
    }
    LOG(INFO) << sp << " registered again with OUT SID " << out.sid;
    mux.setOutputMuxForProgram(sp.program_number, &out);
}

// Visits every output that appears in either table, so an output whose records have all vanished
// still has its applied programs taken off.
void HouseKeeper::synchronizeRemuxTable() {
    std::set<unsigned int> sids;
    for (const auto& entry : target) {
        sids.insert(entry.first);
    }
    for (const auto& entry : applied) {
        sids.insert(entry.first);
    }
    for (unsigned int sid : sids) {
        synchronizeOutput(sid);
    }
}

// Moves one output's applied table towards its target, in order. It adds new candidates as
// inactive programs and re-registers the applied ones. SwitchDecision then decides which program
// goes on air, and programs that are neither candidates nor on air are removed. operator[] creates
// an empty table for an output that appears in only one of the two.
void HouseKeeper::synchronizeOutput(unsigned int sid) {
    OutputStream* out = manager.getOutputStream(sid);
    if (out == nullptr) {
        return;
    }
    OutputMux& mux = *out->output_mux;
    ProgramTable& T = target[sid];
    ProgramTable& A = applied[sid];

    // 1. Every candidate is a program of the output.
    for (const auto& [sp, properties] : T) {
        if (A.count(sp) != 0) {
            // Already on the output: only its properties go to the multiplexer again, and only the
            // switch below changes which program is on air.
            mux.updateProgramAttributes(sp, properties);
            continue;
        }
        VLOG(1) << sp << " adding to " << sid;
        if (mux.addProgram(sp) <= 0) {
            LOG(ERROR) << "mux " << sp << " -> " << sid << " cannot be established";
            continue;
        }
        RemuxProperties copy = properties;
        // Added as inactive in `applied`, so that putting it on air is left to the decision below.
        copy.active = 0;
        A.emplace(sp, copy);
        mux.updateProgramAttributes(sp, properties);
        if (InputStream* input = manager.getInputStream(sp.sid)) {
            // The input multiplexer is told where to send the program only after the output has
            // accepted it.
            input->input_mux->setOutputMuxForProgram(sp.program_number, &mux);
        }
    }
    for (const auto& entry : A) {
        // A program that left the input's PAT and came back is thus sent to this output again.
        ensureRegistered(entry.first, mux);
    }

    // 2. What is on air, and what should be.
    const StreamProgram* t = activeIn(T);
    const StreamProgram* c = activeIn(A);
    VLOG(1) << "current_active_program " << (c ? c->toString() : "None") << " -> "
            << " target_active_program " << (t ? t->toString() : "None");

    SwitchDecision::Input in;
    if (t != nullptr) {
        // Priorities come from the target. current_in_target tells the decision whether the
        // program on air is still a candidate, and at which priority.
        in.target = SwitchDecision::Candidate{*t, T.at(*t).priority};
    }
    if (c != nullptr) {
        in.current = SwitchDecision::Candidate{*c, A.at(*c).priority};
        auto still = T.find(*c);
        if (still != T.end()) {
            in.current_in_target = still->second.priority;
        }
    }
    in.up_auto = setting(MUX_SWITCH_UP_AUTO);
    in.up_timeout_s = setting(MUX_SWITCH_UP_TIMEOUT);
    in.down_timeout_s = setting(MUX_SWITCH_DOWN_TIMEOUT);
    auto timer = timers.find(sid);
    if (timer != timers.end()) {
        in.timer = timer->second;
    }
    in.now = now();
    if (SwitchDecision::switchingUp(in)) {
        // The request is read, and consumed, only when the decision would switch up, so it stays
        // pending in the database until then.
        in.oneshot = takeOneshot(sid);
    }

    // 3. and 4. Decide and act.
    const SwitchDecision d = SwitchDecision::decide(in);
    VLOG(1) << "immediate_action: " << (d.immediate ? 1 : 0) << ", higher_prioriry: " << (d.higher ? 1 : 0);
    switch (d.action) {
        // On air and target agree, so any armed timer is dropped.
        case SwitchDecision::ALIGNED:
            timers.erase(sid);
            break;
        case SwitchDecision::KEEP:
        case SwitchDecision::WAIT:
        case SwitchDecision::STAY:
            break;
        case SwitchDecision::ARM:
            // The timer keeps the program it was armed for, so that withdrawInput can drop it
            // together with that program's input.
            timers[sid] = SwitchTimer{*c, d.deadline};
            VLOG(1) << "switch timer for " << *c << " armed for " << d.timeout.count() << "ms";
            break;
        case SwitchDecision::SWITCH: {
            if (d.expired) {
                VLOG(1) << "switch timer for " << *c << " expired";
            }
            // No target: the program on air is taken off, and the output carries no program.
            if (t == nullptr) {
                A.at(*c).active = 0;
                mux.deactivateProgram(*c);
                timers.erase(sid);
                break;
            }
            if (A.count(*t) == 0) {
                // Its addition failed above; tried again next pass.
                break;
            }
            // Copied: the pointers point into the tables that change below.
            const StreamProgram to = *t;
            const std::optional<StreamProgram> from = c ? std::optional<StreamProgram>(*c) : std::nullopt;
            // `applied` changes only after the multiplexer accepts the program. On failure, the
            // old program stays on air and any timer stays armed.
            if (mux.activateProgram(to, false) < 0) {
                LOG(ERROR) << "OUT SID " << sid << ": " << to << " cannot go on air";
                break;
            }
            // The target's properties, including its record's attributes, become the applied ones.
            RemuxProperties on_air = T.at(to);
            on_air.active = 1;
            A[to] = on_air;
            if (from) {
                A.at(*from).active = 0;
            }
            timers.erase(sid);
            break;
        }
    }

    // 5. Programs that are neither candidates nor on air leave the output.
    for (auto it = A.begin(); it != A.end();) {
        const StreamProgram sp = it->first;
        // A program that is no longer a candidate but still active stays until a switch takes it
        // off air.
        if (T.count(sp) != 0 || it->second.active) {
            ++it;
            continue;
        }
        VLOG(1) << sp << " removing from " << sid;
        // After a failed delete the entry stays in `applied`, so the removal is tried again next
        // pass.
        if (mux.deleteProgram(sp) < 0) {
            LOG(ERROR) << "error deleting program " << sp;
            ++it;
            continue;
        }
        if (InputStream* input = manager.getInputStream(sp.sid)) {
            input->input_mux->removeOutputMuxForProgram(sp.program_number, &mux);
        }
        it = A.erase(it);
    }
}

// Hands the watcher every input that has a program in either table. While the limit is zero, the
// watcher is not updated.
void HouseKeeper::updateSilenceWatch() {
    if (silence->limit().count() <= 0) {
        return;
    }
    // The inputs that some output depends on.
    std::unordered_map<unsigned, InputMux*> inputs;
    // `applied` is scanned too, so an input that is on air but no longer a candidate is still
    // watched.
    for (const RemuxTable* table : {&target, &applied}) {
        for (const auto& [dst, programs] : *table) {
            for (const auto& entry : programs) {
                if (InputStream* input = manager.getInputStream(entry.first.sid)) {
                    inputs.emplace(entry.first.sid, input->input_mux.get());
                }
            }
        }
    }
    silence->watch(inputs);
}

// Copies each input multiplexer's alarm text, read under its lock, into the stream node's
// TR101290_ERROR, where an empty text clears it. buildRemuxTable thus sees a fresh verdict without
// a status pass.
void HouseKeeper::refreshInputAlarms() {
    for (const auto& [sid, stream] : manager.streams) {
        if (stream->direction != STREAM_INPUT) {
            continue;
        }
        const std::shared_ptr<Node> stream_node = stream->status_tree.findFirst(NODE_STREAM);
        if (!stream_node) {
            continue;
        }
        InputMux& mux = *static_cast<InputStream&>(*stream).input_mux;
        std::string alarm;
        {
            std::lock_guard<std::recursive_mutex> guard(mux.lock);
            alarm = mux.alarm;
        }
        stream_node->setAttribute(TR101290_ERROR, AttributeValue(alarm));
    }
}

// ---- status ----

void HouseKeeper::maintenanceUpdateInterfaceStatus() {
    const int64_t now_ns = steadyNs();
    const int64_t elapsed_us = (now_ns - last_interface_sample_ns) / 1000;
    // Each interface node gets its row once, under a fixed configuration id. An insert that throws
    // ends this method for the pass.
    for (unsigned i = 0; i < INTERFACE_COUNT; ++i) {
        Node& node = interface_nodes[i];
        if (node.database_id < 0) {
            node.config_id = FIRST_INTERFACE_CONFIG_ID + static_cast<int>(i);
            node.node_type = NODE_INTERFACE;
            node.database_id = persister->insertStatusNode(&node);
        }
    }
    // The time of the pass (UTC seconds, as text so that it outlives 2038): a value that changes
    // every pass, so that a reader sees from the database alone that the daemon is alive, also
    // while nothing else changes.
    const std::string utc = std::to_string(static_cast<long long>(time(nullptr)));
    for (Node& node : interface_nodes) {
        node.setAttribute(SYS_UTC_TIME, utc);
    }
    // No time gone by: the bytes wait for the next sample.
    if (elapsed_us <= 0) {
        return;
    }
    // Bits per second are computed from the bytes taken since the last sample. For example,
    // 1,250,000 bytes over 1,000,000 µs give 10,000,000; values above INT_MAX are capped.
    for (unsigned i = 0; i < INTERFACE_COUNT; ++i) {
        const uint64_t bytes = engine.takeRingBytes(i);
        const uint64_t bps = bytes * 8 * 1000000 / static_cast<uint64_t>(elapsed_us);
        interface_nodes[i].setAttribute(
            BITRATE, bps > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(bps));
    }
    // The sample time moves only when bytes were taken, so no bytes are lost across an empty
    // interval.
    last_interface_sample_ns = now_ns;
}

// Collects every node of every status tree for writing, finds the nodes that need a new row and
// the rows that no node owns, and passes all of them to writeStatusPass.
void HouseKeeper::maintenanceUpdateStatus() {
    nodes_to_write.clear();
    rows_to_delete.clear();
    status_rows.clear();
    // The trees follow the streams first: source switching reads them, also while the status
    // database cannot be read.
    for (const auto& entry : manager.streams) {
        entry.second->beginStatusVisit();
    }
    // If this read throws, the trees have already followed the streams, but nothing is written
    // this pass.
    persister->readStreamStatus(&status_rows);
    std::unordered_set<int> existing;
    existing.reserve(status_rows.size());
    for (const Node& row : status_rows) {
        existing.insert(row.database_id);
    }

    std::vector<Node*> new_nodes;
    std::unordered_set<const Node*> getting_row;
    std::unordered_set<int> live;
    for (const auto& [sid, stream] : manager.streams) {
        // Rows deleted under the tree (by the management side, or with a parent's row) are
        // inserted again, with all their values.
        stream->resetMissingRows(existing);
        for (const auto& node : stream->status_tree.nodes) {
            nodes_to_write.push_back(node.get());
            if (node->database_id > 0) {
                live.insert(node->database_id);
                continue;
            }
            // Parents come before their children in the tree: one walk finds a whole new subtree.
            const std::shared_ptr<Node> parent = node->parent.lock();
            // A node can be inserted when its parent has a row, or gets one in this pass; a root
            // node needs a configuration id. For example, a new stream node with configuration id
            // 7 and its new service child both enter new_nodes, the child after its parent.
            const bool insertable = parent ? parent->database_id > 0 || getting_row.count(parent.get()) != 0
                                           : node->config_id > 0;
            if (insertable) {
                VLOG(2) << "checking " << node->toBrutalString();
                new_nodes.push_back(node.get());
                getting_row.insert(node.get());
            }
        }
    }
    VLOG(2) << "nodes_checked=" << new_nodes.size();
    for (Node& row : status_rows) {
        if (live.count(row.database_id) != 0) {
            row.visited = true;
        } else {
            // Rows that no node in any tree claims are deleted, such as those of a stream that
            // went away.
            rows_to_delete.push_back(row);
        }
    }
    for (Node& node : interface_nodes) {
        // Interface nodes are written but never inserted here, since
        // maintenanceUpdateInterfaceStatus gives them their rows.
        nodes_to_write.push_back(&node);
    }
    persister->writeStatusPass(new_nodes, rows_to_delete, nodes_to_write);
}
