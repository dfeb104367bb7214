/*
 * Queues TS packets into slots of a packet-socket transmit ring, or an in-memory one, and stamps
 * each with a send time: PCR packets get the jitter-corrected PCR time plus the delay, and the
 * slots between two PCR packets get evenly spread times. transmitIfReady then hands due slots to
 * the kernel one per frame, packs them with waiting table packets into datagrams in a second ring,
 * or fills a constant-rate grid padded with null packets. The delay grows by a step on each
 * underrun and is lowered gradually after a steady period. init or initInMemory must come first,
 * and fillHeaders before anything can be queued.
 */
#include "txring.h"

#include <glog/logging.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include "debugfile.h"
#include "realtime.h"
#include "tspacket.h"
#include "tspcr.h"
#include "utils.h"
#include "xmalloc.h"

DEFINE_int32(tx_verbose_sid, -1, "Verbose PCR debug for this SID");
DEFINE_int32(non_pcr_interframe_gap, 2200,
             "Minimal interframe gap for outgoing ethernet frames (in TSC units).");
DEFINE_int32(tx_delay, 150, "Insert delay for outgoing packets in [ms]");

namespace {

constexpr unsigned int RING_SIZE = 2097152;
// A frame with either status bit still belongs to the kernel; writing into it would change a frame
// queued or being sent.
constexpr unsigned int STATUS_BUSY = TP_STATUS_SEND_REQUEST | TP_STATUS_SENDING;

// PID 0x1FFF, payload only, stuffing bytes.
const std::array<unsigned char, TS_PACKET_SIZE> NULL_PACKET = [] {
    // Filler for the places of a constant-rate datagram that have no due packet or table.
    std::array<unsigned char, TS_PACKET_SIZE> packet;
    packet.fill(0xFF);
    packet[0] = 0x47;
    packet[1] = 0x1F;
    packet[3] = 0x10;
    return packet;
}();

unsigned long long random_spread() {
    static thread_local std::random_device device;
    // Inclusive range, so each reset adds between 0 and DELAY_SPREAD ticks to the configured
    // delay.
    std::uniform_int_distribution<unsigned long long> spread(0, TxRing::DELAY_SPREAD);
    return spread(device);
}

}  // namespace

// The arrays are value-initialized to zero; clock_ is where every "now" of this class comes from.
TxRing::TxRing()
    : send_time(new unsigned long long[SLOTS]()),
      slot_pcr(new bool[SLOTS]()),
      slot_header(new uint32_t[SLOTS]()),
      tables(new std::array<unsigned char, TS_PACKET_SIZE>[TABLE_QUEUE]),
      clock_(&realtime::get_tsc) {
    memset(&ring, 0, sizeof(ring));
    memset(&datagram_ring, 0, sizeof(datagram_ring));
}

TxRing::~TxRing() {
    if (log != nullptr)
        fclose(log);
    // The mapping is only undone while its socket is open; free on the in-memory blocks and frame
    // tables is a no-op when they were never allocated.
    if (sock >= 0) {
        if (ring.map_base != nullptr)
            munmap(ring.map_base, ring.map_len);
        close(sock);
    }
    if (datagram_sock >= 0) {
        if (datagram_ring.map_base != nullptr)
            munmap(datagram_ring.map_base, datagram_ring.map_len);
        close(datagram_sock);
    }
    free(memory);
    free(datagram_memory);
    free(ring.frame_table);
    free(datagram_ring.frame_table);
}

int TxRing::openTxSocket() {
    const int s = socket(AF_PACKET, SOCK_RAW, 0);
    if (s < 0) {
        PLOG(ERROR) << "socket()";
        return -1;
    }
    int one = 1;
    // Failure here is only logged: the socket is returned and used without the bypass.
    if (setsockopt(s, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof(one)) != 0) {
        const int err = errno;
        PLOG(ERROR) << "setsockopt(PACKET_QDISC_BYPASS)";
        if (err == ENOPROTOOPT)
            LOG(WARNING) << "no kernel support for PACKET_QDISC_BYPASS (kernel < 3.14?)";
    }
    return s;
}

int TxRing::init(unsigned int sid_, int ifindex) {
    sid = sid_;
    sock = openTxSocket();
    if (sock < 0)
        return -1;
    memset(&ring, 0, sizeof(ring));
    // Layout, creation, mapping, frame table and bind go in this order for each ring; both rings
    // are bound to the same interface.
    setup_tx_ring_layout(sock, &ring, RING_SIZE, false);
    create_tx_ring(sock, &ring, true);
    mmap_tx_ring(sock, &ring);
    alloc_tx_ring_frames(sock, &ring);
    bind_tx_ring(sock, &ring, ifindex);
    // The kernel may grant fewer frames than SLOTS; slots is then the smaller count, and it is the
    // length the PCR interpolation wraps at.
    slots = ring.req.tp_frame_nr < SLOTS ? ring.req.tp_frame_nr : SLOTS;

    // Whether the output will pack is known only when it is added, after the rings are made
    // and locked: every ring gets its datagram frames.
    datagram_sock = openTxSocket();
    if (datagram_sock < 0)
        return -1;
    memset(&datagram_ring, 0, sizeof(datagram_ring));
    setup_tx_ring_layout(datagram_sock, &datagram_ring, DATAGRAM_SLOTS * DATAGRAM_SLOT_SIZE, false,
                         DATAGRAM_SLOT_SIZE);
    create_tx_ring(datagram_sock, &datagram_ring, true);
    mmap_tx_ring(datagram_sock, &datagram_ring);
    alloc_tx_ring_frames(datagram_sock, &datagram_ring);
    bind_tx_ring(datagram_sock, &datagram_ring, ifindex);
    datagram_slots =
        datagram_ring.req.tp_frame_nr < DATAGRAM_SLOTS ? datagram_ring.req.tp_frame_nr : DATAGRAM_SLOTS;
    samples.reset(new Sample[SAMPLES]());

    jitter.init(sid, static_cast<unsigned int>(delay));
    reset();
    openLog("/tmp/sid_" + std::to_string(sid) + ".log");
    return 0;
}

int TxRing::initInMemory(unsigned int sid_, const std::string& log_path, unsigned int slot_count) {
    // Set up in memory again, the ring starts afresh: what the set-up before held is given back.
    if (sock < 0 && datagram_sock < 0) {
        free(memory);
        free(datagram_memory);
        free(ring.frame_table);
        free(datagram_ring.frame_table);
        memory = datagram_memory = nullptr;
        memset(&ring, 0, sizeof(ring));
        memset(&datagram_ring, 0, sizeof(datagram_ring));
    }
    if (log != nullptr) {
        fclose(log);
        log = nullptr;
    }
    sid = sid_;
    // A count of 0 or above SLOTS means SLOTS: 0 gives SLOTS, 100 gives 100.
    slots = slot_count == 0 || slot_count > SLOTS ? SLOTS : slot_count;
    memory = alloc_memory_ring(&ring, slots, SLOT_SIZE);

    datagram_slots = DATAGRAM_SLOTS;
    datagram_memory = alloc_memory_ring(&datagram_ring, datagram_slots, DATAGRAM_SLOT_SIZE);
    samples.reset(new Sample[SAMPLES]());

    jitter.init(sid, static_cast<unsigned int>(delay));
    reset();
    openLog(log_path);
    return 0;
}

int TxRing::openLog(const std::string& path) {
    log = utils::open_debug_file(path);
    if (log == nullptr) {
        PLOG(ERROR) << "OUT SID " << sid << ": cannot open " << path
                    << ", transmit history not kept (symbolic links and special files are refused)";
        return -1;
    }
    // A header line for the rows dumpSamples appends later; without a log file samples are still
    // taken but never written.
    fputs("# now send_time usage\n", log);
    fflush(log);
    return 0;
}

void TxRing::dumpSamples() {
    if (log == nullptr || samples == nullptr)
        return;
    // The whole sample ring is written in index order, so after a wrap the oldest rows are not
    // first.
    for (unsigned int i = 0; i < SAMPLES; ++i)
        fprintf(log, "%llu %llu %u\n", samples[i].now, samples[i].send_time, samples[i].fill);
    fflush(log);
}

void TxRing::reset() {
    memset(send_time.get(), 0, SLOTS * sizeof(send_time[0]));
    // With no previous PCR slot the next PCR packet starts a new interpolation instead of
    // spreading times from a stale slot.
    last_pcr_idx = -1;
    // Milliseconds to ticks plus a random spread: at the 50 ticks per microsecond the log lines
    // assume, 150 ms is 7,500,000 ticks.
    configured_delay =
        static_cast<unsigned long long>(FLAGS_tx_delay) * realtime::TSC_HZ / 1000 + random_spread();
    setDelay(configured_delay);
    resets.store(resets.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    unsteady(clock_());
    LOG(INFO) << utils::string_format("OUT SID %u delay %llu (%llu us)", sid, delay, delay / 50);
    // Cleared because the jitter estimator is reset just below anyway.
    pcr_resync.store(0, std::memory_order_relaxed);
    jitter.reset(static_cast<unsigned int>(delay));
}

void TxRing::setPcrPid(int pid) {
    // The output names its PCR PID again whenever it puts a program on air: a source switch,
    // whose gap must not count as an underrun. Only a new PID is a new time line.
    switching.store(true, std::memory_order_release);
    if (pcr_pid.exchange(pid, std::memory_order_relaxed) != pid)
        pcr_resync.store(1, std::memory_order_release);
}

void TxRing::newSource() {
    rewriter.newSource();
    // The discontinuity indicator goes on the next PCR packet queued, so receivers accept the jump
    // in PCR values of the new source.
    mark_discontinuity.store(true, std::memory_order_release);
    pcr_resync.store(1, std::memory_order_release);
}

void TxRing::fillHeaders(const unsigned char* frame_header, unsigned int length) {
    // The slots themselves are written by the engine thread only, when it fills them: here the
    // kernel or the engine may be using any of them.
    header.publish(frame_header, length);
}

int TxRing::setPacking(unsigned int ts_per_datagram, Encapsulation encapsulation) {
    if (ts_per_datagram < 1 || ts_per_datagram > DatagramBuilder::MAX_TS ||
        (encapsulation != ENCAP_UDP && encapsulation != ENCAP_RTP)) {
        LOG(ERROR) << "OUT SID " << sid << ": " << ts_per_datagram << " TS packets per datagram refused";
        return -1;
    }
    // Packet count in the low bits, RTP_FLAG above: 7 in RTP is 7 | RTP_FLAG; the exchange logs
    // only when the mode changes.
    const uint32_t mode = ts_per_datagram | (encapsulation == ENCAP_RTP ? RTP_FLAG : 0);
    if (packing.exchange(mode, std::memory_order_release) != mode) {
        LOG(INFO) << "OUT SID " << sid << ": " << ts_per_datagram << " TS per datagram"
                  << (encapsulation == ENCAP_RTP ? " in RTP" : "");
    }
    return 0;
}

bool TxRing::injectTable(const unsigned char* packet) {
    // Head and tail run freely as 32-bit counters: tail - head is the number waiting even after
    // they wrap, and TABLE_QUEUE of them means full.
    const uint32_t tail = table_tail.load(std::memory_order_relaxed);
    if (tail - table_head.load(std::memory_order_acquire) < TABLE_QUEUE) {
        memcpy(tables[tail % TABLE_QUEUE].data(), packet, TS_PACKET_SIZE);
        // Release publishes the copied bytes before the engine, which reads tail with acquire, can
        // see the new count.
        table_tail.store(tail + 1, std::memory_order_release);
        return true;
    }
    // Logs on the first drop and every hundredth after it.
    if (table_drops.fetch_add(1, std::memory_order_relaxed) % 100 == 0)
        LOG(WARNING) << "OUT SID " << sid << " table packets waiting for the engine, packet dropped";
    return false;
}

void TxRing::eqnueueTs(unsigned long long t, const unsigned char* packet) {
    // Without a header the frame would leave with no destination, if the kernel took it at all.
    const uint32_t generation = header.generation();
    if (generation == 0) {
        if (headerless_drops.fetch_add(1, std::memory_order_relaxed) % 100 == 0)
            LOG(WARNING) << "SID " << sid << " has no output header, packet dropped";
        return;
    }
    const unsigned int next_write = next(write_idx);
    // With a constant rate a full queue drops only the new packet and counts it.
    if (next_write == send_idx && cbr.enabled()) {
        // The program needs more than the constant rate carries: starting the schedule over
        // would not make room.
        bitrate_drops.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // reset zeroes every send time without moving the indices, so everything queued becomes due at
    // once and drains; this packet is dropped.
    if (next_write == send_idx) {
        LOG_EVERY_N(WARNING, 100) << "SID " << sid << " TXQ full, reset";
        jitter.reset(static_cast<unsigned int>(delay));
        if (dump_count <= 2) {
            ++dump_count;
            dumpSamples();
        }
        reset();
        return;
    }
    // An underrun counts only after a PCR packet has been queued and outside a source switch: the
    // delay grows by DELAY_STEP up to MAX_DELAY, and a running recovery stops.
    if (send_idx == write_idx && last_pcr_idx >= 0 && !switching.load(std::memory_order_acquire)) {
        if (delay >= MAX_DELAY) {
            LOG_EVERY_N(WARNING, 100) << "SID " << sid << " TX queue got empty. Maximum buffer reached";
        } else {
            setDelay(delay + DELAY_STEP);
            underruns.store(underruns.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            if (recovering)
                LOG(INFO) << "OUT SID " << sid << ": delay recovery stopped by an underrun";
            unsteady(clock_());
            LOG(INFO) << "TXQ empty, new delay " << delay;
            SYSLOG(WARNING) << "SID " << sid << " TX queue got empty. Buffer increased";
            jitter.reset(static_cast<unsigned int>(delay));
        }
    }
    frame_map* f = slot(write_idx);
    // The kernel still holds this slot: the packet is dropped and write_idx stays, so the slot is
    // tried again with the next packet.
    if (__atomic_load_n(&f->tp_status, __ATOMIC_ACQUIRE) & STATUS_BUSY) {
        LOG_EVERY_N(WARNING, 100) << "SID " << sid << " kernel too slow";
        if (dump_count <= 2) {
            ++dump_count;
            dumpSamples();
        }
        return;
    }
    unsigned char* frame = reinterpret_cast<unsigned char*>(f) + TX_FRAME_OFFSET;
    // The header is copied only when the slot holds an older generation; the stored value is the
    // generation copied.
    if (slot_header[write_idx] != generation) {
        slot_header[write_idx] = header.copy(frame);
        f->tp_len = FRAME_LEN;
    }
    memcpy(frame + HEADER_LEN, packet, TS_PACKET_SIZE);
    if (rewriter.enabled())
        rewriter.apply(frame + HEADER_LEN);

    const int pid = pcr_pid.load(std::memory_order_relaxed);
    // Only a packet carrying a PCR on the configured PCR PID marks its slot; the 13-bit PID comes
    // from bytes 1 and 2, so 0x01 and 0x00 give PID 256.
    slot_pcr[write_idx] = pid != 0 && tspcr::hasPcr(packet) && ((packet[1] & 0x1F) << 8 | packet[2]) == pid;
    if (cbr.enabled()) {
        countArrival(t);
        // Due when queued until the PCRs time it (untimed packets, and those before the first
        // PCR, take the first free slots of the grid; the wait for a slot counts from here).
        send_time[write_idx] = pass_now;
    }
    if (pid == 0) {
        // Without PCRs a variable-rate output spaces its packets by the gap.
        if (!cbr.enabled()) {
            if (last_send == NONE)
                last_send = clock_();
            // Each packet is due a fixed step after the previous one: with the default gap of
            // 2200, 110,000 ticks apart.
            last_send += 50ull * static_cast<unsigned long long>(FLAGS_non_pcr_interframe_gap);
            send_time[write_idx] = last_send;
        }
    } else if (slot_pcr[write_idx]) {
        switching.store(false, std::memory_order_relaxed);
        // The relaxed load skips the exchange on most PCR packets; the exchange lets only one
        // packet take the mark. The bit is set in the queued copy, so doSomethingWithPcr, which
        // reads the input packet, does not resync on it.
        if (mark_discontinuity.load(std::memory_order_relaxed) &&
            mark_discontinuity.exchange(false, std::memory_order_acquire))
            frame[HEADER_LEN + 5] |= 0x80;
        if (pcr_resync.load(std::memory_order_acquire)) {
            LOG(INFO) << "reset PCR sync";
            pcr_resync.store(0, std::memory_order_relaxed);
            jitter.reset(static_cast<unsigned int>(delay));
        }
        doSomethingWithPcr(t, packet);
    }

    // Every SAMPLE_EVERY packets one row goes into the sample ring; fill plus one counts this
    // packet, added below.
    if (++sample_count == SAMPLE_EVERY) {
        sample_count = 0;
        samples[sample_idx] = {clock_(), send_time[write_idx], fill.load(std::memory_order_relaxed) + 1};
        if (++sample_idx == SAMPLES)
            sample_idx = 0;
    }
    fill.store(fill.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // Advanced last, so the transmit path never sees a slot that is not fully written and stamped.
    write_idx = next_write;
}

void TxRing::doSomethingWithPcr(unsigned long long t, const unsigned char* packet) {
    if (tspcr::discontinuity(packet)) {
        LOG(INFO) << utils::string_format("SID %u: PCR discontinuity flag set, resync", sid);
        jitter.reset(static_cast<unsigned int>(delay));
    }
    const unsigned long long pcr_ticks = tspcr::pcrTicks(packet);
    // Arrival time in nanoseconds to ticks, the unit of the PCR ticks.
    const unsigned long long arrival_ticks = t / realtime::NS_PER_TICK;

    const unsigned long long now = clock_();
    const long long line = jitter.calculateSkew(pcr_ticks, arrival_ticks);
    // How far behind its line this PCR packet is queued: the delay, less the lead it still has.
    const long long lateness = static_cast<long long>(now) - line;
    if (lateness > max_lateness)
        max_lateness = lateness;
    if (recovery_enabled.load(std::memory_order_relaxed))
        recoverDelay(now);
    else if (recovering)
        recovering = false;
    unsigned long long out = static_cast<unsigned long long>(line + static_cast<long long>(delay));
    const long long diff = static_cast<long long>(out - now);
    if (VLOG_IS_ON(2) || static_cast<int>(sid) == FLAGS_tx_verbose_sid) {
        LOG(INFO) << utils::string_format(
            "SID %u +%lli us usage %zu%% ", sid, diff / 50,
            static_cast<size_t>(fill.load(std::memory_order_relaxed)) * 100 / SLOTS);
    }
    // A send time more than twice the delay ahead means the estimate lost track: with a delay of
    // 7,500,000 ticks and out 16,000,000 ahead, the skew is reset and out becomes 0, which is due
    // at once.
    if (diff > 2 * static_cast<long long>(delay)) {
        LOG(INFO) << utils::string_format("SID %u: delay %lli (%lli us) > %llu, reset", sid, diff, diff / 50,
                                          2 * delay);
        out = 0;
        jitter.reset(static_cast<unsigned int>(delay));
        resets.store(resets.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        unsteady(now);
    }
    // Read before this slot is stamped: after a full turn the previous PCR slot is this one.
    const unsigned long long start = last_pcr_idx >= 0 ? send_time[last_pcr_idx] : 0;
    // A time in the past (a schedule that started over times its packets from 0) means "now";
    // for a constant-rate output it is "now" as well, as the wait for a slot, which bounds its
    // queue, counts from when the packet could have left.
    const bool constant = cbr.enabled();
    send_time[write_idx] = constant && out < pass_now ? pass_now : out;

    // Interpolation: with last_pcr_idx 5, write_idx 9 and out - start of 400, n is 4 and step 100,
    // so slots 6, 7 and 8 get start plus 100, 200 and 300; write_idx at or below the last index
    // wraps by adding slots.
    if (last_pcr_idx >= 0) {
        const unsigned int last = static_cast<unsigned int>(last_pcr_idx);
        unsigned int n = write_idx - last;
        if (write_idx <= last)
            n += slots;
        const long long step = static_cast<long long>(out - start) / static_cast<long long>(n);
        unsigned long long time = start;
        for (unsigned int idx = next(last); idx != write_idx; idx = next(idx)) {
            time += static_cast<unsigned long long>(step);
            send_time[idx] = constant && time < pass_now ? pass_now : time;
        }
    }
    last_pcr_idx = static_cast<int>(write_idx);
    // The constant-rate grid learns only PCRs with a valid send time; an out of 0 follows a reset.
    if (cbr.enabled() && out != 0)
        cbr.onPcr(tspcr::readPcr(packet), out);
}

void TxRing::setDelay(unsigned long long value) {
    delay = value;
    // delay_shared mirrors delay for readers on other threads.
    delay_shared.store(value, std::memory_order_relaxed);
}

// Anything that disturbs the queue restarts the steady period from now and drops what the recovery
// had measured.
void TxRing::unsteady(unsigned long long now) {
    recovering = false;
    steady_since = now;
    max_lateness = 0;
    recovery_rate = 0;
    recovery_residue = 0;
}

void TxRing::recoverDelay(unsigned long long now) {
    // No recovery before RECOVERY_STEADY has passed since the last disturbance.
    if (steady_since == NONE ||
        static_cast<long long>(now - steady_since) < static_cast<long long>(RECOVERY_STEADY))
        return;
    // Never below what the period showed the input needs: an underrun would undo it all.
    const long long floor = max_lateness + static_cast<long long>(RECOVERY_MARGIN);
    // Target: the configured delay, or the worst lateness plus RECOVERY_MARGIN when that is
    // larger.
    const unsigned long long target = floor > static_cast<long long>(configured_delay)
                                          ? static_cast<unsigned long long>(floor)
                                          : configured_delay;
    // The first call after the steady period only starts the recovery; the delay changes from the
    // next PCR on.
    if (!recovering) {
        if (delay <= target)
            return;
        recovering = true;
        recovery_last = now;
        recovery_rate = 0;
        recovery_residue = 0;
        LOG(INFO) << utils::string_format(
            "OUT SID %u: input steady, delay recovery from %llu us towards %llu us (worst lateness %lld us)",
            sid, delay / 50, target / 50, max_lateness / 50);
        return;
    }
    // A clock that went back (only a test's can) counts as no time.
    const double dt =
        static_cast<long long>(now - recovery_last) > 0 ? static_cast<double>(now - recovery_last) : 0.0;
    recovery_last = now;
    const double remaining = delay > target ? static_cast<double>(delay - target) : 0.0;
    // The rate rises and falls by RECOVERY_ACCEL per tick of time, and falls in time to reach
    // zero as the delay reaches its target: the largest rate from which that is still possible.
    const double accel = RECOVERY_ACCEL / static_cast<double>(realtime::TSC_HZ);
    // The braking rate v = sqrt(2 a d): with a of 1e-6 ticks per tick squared and 500,000 ticks
    // left, the rate is 1 tick per tick; it is also capped and may change by at most accel * dt
    // from the last rate.
    double wanted = std::sqrt(2.0 * accel * remaining);
    if (wanted > RECOVERY_MAX_RATE)
        wanted = RECOVERY_MAX_RATE;
    const double step = accel * dt;
    if (wanted > recovery_rate + step)
        wanted = recovery_rate + step;
    else if (wanted < recovery_rate - step)
        wanted = recovery_rate - step > 0 ? recovery_rate - step : 0;
    recovery_rate = wanted;
    // Fractions of a tick add up in the residue, so slow rates still lower the delay over several
    // calls.
    recovery_residue += recovery_rate * dt;
    const unsigned long long whole = static_cast<unsigned long long>(recovery_residue);
    recovery_residue -= static_cast<double>(whole);
    // remaining is tested first, so delay - target is never computed with delay below target.
    if (remaining <= 0 || whole >= delay - target) {
        setDelay(delay > target ? target : delay);
        recovering = false;
        steady_since = now;  // a further recovery only after another steady period
        LOG(INFO) << utils::string_format("OUT SID %u: delay recovered to %llu us", sid, delay / 50);
        return;
    }
    setDelay(delay - whole);
}

void TxRing::kick(int socket, unsigned long long now) {
    kick_pending = false;
    kick_sock = socket;
    // A send with no data asks the kernel to transmit the frames marked for sending; MSG_DONTWAIT
    // keeps the engine from blocking.
    if (sendto(socket, nullptr, 0, MSG_DONTWAIT, nullptr, 0) >= 0)
        return;
    const int err = errno;
    kick_pending = true;
    // The transmit paths retry the same socket once KICK_RETRY has passed, even if no new frame is
    // marked.
    kick_retry_at = now + KICK_RETRY;
    const uint32_t failures = send_failures.fetch_add(1, std::memory_order_relaxed) + 1;
    if (failures % 100 == 1) {
        // errno is put back for PLOG, as the calls since sendto may have changed it.
        errno = err;
        PLOG(ERROR) << "OUT SID " << sid << " cannot send released frames (" << failures << " failures)";
    }
}

void TxRing::transmitIfReady(unsigned long long now) {
    // eqnueueTs stamps constant-rate packets with this pass's time.
    pass_now = now;
    const uint32_t mode = packing.load(std::memory_order_relaxed);
    const uint64_t rate = bitrate.load(std::memory_order_acquire);
    // The grid is rebuilt when the rate changes, or when the packing changes while a rate is set.
    if (rate != cbr.bitrate() || (rate != 0 && mode != cbr_mode)) {
        cbr_mode = mode;
        if (!cbr.configure(rate, mode & COUNT_MASK, now))
            LOG(ERROR) << "OUT SID " << sid << ": constant bitrate " << rate << " refused";
        else if (rate != 0)
            LOG(INFO) << "OUT SID " << sid << ": constant " << rate << " bit/s, " << (mode & COUNT_MASK)
                      << " TS per datagram";
    }
    if (cbr.enabled()) {
        transmitConstant(now, mode);
        return;
    }
    if (mode != DIRECT) {
        transmitPacked(now, mode);
        return;
    }
    if (kick_pending && static_cast<long long>(now - kick_retry_at) >= 0)
        kick(kick_sock, now);
    // Direct mode sends each slot as its own frame, in queue order.
    if (send_idx == write_idx || send_time[send_idx] > now)
        return;
    const long long gap = FLAGS_non_pcr_interframe_gap;
    bool marked = false;
    for (;;) {
        // last_send becomes now after each frame, so with a positive gap at most one frame leaves
        // per call.
        if (last_send != NONE && static_cast<long long>(now - last_send) < gap)
            break;
        __atomic_store_n(&slot(send_idx)->tp_status, TP_STATUS_SEND_REQUEST, __ATOMIC_RELEASE);
        last_send = now;
        send_idx = next(send_idx);
        fill.store(fill.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        marked = true;
        if (send_idx == write_idx || send_time[send_idx] > now)
            break;
    }
    // One kick per batch, never per enqueue.
    if (marked && sock >= 0)
        kick(sock, now);
}

void TxRing::transmitPacked(unsigned long long now, uint32_t mode) {
    if (kick_pending && static_cast<long long>(now - kick_retry_at) >= 0)
        kick(kick_sock, now);
    const unsigned int per_datagram = mode & COUNT_MASK;
    const Encapsulation encapsulation = (mode & RTP_FLAG) != 0 ? ENCAP_RTP : ENCAP_UDP;
    const long long gap = FLAGS_non_pcr_interframe_gap;
    bool marked = false;
    for (;;) {
        const uint32_t table_first = table_head.load(std::memory_order_relaxed);
        const uint32_t waiting_tables = table_tail.load(std::memory_order_acquire) - table_first;
        // Work exists when the head slot is due or tables wait; as in direct mode, a positive gap
        // lets at most one datagram leave per call.
        if ((send_idx == write_idx || send_time[send_idx] > now) && waiting_tables == 0)
            break;
        if (last_send != NONE && static_cast<long long>(now - last_send) < gap)
            break;
        unsigned int count = 0;
        unsigned int end = send_idx;
        // Takes consecutive due slots from the head, up to the datagram's packet count.
        while (count < per_datagram && end != write_idx && send_time[end] <= now) {
            ++count;
            end = next(end);
        }
        // Example with 7 per datagram and 3 due from time T: the datagram waits while now - T is
        // below COMPANY_WAIT and the next queued packet, if any, is due within COMPANY_WAIT of T.
        if (count < per_datagram && waiting_tables == 0) {
            // Not full yet: wait for the next packet while it is due within the bound of the
            // first one's time and the first has not waited that long already. A packet not
            // queued yet may still come in time.
            const unsigned long long first = send_time[send_idx];
            const bool waited = static_cast<long long>(now - first) >= static_cast<long long>(COMPANY_WAIT);
            const bool next_too_late = end != write_idx && send_time[end] - first > COMPANY_WAIT;
            if (!waited && !next_too_late)
                break;
        }
        // Tables take the places the due packets leave, and go at once.
        const unsigned int table_count = static_cast<unsigned int>(
            waiting_tables < per_datagram - count ? waiting_tables : per_datagram - count);
        frame_map* d = freeDatagramFrame();
        // With no free frame nothing is taken: packets and tables stay queued for the next call.
        if (d == nullptr)
            break;
        unsigned char* frame = reinterpret_cast<unsigned char*>(d) + TX_FRAME_OFFSET;
        // A datagram of tables alone has no place in the schedule: it is stamped when it leaves.
        const unsigned long long scheduled = count > 0 ? send_time[send_idx] : 0;
        unsigned int at =
            builder.writeHeaders(frame, datagram_header, count + table_count, encapsulation, scheduled, now);
        for (unsigned int idx = send_idx; idx != end; idx = next(idx)) {
            memcpy(frame + at,
                   reinterpret_cast<const unsigned char*>(slot(idx)) + TX_FRAME_OFFSET + HEADER_LEN,
                   TS_PACKET_SIZE);
            at += TS_PACKET_SIZE;
        }
        for (unsigned int k = 0; k < table_count; ++k) {
            memcpy(frame + at, tables[(table_first + k) % TABLE_QUEUE].data(), TS_PACKET_SIZE);
            at += TS_PACKET_SIZE;
        }
        // The producer may use the slots again once they are copied.
        table_head.store(table_first + table_count, std::memory_order_release);
        releaseDatagram(d, at);
        last_send = now;
        send_idx = end;
        fill.store(fill.load(std::memory_order_relaxed) - count, std::memory_order_relaxed);
        marked = true;
    }
    if (marked && datagram_sock >= 0)
        kick(datagram_sock, now);
}

// Only the next frame in ring order is checked, so frames are always used in turn.
frame_map* TxRing::freeDatagramFrame() {
    frame_map* d = datagramSlot(datagram_idx);
    if (__atomic_load_n(&d->tp_status, __ATOMIC_ACQUIRE) & STATUS_BUSY) {
        // The packets wait in their slots until the kernel has sent a frame.
        if (datagram_busy++ % 100 == 0)
            LOG(WARNING) << "SID " << sid << " kernel too slow";
        return nullptr;
    }
    const uint32_t generation = header.generation();
    // The datagram header is copied again only after fillHeaders published a new generation.
    if (generation != datagram_header_generation)
        datagram_header_generation = header.copy(datagram_header);
    return d;
}

void TxRing::releaseDatagram(frame_map* d, unsigned int length) {
    d->tp_len = length;
    __atomic_store_n(&d->tp_status, TP_STATUS_SEND_REQUEST, __ATOMIC_RELEASE);
    // Wraps at the frame count granted, not at DATAGRAM_SLOTS.
    datagram_idx = datagram_idx + 1 == datagram_slots ? 0 : datagram_idx + 1;
}

// Constant-rate only: the head packet is too late for the grid and is discarded and counted.
void TxRing::dropHead() {
    send_idx = next(send_idx);
    fill.store(fill.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    bitrate_drops.fetch_add(1, std::memory_order_relaxed);
}

void TxRing::countArrival(unsigned long long t) {
    constexpr unsigned long long SECOND_NS = 1000000000ull;
    ++arrival_packets;
    // The first packet, or a time before the window, starts a new window with no count.
    if (arrival_window == 0 || t < arrival_window) {
        arrival_window = t;
        arrival_packets = 0;
        return;
    }
    if (t - arrival_window < SECOND_NS)
        return;
    // Bits over the window: 100,000 packets in exactly one second give 100000 * 188 * 8 =
    // 150,400,000 bit/s; only the peak is kept.
    const uint64_t rate = arrival_packets * TS_PACKET_SIZE * 8 * SECOND_NS / (t - arrival_window);
    if (rate > peak_bitrate.load(std::memory_order_relaxed))
        peak_bitrate.store(rate, std::memory_order_relaxed);
    arrival_window = t;
    arrival_packets = 0;
}

void TxRing::judgeWait(unsigned long long now, unsigned long long waited) {
    if (waited > longest_wait)
        longest_wait = waited;
    if (wait_window == 0) {
        wait_window = now;
        return;
    }
    // Judged once per second of ticks, on the longest wait seen in that second.
    if (now - wait_window < realtime::TSC_HZ)
        return;
    const uint64_t drops = bitrate_drops.load(std::memory_order_relaxed);
    // A burst (a source that stalled and caught up) waits for a second or so; a program above
    // the rate waits longer and longer.
    late_seconds = longest_wait > CBR_LATE ? late_seconds + 1 : 0;
    // Any drop since the last judgement marks the rate exceeded at once.
    const bool exceeded = late_seconds >= CBR_LATE_SECONDS || drops != drops_judged;
    bitrate_exceeded.store(exceeded, std::memory_order_relaxed);
    // Logged at most once every ten seconds while the rate stays exceeded.
    if (exceeded && (exceeded_logged == 0 || now - exceeded_logged >= 10 * realtime::TSC_HZ)) {
        exceeded_logged = now;
        LOG(ERROR) << utils::string_format(
            "OUT SID %u: output bitrate exceeded: the program peaks at %llu bit/s, the output carries "
            "%llu; packets waited up to %llu ms, %llu dropped so far",
            sid, static_cast<unsigned long long>(peak_bitrate.load(std::memory_order_relaxed)),
            static_cast<unsigned long long>(cbr.bitrate()), longest_wait / 50000,
            static_cast<unsigned long long>(drops));
    }
    drops_judged = drops;
    longest_wait = 0;
    wait_window = now;
}

void TxRing::transmitConstant(unsigned long long now, uint32_t mode) {
    if (kick_pending && static_cast<long long>(now - kick_retry_at) >= 0)
        kick(kick_sock, now);
    const unsigned int per_datagram = mode & COUNT_MASK;
    const Encapsulation encapsulation = (mode & RTP_FLAG) != 0 ? ENCAP_RTP : ENCAP_UDP;
    unsigned long long waited = 0;
    bool marked = false;
    // Each due grid slot yields one full datagram, whether or not packets are waiting.
    while (cbr.due(now)) {
        frame_map* d = freeDatagramFrame();
        if (d == nullptr)
            break;
        unsigned char* frame = reinterpret_cast<unsigned char*>(d) + TX_FRAME_OFFSET;
        unsigned int at =
            builder.writeHeaders(frame, datagram_header, per_datagram, encapsulation, cbr.slotTime(0), now);
        const uint32_t table_first = table_head.load(std::memory_order_relaxed);
        const uint32_t waiting_tables = table_tail.load(std::memory_order_acquire) - table_first;
        uint32_t tables_taken = 0;
        for (unsigned int j = 0; j < per_datagram; ++j, at += TS_PACKET_SIZE) {
            // Generated tables were due when they were made: they take the first free slots.
            if (tables_taken < waiting_tables) {
                memcpy(frame + at, tables[(table_first + tables_taken) % TABLE_QUEUE].data(), TS_PACKET_SIZE);
                ++tables_taken;
                continue;
            }
            const unsigned long long slot_time = cbr.slotTime(j);
            // Packets more than CBR_MAX_LAG behind their place are dropped, so a backlog cannot
            // build without bound.
            while (send_idx != write_idx && send_time[send_idx] + CBR_MAX_LAG < slot_time)
                dropHead();
            if (send_idx == write_idx || send_time[send_idx] > slot_time) {
                memcpy(frame + at, NULL_PACKET.data(), TS_PACKET_SIZE);
                continue;
            }
            // The largest wait of this pass goes to judgeWait.
            if (slot_time - send_time[send_idx] > waited)
                waited = slot_time - send_time[send_idx];
            memcpy(frame + at, reinterpret_cast<const unsigned char*>(slot(send_idx)) + TX_FRAME_OFFSET + HEADER_LEN,
                   TS_PACKET_SIZE);
            if (slot_pcr[send_idx])
                CbrScheduler::restamp(frame + at, cbr.slotPcr(j), cbr.takeDiscontinuity());
            send_idx = next(send_idx);
            fill.store(fill.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        }
        table_head.store(table_first + tables_taken, std::memory_order_release);
        releaseDatagram(d, at);
        // The grid moves on one datagram only after a frame was filled; with no free frame the
        // slot stays due.
        cbr.advance();
        last_send = now;
        marked = true;
    }
    if (marked) {
        judgeWait(now, waited);
        if (datagram_sock >= 0)
            kick(datagram_sock, now);
    }
}

std::string TxRing::getStatsString() const {
    // Usage is against SLOTS, even when the kernel granted fewer slots.
    return utils::string_format("OUT SID %u buffer usage %zu%% ", sid,
                                static_cast<size_t>(fill.load(std::memory_order_relaxed)) * 100 / SLOTS) +
           jitter.getStatsString();
}
