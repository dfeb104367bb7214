#pragma once

#include <gflags/gflags.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "cbrscheduler.h"
#include "datagrambuilder.h"
#include "outputheader.h"
#include "packet_ring.h"
#include "pcrjitterfilter.h"
#include "pidrewriter.h"

DECLARE_int32(tx_verbose_sid);
DECLARE_int32(non_pcr_interframe_gap);
DECLARE_int32(tx_delay);

// Transmit path of one output stream: a TPACKET_V2 transmit ring bound to the transmit
// interface, one TS packet per 230-byte frame, and a schedule that gives every queued packet a
// send time. Packets of the stream's PCR PID are timed through the PCR jitter filter behind a
// constant delay; the packets between two PCR packets are spread evenly between their times.
// Everything but setPcrPid, fillHeaders, setPacking, injectTable and the counters' getters runs
// in the engine thread, which alone writes the slots the kernel does not hold. Times are
// time-base ticks (50 MHz).
//
// An output may instead pack 2 to 7 packets into each datagram, or send them behind an RTP
// header. Its packets are queued and timed exactly as above, in the same slots, but a release
// copies the consecutive due packets into one frame of a second, smaller ring of datagram
// frames: a datagram leaves when its last packet is due, or earlier when the next packet is
// not due within COMPANY_WAIT, so that no packet waits longer than that for company. Such an
// output's generated tables come through injectTable and take the free places of the next
// datagram, which then leaves at once: on the wire they keep the time the Muxer gave them, as
// the tables of a one-packet output do, rather than the stream's delay, which changes when
// the program goes on or off air.
class TxRing {
  public:
    static constexpr unsigned int SLOTS = 4096;
    static constexpr unsigned int SLOT_SIZE = 512;
    static constexpr unsigned int FRAME_LEN = 230;
    static constexpr unsigned int HEADER_LEN = 42;
    static constexpr unsigned int SAMPLES = 32768;
    static constexpr unsigned int SAMPLE_EVERY = 100;
    static constexpr unsigned long long NONE = ~0ull;
    static constexpr unsigned long long MAX_DELAY = 25000000;  // 0.5 s
    static constexpr unsigned long long DELAY_STEP = 2500000;  // 50 ms
    static constexpr unsigned long long DELAY_SPREAD = 25000;  // 0.5 ms between rings
    // After a failed kick the released frames wait in the kernel's ring; without new releases
    // they are kicked again after this long (1 ms), not on every pass.
    static constexpr unsigned long long KICK_RETRY = 50000;
    // Datagram frames of a packing output: room for the headers, RTP and seven packets. They
    // hold only what was released and not yet sent; the packets wait in the slots above.
    static constexpr unsigned int DATAGRAM_SLOTS = 64;
    static constexpr unsigned int DATAGRAM_SLOT_SIZE = 2048;
    // Longest a due packet waits for others to fill its datagram (2 ms).
    static constexpr unsigned long long COMPANY_WAIT = 100000;
    // Generated table packets waiting for the engine thread (several tables' worth; a power of
    // two).
    static constexpr unsigned int TABLE_QUEUE = 128;
    // Delay recovery: input must be steady (no underrun, no reset) this long first (5 min) ...
    static constexpr unsigned long long RECOVERY_STEADY = 300ull * 50000000;
    // ... the delay never goes below the worst lateness seen in that period plus this (10 ms) ...
    static constexpr unsigned long long RECOVERY_MARGIN = 500000;
    // ... and it shrinks at most this fast (5 us per s: the output runs 5 ppm fast) ...
    static constexpr double RECOVERY_MAX_RATE = 5e-6;
    // ... reaching that rate and leaving it at this change of rate (2.5e-9 per s, i.e. 0.0675 Hz/s
    // of a 27 MHz clock, inside the 0.075 Hz/s a system clock may drift).
    static constexpr double RECOVERY_ACCEL = 2.5e-9;

    // A constant-bitrate output lets a program packet wait at most this long (500 ms) past its
    // send time for a free slot; older packets are dropped (counted and logged), as a program
    // that needs more than the output carries would otherwise fill the queue without end.
    static constexpr unsigned long long CBR_MAX_LAG = 25000000;
    // Waiting longer than this (20 ms) for a slot means the program needs more than the output
    // carries: the output reports its bitrate exceeded when that happens...
    static constexpr unsigned long long CBR_LATE = 1000000;
    // ... in this many consecutive seconds (or a packet dropped in the last one).
    static constexpr unsigned int CBR_LATE_SECONDS = 3;

    // Source of "now" for the schedule; the time base unless a test drives the clock.
    using Clock = uint64_t (*)();

    TxRing();
    ~TxRing();
    TxRing(const TxRing&) = delete;
    TxRing& operator=(const TxRing&) = delete;

    // Socket, ring and history file "/tmp/sid_<SID>.log". 0, or -1 when the socket cannot be
    // created; ring failures end the process.
    int init(unsigned int sid, int ifindex);
    // The same schedule over `slots` ring slots in memory, with no socket: whoever drives it
    // plays the kernel's part (clearing tp_status once a released frame is "sent").
    int initInMemory(unsigned int sid, const std::string& log_path, unsigned int slots = SLOTS);

    // New delay (tx_delay plus a random spread), schedule and filter cleared; queued packets
    // become due at once.
    void reset();
    // Called from other threads when a program goes on air: when `pid` is not the PCR PID
    // already, its next PCR packet restarts the filter. Until that PID's next PCR packet an
    // empty queue does not grow the delay.
    void setPcrPid(int pid);
    // Called from other threads when another source goes on air (or the output's source comes
    // back on air): the first PCR packet that follows carries the discontinuity indicator, as
    // its time base is another, and restarts the filter; a stable output's counters continue.
    void newSource();
    // The output PIDs and continuity of a stable output identity (off unless enabled).
    PidRewriter& getRewriter() { return rewriter; }
    const PidRewriter& getRewriter() const { return rewriter; }
    // Called from the thread that adds the output: publishes the frame header. The engine
    // thread writes it into each slot it fills from then on (a slot keeps it while the header
    // stays the same); frames already queued leave with the header they were queued with.
    void fillHeaders(const unsigned char* header, unsigned int length);
    bool hasHeader() const { return header.generation() != 0; }
    // How the packets leave: `ts_per_datagram` (1-7) per datagram, bare or behind RTP. One bare
    // packet per frame (the default) is the direct path. Called before fillHeaders by the
    // thread that adds the output; 0, or -1 (logged) for a count out of range.
    int setPacking(unsigned int ts_per_datagram, Encapsulation encapsulation);
    unsigned int getTsPerDatagram() const { return packing.load(std::memory_order_relaxed) & COUNT_MASK; }
    Encapsulation getEncapsulation() const {
        return (packing.load(std::memory_order_relaxed) & RTP_FLAG) != 0 ? ENCAP_RTP : ENCAP_UDP;
    }
    // True when the packets are packed into datagrams (or carried by RTP) rather than sent one
    // per frame.
    bool packs() const {
        return packing.load(std::memory_order_relaxed) != DIRECT || bitrate.load(std::memory_order_relaxed) != 0;
    }
    // A constant bitrate (bits per second of TS) for the output, or 0 for a variable rate: the
    // packets then leave on the grid of a CbrScheduler, in full datagrams with null packets in
    // the free slots and PCRs restamped to their slots. Called by the thread that adds the
    // output, before fillHeaders; the engine thread starts the grid on its next pass.
    void setBitrate(uint64_t bits_per_second) { bitrate.store(bits_per_second, std::memory_order_release); }
    uint64_t getBitrate() const { return bitrate.load(std::memory_order_relaxed); }
    // Safe from any thread: whether a program packet of a constant-bitrate output waited longer
    // than CBR_LATE in each of the last CBR_LATE_SECONDS seconds, or one was dropped in the last; the program's highest rate over one
    // second (bit/s, from its arrivals); packets dropped because they waited CBR_MAX_LAG.
    bool isBitrateExceeded() const { return bitrate_exceeded.load(std::memory_order_relaxed); }
    uint64_t getPeakBitrate() const { return peak_bitrate.load(std::memory_order_relaxed); }
    uint64_t getBitrateDrops() const { return bitrate_drops.load(std::memory_order_relaxed); }
    const CbrScheduler& getCbr() const { return cbr; }
    // The Muxer's transmit thread (the only producer): a generated table packet of a packing
    // output, sent by the engine thread in the next datagram. False when the hand-over queue is
    // full and the packet is lost.
    bool injectTable(const unsigned char* packet);
    // Queues one TS packet received at `t` (ns of the time base).
    void eqnueueTs(unsigned long long t, const unsigned char* packet);
    // Times the PCR packet at write_idx and the packets queued since the previous one.
    void doSomethingWithPcr(unsigned long long t, const unsigned char* packet);
    // Hands the due slots to the kernel, no faster than one frame per inter-frame gap.
    void transmitIfReady(unsigned long long now);
    std::string getStatsString() const;
    void dumpState() {}

    void setClock(Clock clock) { clock_ = clock; }

    unsigned int getSid() const { return sid; }
    unsigned long long getDelay() const { return delay; }
    // The same, safe from any thread.
    unsigned long long getCurrentDelay() const { return delay_shared.load(std::memory_order_relaxed); }
    // What reset chose: tx_delay plus this ring's spread.
    unsigned long long getConfiguredDelay() const { return configured_delay; }
    // Safe from any thread: times the queue ran empty and the delay grew, and schedule resets.
    uint32_t getUnderruns() const { return underruns.load(std::memory_order_relaxed); }
    uint32_t getResets() const { return resets.load(std::memory_order_relaxed); }
    // Bringing the delay back down after steady input (off by default); from any thread.
    void setDelayRecovery(bool on) { recovery_enabled.store(on, std::memory_order_relaxed); }
    bool getDelayRecovery() const { return recovery_enabled.load(std::memory_order_relaxed); }
    bool isRecovering() const { return recovering; }
    // Largest lateness of a PCR packet in the current steady period, ticks.
    long long getMaxLateness() const { return max_lateness; }
    unsigned int getFill() const { return fill.load(std::memory_order_relaxed); }
    unsigned int getSlots() const { return slots; }
    unsigned int getSendIdx() const { return send_idx; }
    unsigned int getWriteIdx() const { return write_idx; }
    int getLastPcrIdx() const { return last_pcr_idx; }
    int getPcrPid() const { return pcr_pid.load(std::memory_order_relaxed); }
    unsigned long long getSendTime(unsigned int idx) const { return send_time[idx % slots]; }
    unsigned long long getLastSend() const { return last_send; }
    frame_map* slot(unsigned int idx) const {
        return static_cast<frame_map*>(ring.frame_table[idx % slots].iov_base);
    }
    unsigned int getDatagramSlots() const { return datagram_slots; }
    // Next datagram frame to fill.
    unsigned int getDatagramIdx() const { return datagram_idx; }
    frame_map* datagramSlot(unsigned int idx) const {
        return static_cast<frame_map*>(datagram_ring.frame_table[idx % datagram_slots].iov_base);
    }
    int getDatagramSocket() const { return datagram_sock; }
    const DatagramBuilder& getBuilder() const { return builder; }
    const PcrJitterFilter& getJitter() const { return jitter; }
    int getSocket() const { return sock; }
    // Safe from any thread: packets dropped because the output has no header yet, and kicks of
    // the kernel (sendto) that failed.
    uint32_t getHeaderlessDrops() const { return headerless_drops.load(std::memory_order_relaxed); }
    uint32_t getSendFailures() const { return send_failures.load(std::memory_order_relaxed); }
    // Table packets lost because the hand-over queue was full.
    uint32_t getTableDrops() const { return table_drops.load(std::memory_order_relaxed); }

  private:
    // The packing word: packets per datagram in the low bits, RTP as a flag.
    static constexpr uint32_t COUNT_MASK = 0xFF;
    static constexpr uint32_t RTP_FLAG = 0x100;
    static constexpr uint32_t DIRECT = 1;

    struct Sample {
        unsigned long long now;
        unsigned long long send_time;
        unsigned int fill;
    };

    int openLog(const std::string& path);
    void dumpSamples();
    void transmitPacked(unsigned long long now, uint32_t mode);
    void transmitConstant(unsigned long long now, uint32_t mode);
    // The next datagram frame, with the output's current header copied to datagram_header, or
    // null while the kernel still holds it; and its hand-over to the kernel once built.
    frame_map* freeDatagramFrame();
    void releaseDatagram(frame_map* d, unsigned int length);
    // Drops the queue's first packet of a constant-bitrate output (counted).
    void dropHead();
    // The program's arrivals and waits of a constant-bitrate output, judged once a second.
    void countArrival(unsigned long long t);
    void judgeWait(unsigned long long now, unsigned long long waited);
    void setDelay(unsigned long long value);
    // A new steady period begins (underrun, reset): recovery stops and starts counting again.
    void unsteady(unsigned long long now);
    // Engine thread, at each PCR packet while recovery is on: starts, steps and ends it.
    void recoverDelay(unsigned long long now);
    void kick(int socket, unsigned long long now);
    static int openTxSocket();
    unsigned int next(unsigned int idx) const { return idx + 1 == slots ? 0 : idx + 1; }

    unsigned long long delay = 0;
    std::atomic<unsigned long long> delay_shared{0};
    unsigned long long configured_delay = 0;
    std::atomic<uint32_t> underruns{0};
    std::atomic<uint32_t> resets{0};
    std::atomic<bool> recovery_enabled{false};
    bool recovering = false;
    unsigned long long steady_since = NONE;
    long long max_lateness = 0;
    unsigned long long recovery_last = 0;
    double recovery_rate = 0;     // current rate of shrinking, ticks per tick
    double recovery_residue = 0;  // fraction of a tick not yet taken off
    std::atomic<unsigned int> fill{0};
    unsigned long long last_send = NONE;
    std::atomic<int> pcr_pid{0};
    unsigned int sid = 0;
    PcrJitterFilter jitter;
    std::atomic<int> pcr_resync{0};
    // Set whenever the output names its PCR PID, which it does each time it puts a program on
    // air, until the first PCR packet of that PID is queued: the queue running empty meanwhile
    // is the gap between two sources, not an underrun, and does not grow the delay.
    std::atomic<bool> switching{false};
    // Set by newSource until the first PCR packet of the new source is queued.
    std::atomic<bool> mark_discontinuity{false};
    PidRewriter rewriter;
    int sock = -1;
    packet_ring ring;
    unsigned char* memory = nullptr;  // slot area when the ring lives in memory
    // Frames actually granted: the kernel may give fewer than SLOTS when memory is short.
    unsigned int slots = SLOTS;
    unsigned int send_idx = 0;
    unsigned int write_idx = 0;
    bool kick_pending = false;
    int kick_sock = -1;
    unsigned long long kick_retry_at = 0;
    int last_pcr_idx = -1;
    // Parallel to the ring slots; allocated with the ring object, the history at init.
    std::unique_ptr<unsigned long long[]> send_time;
    // Whether each slot holds a PCR packet of the PCR PID (restamped by a constant-bitrate
    // output); engine thread only.
    std::unique_ptr<bool[]> slot_pcr;
    // Generation of the header each slot holds (0: none yet); engine thread only.
    std::unique_ptr<uint32_t[]> slot_header;
    OutputHeader header;
    std::atomic<uint32_t> headerless_drops{0};
    std::atomic<uint32_t> send_failures{0};
    // The ring of datagram frames, on a socket of its own.
    std::atomic<uint32_t> packing{DIRECT};
    int datagram_sock = -1;
    packet_ring datagram_ring;
    unsigned char* datagram_memory = nullptr;
    unsigned int datagram_slots = DATAGRAM_SLOTS;
    unsigned int datagram_idx = 0;
    DatagramBuilder builder;
    // The output header the datagrams are built from, and its generation.
    unsigned char datagram_header[OutputHeader::LENGTH] = {};
    uint32_t datagram_header_generation = 0;
    unsigned int datagram_busy = 0;
    // Table packets on their way from the Muxer's transmit thread (the only producer, which
    // alone moves table_tail) to the engine thread (the only consumer, which alone moves
    // table_head); both count up and wrap, a slot is taken modulo TABLE_QUEUE.
    std::unique_ptr<std::array<unsigned char, 188>[]> tables;
    std::atomic<uint32_t> table_head{0};
    std::atomic<uint32_t> table_tail{0};
    std::atomic<uint32_t> table_drops{0};
    // Constant bitrate: requested by the adding thread, run by the engine thread on a grid
    // started for that rate and packing.
    std::atomic<uint64_t> bitrate{0};
    CbrScheduler cbr;
    uint32_t cbr_mode = 0;
    std::atomic<bool> bitrate_exceeded{false};
    std::atomic<uint64_t> peak_bitrate{0};
    std::atomic<uint64_t> bitrate_drops{0};
    unsigned long long arrival_window = 0;  // ns of the receive clock
    uint64_t arrival_packets = 0;
    unsigned long long wait_window = 0;  // ticks
    unsigned long long longest_wait = 0;
    uint64_t drops_judged = 0;
    unsigned int late_seconds = 0;
    // The time of the last transmit pass, for packets that a constant-rate output takes as due.
    unsigned long long pass_now = 0;
    unsigned long long exceeded_logged = 0;
    std::unique_ptr<Sample[]> samples;
    unsigned int sample_idx = 0;
    unsigned int sample_count = 0;
    uint8_t dump_count = 0;
    FILE* log = nullptr;
    Clock clock_;
};
