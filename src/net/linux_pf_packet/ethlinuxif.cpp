/*
 * Runs one process-wide packet engine that moves MPEG-TS between Linux packet rings: receive
 * rings, one per input interface, hand frames to per-stream handlers, and output rings send to a
 * single transmit interface. Control calls from other threads edit shared tables that the engine
 * thread reads without locks: a per-input, per-PID action word holding output bits or the muxer
 * bit, the PCR PIDs, the PID rewriters and the published output headers. init() must succeed
 * before start() spawns the engine thread. That thread pins itself, optionally takes SCHED_FIFO,
 * then busy-polls the receive and transmit rings until stop(). PSI/SI leaves through dvbAlloc()
 * and dvbInject(), which borrow buffers from a fixed pool and give them back.
 */
#include "ethlinuxif.h"

#include <arpa/inet.h>
#include <glog/logging.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>

#include "net/netutils.h"
#include "realtime.h"
#include "utils.h"

// Compared with the address text of each input added; the SID of the matching input becomes
// save_sid.
DEFINE_string(saveinput, "", "Save input stream to file");
DEFINE_int32(engine_rt_priority, 0,
             "Run the engine thread under the real-time policy SCHED_FIFO with this priority (1-99) on its "
             "core; 0 keeps the default policy");
DEFINE_int32(engine_cpu, 1,
             "The core the engine thread is pinned to (0 to the number of cores - 1); every instance on "
             "a machine needs a core of its own");

namespace {

// Size of each of stream_pid_map and pid_byte_counters: TABLE_WORDS 32-bit words.
constexpr size_t TABLE_BYTES = EthLinuxIf::TABLE_WORDS * sizeof(uint32_t);

// Hot-path failures are logged on the 1st, 101st, 201st... occurrence.
bool logThisOne(unsigned& counter) {
    return counter++ % 100 == 0;
}

// Ignores SID, data and length, so PSI/SI that arrives while no Muxer is bound is dropped.
void dropPsi(unsigned int, const unsigned char*, unsigned int) {}

// Where PSI/SI goes while no Muxer is bound.
const EthLinuxIf::PsiInput no_psi_input = EthLinuxIf::PsiInput::from_function<&dropPsi>();

// Same as the engine_cpu flag default; used when the flag names no usable core.
constexpr int DEFAULT_ENGINE_CPU = 1;

// The core named by engine_cpu, or the default one when the machine has no such core.
int engineCore() {
    // 0 or less when the count is unknown, and then only CPU_SETSIZE bounds the request.
    const long cores = sysconf(_SC_NPROCESSORS_CONF);
    const int requested = FLAGS_engine_cpu;
    if (requested >= 0 && requested < CPU_SETSIZE && (cores <= 0 || requested < cores)) {
        return requested;
    }
    // A machine without the default core hears about it from the failed pinning.
    if (requested != DEFAULT_ENGINE_CPU) {
        // Example: engine_cpu 8 on a 4-core machine logs "outside 0-3" and pins to core 1.
        LOG(ERROR) << "engine_cpu " << requested << " outside 0-" << (cores > 0 ? cores - 1 : CPU_SETSIZE - 1)
                   << ", core " << DEFAULT_ENGINE_CPU << " used";
    }
    return DEFAULT_ENGINE_CPU;
}

bool inSidRange(unsigned int sid) {
    // SID 0 is never an input; valid inputs are 1 to MAX_INPUT_SID.
    return sid >= 1 && sid <= EthLinuxIf::MAX_INPUT_SID;
}

// A number from a /proc file; false when it cannot be read.
bool readProcNumber(const char* path, long long* value) {
    std::ifstream in(path);
    // False when the file cannot be opened or does not begin with a number.
    return static_cast<bool>(in >> *value);
}

// A thread that never sleeps uses up the kernel's real-time budget: what that means for the
// engine, in the log where the operator looks for pacing gaps.
void logRtThrottling(int core) {
    long long runtime = 0, period = 0;
    if (!readProcNumber("/proc/sys/kernel/sched_rt_runtime_us", &runtime) ||
        !readProcNumber("/proc/sys/kernel/sched_rt_period_us", &period) || period <= 0) {
        LOG(WARNING) << "real-time throttling settings unreadable: the kernel may still stop the "
                     << "engine thread now and then to run other work on core " << core;
        return;
    }
    // A negative runtime such as -1 disables throttling, and a runtime of at least the period
    // leaves no time for other work, so in neither case is the thread stopped.
    if (runtime < 0 || runtime >= period) {
        LOG(INFO) << utils::string_format(
            "real-time throttling off (sched_rt_runtime_us %lld): the engine thread keeps core %d, "
            "work bound to that core waits while it runs",
            runtime, core);
        return;
    }
    // Example: runtime 950000 of period 1000000 µs reports up to 50 ms stopped in every 1000 ms.
    LOG(WARNING) << utils::string_format(
        "real-time throttling: sched_rt_runtime_us %lld of sched_rt_period_us %lld, so the kernel may "
        "stop the busy-polling engine thread for up to %lld ms in every %lld ms to run other work on "
        "core %d; pacing stalls that long, and a transmit queue that runs empty grows its delay by "
        "50 ms. Keep core %d to the engine (isolcpus, nohz_full, interrupts elsewhere) or set "
        "kernel.sched_rt_runtime_us=-1",
        runtime, period, (period - runtime) / 1000, period / 1000, core, core);
}

}  // namespace

EthLinuxIf& EthLinuxIf::getInstance() {
    // A function-local static is built once, thread-safely, on the first call, and every caller
    // shares it.
    static EthLinuxIf instance;
    return instance;
}

// Starts on the drop-everything PSI input, so the engine never loads a null delegate.
EthLinuxIf::EthLinuxIf() : psi_input(&no_psi_input) {
    for (auto& p : pcr_pids) {
        // -1 marks an output with no PCR PID; getPcrPid returns it until setPcrPid runs.
        p.store(-1, std::memory_order_relaxed);
    }
    // With buckets reserved for 10 entries at load factor 1, up to 10 streams can be added without
    // a rehash.
    rx_rings_by_name.reserve(10);
    rx_rings_by_name.max_load_factor(1.0f);
    stream_addrs.reserve(10);
    stream_addrs.max_load_factor(1.0f);
    stream_vlans.reserve(10);
    stream_vlans.max_load_factor(1.0f);
    stream_ifnames.reserve(10);
    stream_ifnames.max_load_factor(1.0f);
    initInputDelegates();

    // 32-byte aligned, one 32-bit action word per input SID and PID, zeroed so no PID starts with
    // a target. A failed allocation is only logged here; init() then refuses to run and
    // getPidAction returns 0.
    stream_pid_map = static_cast<uint32_t*>(std::aligned_alloc(32, TABLE_BYTES));
    if (stream_pid_map == nullptr) {
        LOG(ERROR) << "failed to allocate " << TABLE_BYTES << " bytes for stream_pid_map";
    } else {
        memset(stream_pid_map, 0, TABLE_BYTES);
    }
    pid_byte_counters = static_cast<uint32_t*>(std::aligned_alloc(32, TABLE_BYTES));
    if (pid_byte_counters == nullptr) {
        std::free(stream_pid_map);
        // The earlier block is freed by hand because the destructor never runs for a constructor
        // that throws.
        throw std::bad_alloc();
    }
    memset(pid_byte_counters, 0, TABLE_BYTES);

    inject_memory = static_cast<unsigned char*>(
        std::aligned_alloc(64, static_cast<size_t>(INJECT_POOL_SIZE) * TS_BUFFER_SIZE));
    if (inject_memory == nullptr) {
        std::free(stream_pid_map);
        std::free(pid_byte_counters);
        throw std::bad_alloc();
    }
    // Each pool entry owns its own TS_BUFFER_SIZE slice of the 64-byte aligned block, and all
    // entries start in the free pool that dvbAlloc draws from.
    for (unsigned i = 0; i < INJECT_POOL_SIZE; ++i) {
        inject_packets[i].sid = 0;
        inject_packets[i].data = inject_memory + static_cast<size_t>(i) * TS_BUFFER_SIZE;
        inject_pool.try_enqueue(&inject_packets[i]);
    }
}

EthLinuxIf::~EthLinuxIf() {
    // The engine thread is joined before the tables it reads are freed.
    stop();
    closeSaveFile();
    if (inject_sock >= 0) {
        close(inject_sock);
    }
    std::free(stream_pid_map);
    std::free(pid_byte_counters);
    std::free(inject_memory);
}

int EthLinuxIf::outputIndex(unsigned int sid) {
    // Only the low 8 bits count: when OUTPUT_COUNT is above 3, SIDs 3 and 259 both give ring 3,
    // and a low byte at or above OUTPUT_COUNT gives -1.
    const unsigned index = sid & 0xFF;
    return index < OUTPUT_COUNT ? static_cast<int>(index) : -1;
}

bool EthLinuxIf::pidIndex(const char* what, unsigned int sid, int pid, unsigned int target, uint32_t* mask,
                          size_t* index) const {
    // An output target becomes the bit of its ring, so low byte 2 gives 0x4, while MUXER_TARGET
    // serves as its own mask. The index is row sid << 13 plus pid: SID 2, PID 100 gives 16484.
    unsigned ring = target & 0xFF;
    // Refuses SID 0, SIDs above MAX_INPUT_SID, PIDs outside 0 to PID_COUNT-1, output targets whose
    // low byte names no ring, and a table that was never allocated.
    if (sid == 0 || sid > MAX_INPUT_SID || pid < 0 || pid >= static_cast<int>(PID_COUNT) ||
        (target != MUXER_TARGET && (ring >= OUTPUT_COUNT || target >= 2 * FIRST_OUTPUT_SID)) ||
        stream_pid_map == nullptr) {
        LOG(ERROR) << utils::string_format("%s(%u, %d, %u) refused: no such input, PID or target", what, sid,
                                           pid, target);
        return false;
    }
    *mask = target == MUXER_TARGET ? MUXER_TARGET : 1u << ring;
    *index = (static_cast<size_t>(sid) << 13) + static_cast<size_t>(pid);
    return true;
}

int EthLinuxIf::setPidAction(unsigned int sid, int pid, unsigned int target) {
    uint32_t mask;
    size_t index;
    if (!pidIndex("setPidAction", sid, pid, target, &mask, &index)) {
        return -1;
    }
    LOG(INFO) << utils::string_format("setPidAction(%u, %d, %u) %08x", sid, pid, target, mask);
    // The OR adds this target beside any already set for the PID, atomically with respect to the
    // engine thread's reads.
    __atomic_fetch_or(&stream_pid_map[index], mask, __ATOMIC_SEQ_CST);
    return 0;
}

int EthLinuxIf::clearPidAction(unsigned int sid, int pid, unsigned int target) {
    uint32_t mask;
    size_t index;
    if (!pidIndex("clearPidAction", sid, pid, target, &mask, &index)) {
        return -1;
    }
    LOG(INFO) << utils::string_format("clearPidAction(%u, %d, %u) %08x", sid, pid, target, mask);
    // The AND with the inverted mask removes only this target's bit, so other outputs fed by the
    // PID keep theirs.
    __atomic_fetch_and(&stream_pid_map[index], ~mask, __ATOMIC_SEQ_CST);
    return 0;
}

uint32_t EthLinuxIf::getPidAction(unsigned int sid, int pid) const {
    // Bounded by INPUT_TABLE_SIZE rather than MAX_INPUT_SID; anything out of range reads as 0,
    // meaning no action.
    if (sid >= INPUT_TABLE_SIZE || pid < 0 || pid >= static_cast<int>(PID_COUNT) ||
        stream_pid_map == nullptr) {
        return 0;
    }
    return __atomic_load_n(&stream_pid_map[(static_cast<size_t>(sid) << 13) + static_cast<size_t>(pid)],
                           __ATOMIC_ACQUIRE);
}

int EthLinuxIf::setPcrPid(unsigned int sid, unsigned int pid) {
    const int ring = outputIndex(sid);
    if (ring < 0) {
        LOG(ERROR) << "SID " << sid << " PCR pid " << static_cast<int>(pid) << " refused: no such output";
        return -1;
    }
    // Stored here for getPcrPid and also handed to the output ring.
    pcr_pids[ring].store(static_cast<int>(pid), std::memory_order_release);
    tx_rings[ring].setPcrPid(static_cast<int>(pid));
    LOG(INFO) << "SID " << sid << " PCR pid set to " << static_cast<int>(pid);
    return 0;
}

int EthLinuxIf::getPcrPid(unsigned int sid) const {
    const int ring = outputIndex(sid);
    return ring < 0 ? -1 : pcr_pids[ring].load(std::memory_order_acquire);
}

int EthLinuxIf::setOutputRewrite(unsigned int sid, bool on) {
    const int ring = outputIndex(sid);
    if (ring < 0) {
        LOG(ERROR) << "SID " << sid << " PID rewriting refused: no such output";
        return -1;
    }
    tx_rings[ring].getRewriter().enable(on);
    LOG(INFO) << "SID " << sid << " PID rewriting " << (on ? "on" : "off");
    return 0;
}

int EthLinuxIf::mapOutputPid(unsigned int sid, int in_pid, int out_pid) {
    const int ring = outputIndex(sid);
    // Refused both for an unknown output and when the rewriter rejects the PID pair.
    if (ring < 0 || tx_rings[ring].getRewriter().map(in_pid, out_pid) != 0) {
        LOG(ERROR) << "SID " << sid << " PID " << in_pid << " -> " << out_pid << " refused";
        return -1;
    }
    return 0;
}

int EthLinuxIf::clearOutputPidMap(unsigned int sid) {
    const int ring = outputIndex(sid);
    if (ring < 0) {
        return -1;
    }
    tx_rings[ring].getRewriter().clear();
    return 0;
}

int EthLinuxIf::newOutputSource(unsigned int sid) {
    const int ring = outputIndex(sid);
    if (ring < 0) {
        return -1;
    }
    tx_rings[ring].newSource();
    return 0;
}

int EthLinuxIf::setOutputHeader(unsigned int sid, const unsigned char* header, unsigned int len) {
    // Takes the absolute output SID, FIRST_OUTPUT_SID upward, and exactly HEADER_LEN bytes;
    // anything else is refused.
    if (sid < FIRST_OUTPUT_SID || sid >= FIRST_OUTPUT_SID + OUTPUT_COUNT || len != HEADER_LEN ||
        header == nullptr) {
        LOG(ERROR) << "SID " << sid << " output header refused";
        return -1;
    }
    templates[sid - FIRST_OUTPUT_SID].publish(header, HEADER_LEN);
    return 0;
}

bool EthLinuxIf::hasOutputHeader(unsigned int sid) const {
    if (sid < FIRST_OUTPUT_SID || sid >= FIRST_OUTPUT_SID + OUTPUT_COUNT) {
        return false;
    }
    // Generation 0 means no header has been published for this output.
    return templates[sid - FIRST_OUTPUT_SID].generation() != 0;
}

TsPacket* EthLinuxIf::dvbAlloc() {
    TsPacket* p = nullptr;
    // nullptr once all INJECT_POOL_SIZE buffers are out; each buffer returns to the pool through
    // dvbInject.
    return inject_pool.try_dequeue(p) ? p : nullptr;
}

int EthLinuxIf::dvbInject(unsigned int sid, TsPacket* packet) {
    if (packet == nullptr) {
        return -1;
    }
    int result = 0;
    // Room for the output header followed by one TS packet.
    unsigned char frame[FRAME_LEN];
    // A frame without its header would leave with a zero destination: nothing is sent then.
    const bool addressed = sid >= FIRST_OUTPUT_SID && sid < FIRST_OUTPUT_SID + OUTPUT_COUNT &&
                           templates[sid - FIRST_OUTPUT_SID].copy(frame) != 0;
    // A packing output carries the table inside its own datagrams; the result is -1 when the ring
    // refuses it.
    if (addressed && tx_rings[sid - FIRST_OUTPUT_SID].packs()) {
        result = tx_rings[sid - FIRST_OUTPUT_SID].injectTable(packet->data) ? 0 : -1;
    } else if (!addressed || inject_sock < 0) {
        if (logThisOne(unsendable)) {
            LOG(ERROR) << "SID " << sid
                       << (inject_sock < 0 ? " injection socket not open" : " has no output header")
                       << ", PSI/SI packet not sent";
        }
        result = -1;
    } else {
        memcpy(frame + HEADER_LEN, packet->data, TS_PACKET_SIZE);
        // A failed send is logged under its own throttle counter, and the call still returns 0.
        if (send(inject_sock, frame, FRAME_LEN, 0) <= 0 && logThisOne(send_failures)) {
            PLOG(ERROR) << "Cannot send DVB packets";
        }
    }
    // Every path past the null check gives the buffer back to the pool, so the caller must not
    // touch it afterwards.
    inject_pool.try_enqueue(packet);
    return result;
}

void EthLinuxIf::setPsiInput(PsiInput input) {
    std::lock_guard<std::mutex> guard(psi_input_lock);
    // Entries are only appended, so a delegate pointer the engine loaded before a replacement
    // still points at a live object.
    psi_inputs.push_back(std::make_unique<PsiInput>(input));
    // The release store publishes the fully built delegate to the engine thread.
    psi_input.store(psi_inputs.back().get(), std::memory_order_release);
}

void EthLinuxIf::clearPsiInput(const void* object) {
    std::lock_guard<std::mutex> guard(psi_input_lock);
    // Only the owner of the current input clears it, so a Muxer bound later keeps its input when
    // an earlier one unbinds.
    if (psi_input.load(std::memory_order_relaxed)->object() == object) {
        psi_input.store(&no_psi_input, std::memory_order_release);
    }
}

int EthLinuxIf::init(const std::vector<std::string>& rx_interfaces,
                     const std::vector<std::string>& tx_interfaces) {
    if (initialised) {
        LOG(ERROR) << "network engine already initialised";
        return -1;
    }
    if (stream_pid_map == nullptr) {
        LOG(ERROR) << "failed to allocate " << TABLE_BYTES << " bytes for stream_pid_map";
        return -1;
    }
    if (rx_interfaces.empty() || tx_interfaces.empty()) {
        LOG(ERROR) << "at least one input and output interfaces must be specified";
        return -1;
    }

    // Unknown interface names are skipped with a warning, names beyond RX_RING_COUNT are dropped
    // without a message, and a ring that fails to initialise aborts init.
    rx_rings_by_name.clear();
    rx_ring_count = 0;
    for (const std::string& name : rx_interfaces) {
        if (rx_ring_count == RX_RING_COUNT) {
            break;
        }
        const int index = net::getIfIndex(name);
        if (index < 0) {
            LOG(WARNING) << "interface \"" << name << "\" ignored";
            continue;
        }
        LOG(INFO) << "interface \"" << name << "\" index " << index;
        RxRing& ring = rx_rings[rx_ring_count];
        if (ring.init(index, name) != 0) {
            return -1;
        }
        rx_rings_by_name[name] = &ring;
        ++rx_ring_count;
    }
    if (rx_ring_count == 0) {
        LOG(ERROR) << "at least one valid input interface required";
        return -1;
    }

    // Exactly one transmit interface: every output ring and the injection socket use it.
    if (tx_interfaces.size() > 1) {
        LOG(ERROR) << "only one output interface is supported";
        return -1;
    }
    const std::string& tx_name = tx_interfaces[0];
    const int tx_index = net::getIfIndex(tx_name);
    if (tx_index < 0) {
        LOG(WARNING) << "interface \"" << tx_name << "\" ignored";
        return -1;
    }
    LOG(INFO) << "interface \"" << tx_name << "\" index " << tx_index;
    tx_ifname = tx_name;

    // An AF_PACKET socket with protocol 0 receives no frames; this one only sends injected tables.
    inject_sock = socket(AF_PACKET, SOCK_RAW, 0);
    if (inject_sock < 0) {
        PLOG(ERROR) << "socket()";
        return -1;
    }
    packet_ring bound;
    memset(&bound, 0, sizeof(bound));
    bind_tx_ring(inject_sock, &bound, tx_index);

    for (unsigned i = 0; i < OUTPUT_COUNT; ++i) {
        // Output ring i serves SID FIRST_OUTPUT_SID + i.
        if (tx_rings[i].init(FIRST_OUTPUT_SID + i, tx_index) != 0) {
            return -1;
        }
    }
    // Set only after every step succeeds; from then on init is refused.
    initialised = true;
    return 0;
}

void* EthLinuxIf::thread_fn_helper(void* engine) {
    static_cast<EthLinuxIf*>(engine)->thread_fn();
    return nullptr;
}

int EthLinuxIf::start() {
    if (thread_started) {
        LOG(ERROR) << "network engine already started";
        return -1;
    }
    // Set before the thread exists so that its first loop test sees true, and reset when creation
    // fails.
    running.store(true, std::memory_order_release);
    const int result = pthread_create(&thread, nullptr, &EthLinuxIf::thread_fn_helper, this);
    if (result != 0) {
        // pthread calls return the error code instead of setting errno; copying the code into
        // errno lets PLOG print it.
        errno = result;
        PLOG(ERROR) << "pthread_create";
        running.store(false, std::memory_order_release);
        return result;
    }
    thread_started = true;
    return 0;
}

void EthLinuxIf::stop() {
    if (!thread_started) {
        return;
    }
    running.store(false, std::memory_order_release);
    // The engine tests running once per pass, so the join waits at most for the pass in progress.
    pthread_join(thread, nullptr);
    thread_started = false;
}

void EthLinuxIf::adjustPriority() {
    // Runs on the engine thread itself, so pthread_self() is the thread that gets pinned and
    // promoted.
    const int core = engineCore();
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(core, &cpus);
    int result = pthread_setaffinity_np(pthread_self(), sizeof(cpus), &cpus);
    if (result != 0) {
        errno = result;
        PLOG(ERROR) << "pthread_setaffinity_np()";
    } else {
        LOG(INFO) << "CPU affinity set to core " << core;
    }

    // Under the default policy the spinning thread shares its core with whatever else runs
    // there, and each time slice it loses delays every frame due meanwhile.
    const int priority = FLAGS_engine_rt_priority;
    if (priority == 0) {
        return;
    }
    // Checked against the system's SCHED_FIFO range; a value outside it keeps default scheduling.
    if (priority < sched_get_priority_min(SCHED_FIFO) || priority > sched_get_priority_max(SCHED_FIFO)) {
        LOG(ERROR) << "engine_rt_priority " << priority << " outside " << sched_get_priority_min(SCHED_FIFO)
                   << "-" << sched_get_priority_max(SCHED_FIFO) << ", default scheduling kept";
        return;
    }
    sched_param param;
    memset(&param, 0, sizeof(param));
    param.sched_priority = priority;
    result = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (result != 0) {
        errno = result;
        PLOG(ERROR) << "pthread_setschedparam(SCHED_FIFO, " << priority << "), default scheduling kept";
        return;
    }
    LOG(INFO) << "engine thread runs SCHED_FIFO priority " << priority;
    // Throttling matters only once SCHED_FIFO is in force, so its settings are logged only then.
    logRtThrottling(core);
}

void EthLinuxIf::thread_fn() {
    pthread_setname_np(pthread_self(), "engine");
    adjustPriority();
    LOG(INFO) << "Running! Hang up with ^C!";
    while (running.load(std::memory_order_relaxed)) {
        bool received = false;
        // Before the rings are read: their frames were stamped before this sample.
        receive_clock->poll();
        for (unsigned r = 0; r < rx_ring_count; ++r) {
            frame_map* frame = nullptr;
            // Takes at most one frame per ring per pass, so busy rings are served in turn; a SID
            // of 0 means there is no frame to take.
            const int sid = rx_rings[r].peek(frame);
            if (sid != 0) {
                received = true;
                // The frame is popped only after its handler has run, so the handler reads it in
                // place in the ring.
                ring_byte_counters[r].fetch_add(frame->tp_len, std::memory_order_relaxed);
                dispatch(static_cast<unsigned>(sid), frame);
                rx_rings[r].pop();
            }
            // Called inside the ring loop, so transmit deadlines are checked after every receive
            // ring: three times per pass with three rings.
            processTx();
        }
        // Gaps are given up only with the receive rings drained: after a stall of this thread,
        // the datagram that fills a gap may be waiting in a ring, received in time.
        if (seamless_busy != 0 && !received) {
            pollSeamless();
        }
    }
}

long long EthLinuxIf::getOutputDelayUs(unsigned int sid) const {
    const int index = outputIndex(sid);
    if (index < 0)
        return -1;
    // Divides ticks by ticks per microsecond: with a 50 MHz time base, 5,000,000 ticks give 100000
    // µs. Returns -1 for an unknown output.
    return static_cast<long long>(tx_rings[index].getCurrentDelay() / (realtime::TSC_HZ / 1000000));
}

void EthLinuxIf::setDelayRecovery(bool on) {
    for (TxRing& ring : tx_rings)
        ring.setDelayRecovery(on);
}

void EthLinuxIf::processTx() {
    for (TxRing& ring : tx_rings) {
        // Takes a fresh clock sample for each ring, so every ring compares its deadline with the
        // current time.
        ring.transmitIfReady(realtime::get_tsc());
    }
}

int EthLinuxIf::addInputStream(unsigned int sid, const std::string& ifname, const std::string& address,
                               unsigned int port, int mode, const std::vector<std::string>& sources,
                               int vlan) {
    if (!inSidRange(sid)) {
        LOG(ERROR) << "SID out of HW-limited range";
        return -1;
    }
    // Only interfaces accepted by init() have a ring.
    auto ring = rx_rings_by_name.find(ifname);
    if (ring == rx_rings_by_name.end()) {
        LOG(WARNING) << "interface \"" << ifname << "\" not exists";
        return -1;
    }
    sockaddr_in destination;
    memset(&destination, 0, sizeof(destination));
    destination.sin_family = AF_INET;
    destination.sin_port = htons(static_cast<uint16_t>(port));
    const int parsed = inet_pton(AF_INET, address.c_str(), &destination.sin_addr);
    if (parsed != 1) {
        // inet_pton returns 0 for malformed text without setting errno, so EINVAL is set for PLOG;
        // a return of -1 has already set errno.
        if (parsed == 0) {
            errno = EINVAL;
        }
        PLOG(WARNING) << "inet_pton";
        return -1;
    }
    std::vector<sockaddr_in> source_list;
    source_list.reserve(MAX_SOURCES);
    // Sources beyond MAX_SOURCES are dropped with a warning and unparsable ones without one; an
    // empty list reaches the ring as nullptr with count 0.
    for (const std::string& text : sources) {
        if (source_list.size() == MAX_SOURCES) {
            LOG(WARNING) << "IN SID " << sid << ": more than " << MAX_SOURCES << " sources, the rest ignored";
            break;
        }
        sockaddr_in source;
        memset(&source, 0, sizeof(source));
        source.sin_family = AF_INET;
        if (inet_pton(AF_INET, text.c_str(), &source.sin_addr) == 1) {
            source_list.push_back(source);
        }
    }
    if (ring->second->addStream(sid, destination, mode, source_list.empty() ? nullptr : source_list.data(),
                                static_cast<unsigned>(source_list.size()), vlan) != 0) {
        return -1;
    }
    // Needs an exact text match with the saveinput flag.
    if (address == FLAGS_saveinput) {
        save_sid.store(static_cast<int>(sid), std::memory_order_relaxed);
    }
    // Kept so that deleteInputStream can remove the same address and VLAN from the same ring.
    stream_addrs[sid] = destination;
    stream_vlans[sid] = vlan;
    stream_ifnames[sid] = ifname;
    clearFrameCounters(sid);
    // The ring's address table sees the stream before its frames are analysed.
    usleep(10000);
    // The stream's frames reach the analyse handler only from this point.
    setHandler(sid, &analyse_delegate);
    LOG(INFO) << ifname << ": created input stream " << address << ":" << port;
    return 0;
}

int EthLinuxIf::deleteInputStream(unsigned int sid) {
    auto ifname = stream_ifnames.find(sid);
    auto destination = stream_addrs.find(sid);
    if (ifname == stream_ifnames.end() || destination == stream_addrs.end()) {
        LOG(ERROR) << "SID " << sid << " not registered";
        return -1;
    }
    // The handler switches to discard first, so frames still arriving are dropped while the PID
    // row and the ring entry are torn down.
    setHandler(sid, &discard_delegate);
    clearSeamless(sid);
    // The stream's whole row of PID actions is zeroed, so a SID reused later starts with no
    // targets.
    uint32_t* actions = stream_pid_map + (static_cast<size_t>(sid) << 13);
    for (unsigned pid = 0; pid < PID_COUNT; ++pid) {
        __atomic_store_n(&actions[pid], 0u, __ATOMIC_RELEASE);
    }
    auto ring = rx_rings_by_name.find(ifname->second);
    if (ring != rx_rings_by_name.end()) {
        ring->second->removeStream(sid, destination->second, stream_vlans[sid]);
    }
    stream_addrs.erase(sid);
    stream_ifnames.erase(sid);
    stream_vlans.erase(sid);
    return 0;
}

int EthLinuxIf::addOutputStream(unsigned int sid, const std::string& ifname, const std::string& address,
                                unsigned int port, unsigned int ts_per_datagram,
                                Encapsulation encapsulation, uint64_t bitrate) {
    if (sid < FIRST_OUTPUT_SID || sid >= FIRST_OUTPUT_SID + OUTPUT_COUNT) {
        LOG(ERROR) << "SID out of HW-limited range";
        return -1;
    }
    // Ports run 0 to 65535; the check comes before the narrowing cast to unsigned short.
    if (port > 0xFFFF) {
        LOG(ERROR) << "OUT SID " << sid << ": no such UDP port " << port;
        return -1;
    }
    // Before the header: the first packet queued is already sent the way asked for.
    if (tx_rings[sid - FIRST_OUTPUT_SID].setPacking(ts_per_datagram, encapsulation) != 0) {
        return -1;
    }
    tx_rings[sid - FIRST_OUTPUT_SID].setBitrate(bitrate);
    // Every output leaves through the one transmit ring: a header with another interface's MAC
    // and IP would make its frames look spoofed to receivers that filter by source.
    std::string source_if = ifname;
    // While tx_ifname is empty, before init(), the configured interface is used unchanged.
    if (!tx_ifname.empty() && ifname != tx_ifname) {
        LOG(WARNING) << "OUT SID " << sid << ": configured interface \"" << ifname
                     << "\" is not the transmit interface \"" << tx_ifname << "\"; the output leaves from \""
                     << tx_ifname << "\" with its addresses";
        source_if = tx_ifname;
    }
    unsigned char header[HEADER_LEN];
    // Any returned length other than HEADER_LEN counts as failure; the header is built with
    // TS_PACKET_SIZE as its payload size.
    if (net::makeUdpHeader(source_if, address, TS_PACKET_SIZE, header, static_cast<unsigned short>(port)) !=
        static_cast<int>(HEADER_LEN)) {
        return -1;
    }
    // The ring's header first: a table handed to a packing ring because the injection header
    // is there finds the ring's header there too.
    tx_rings[sid - FIRST_OUTPUT_SID].fillHeaders(header, HEADER_LEN);
    setOutputHeader(sid, header, HEADER_LEN);
    LOG(INFO) << source_if << ": created output stream " << address << ":" << port << ", " << ts_per_datagram
              << " TS per datagram" << (encapsulation == ENCAP_RTP ? " in RTP" : "")
              << (bitrate != 0 ? ", constant " + std::to_string(bitrate) + " bit/s" : std::string());
    return 0;
}
