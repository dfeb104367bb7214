#pragma once

#include <gflags/gflags.h>
#include <netinet/in.h>
#include <pthread.h>
#include <readerwriterqueue.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "delegate.h"
#include "loglimit.h"
#include "outputheader.h"
#include "packet_ring.h"
#include "receiveclock.h"
#include "rxring.h"
#include "seamlessmerge.h"
#include "tspacket.h"
#include "txring.h"

// Dotted destination address of the input stream whose frames are recorded to a file.
DECLARE_string(saveinput);
// SCHED_FIFO priority of the engine thread, 0 for the default policy.
DECLARE_int32(engine_rt_priority);
// The core the engine thread is pinned to; instances on one machine each need their own.
DECLARE_int32(engine_cpu);

// Packaging of an input stream's datagrams as last detected: TS packets of packet_size bytes,
// packet_count of them, the first at offset: right after the Ethernet, IPv4 and UDP headers (42)
// when bare, behind the RTP header (54 for a plain 12-byte one) when rtp.
struct EthTsDissect {
    uint32_t packet_size;
    uint32_t packet_count;
    uint32_t offset;
    bool rtp = false;
};

// Why a datagram of an input was refused before any of its TS packets was looked at.
enum FrameRefusal : unsigned {
    REFUSAL_NONE = 0,
    // Shorter than the headers and one TS packet.
    REFUSAL_TOO_SHORT,
    // What follows the headers is not a whole number of TS packets.
    REFUSAL_NOT_WHOLE_TS,
    // A packet without its sync byte.
    REFUSAL_NO_SYNC,
    // A packaging we do not take: more than 7 packets, RTP with padding or of a version other
    // than 2.
    REFUSAL_UNSUPPORTED,
    REFUSAL_KINDS
};
// "too short", "not whole TS packets", "no sync byte", "unsupported packaging"; "" for none.
const char* frameRefusalText(FrameRefusal refusal);

// What the engine has made of one input's datagrams since the stream was added.
struct InputFrameStats {
    // The packaging last detected: RTP, or bare TS packets after the UDP header.
    bool rtp = false;
    // From the RTP sequence numbers (16 bits, wrapping), counted since the stream was added:
    //   rtp_datagrams   datagrams taken (their packets forwarded); copies are not counted.
    //   rtp_lost        sequence numbers skipped when a later one came, less those that came
    //                   late after all; a datagram more than 64 behind the highest cannot be told
    //                   from a copy: it is dropped and stays counted lost.
    //   rtp_reordered   datagrams that came behind the highest number seen and had not been
    //                   seen: each one had been counted lost and no longer is.
    //   rtp_duplicated  datagrams whose number was seen already; dropped, as their packets would
    //                   go out twice.
    // Within one run of numbers, rtp_datagrams + rtp_lost is the count of numbers from the first
    // to the highest. A jump of more than 3000 either way (a sender that restarted) is followed
    // once the next datagram lands near it, without counting the numbers in between; the datagram
    // that jumped is taken meanwhile.
    uint64_t rtp_datagrams = 0;
    uint64_t rtp_lost = 0;
    uint64_t rtp_reordered = 0;
    uint64_t rtp_duplicated = 0;
    // Refused datagrams per reason (index 0 unused), and the reason of the latest one.
    uint64_t refused[REFUSAL_KINDS] = {};
    FrameRefusal last_refusal = REFUSAL_NONE;

    uint64_t refusedTotal() const {
        uint64_t total = 0;
        for (unsigned k = 1; k < REFUSAL_KINDS; ++k) {
            total += refused[k];
        }
        return total;
    }
};

// One leg of a seamlessly protected input (two inputs carrying the same RTP stream over two
// paths), as the engine counts it.
struct SeamlessLegStats {
    bool paired = false;
    // The input whose SID the merged stream is routed as (leg 0); the other is leg 1.
    bool main = false;
    unsigned partner_sid = 0;
    unsigned window_ms = 0;
    // This leg: datagrams that came, numbers since the first it brought that it never brought,
    // datagrams that came after their number was given up.
    uint64_t received = 0;
    uint64_t lost = 0;
    uint64_t late = 0;
    // How much later than the other leg this one brings a number (negative: earlier), once
    // both brought some.
    bool measured = false;
    int64_t behind_us = 0;
    // The pair: datagrams forwarded, numbers neither leg brought within the window, copies
    // dropped, sender restarts followed.
    uint64_t forwarded = 0;
    uint64_t given_up = 0;
    uint64_t duplicates = 0;
    uint64_t restarts = 0;
};

// How a datagram's TS packets lie in its frame, as one frame shows it.
struct FrameLayout {
    bool rtp = false;
    // Where the first packet starts in the frame, and how many whole packets follow.
    unsigned offset = 0;
    unsigned count = 0;
    // For a refusal: where the bad sync byte was found and its value, or the RTP version.
    unsigned at = 0;
    unsigned found = 0;
};

// The RTP sequence numbers of one input, followed by the engine thread. Each datagram is either
// taken (forward its packets) or dropped (a copy, or too late to tell from one); the counts it
// changes are returned for the input's counters.
class RtpSequence {
  public:
    // Datagrams followed behind the highest number, for copies and late arrivals.
    static constexpr unsigned WINDOW = 64;
    // A larger step either way is a jump (a restarted sender), not loss or reordering.
    static constexpr unsigned JUMP = 3000;

    struct Step {
        bool take = true;
        bool duplicated = false;
        bool reordered = false;
        // Numbers newly counted lost (a reordered datagram is no longer lost: -1).
        int64_t lost = 0;
    };

    Step next(uint16_t seq);
    // Forget everything: the next datagram starts a new run.
    void reset() { started = false; }

  private:
    void startAt(uint16_t seq);
    Step inRun(uint16_t seq);

    bool started = false;
    bool jumped = false;
    uint16_t highest = 0;
    uint16_t jump = 0;
    // How many numbers up to the highest the window covers (the run may be younger than it).
    unsigned covered = 0;
    // Bit i: highest - i was seen.
    uint64_t seen = 0;
};

// The process-wide packet I/O engine: up to two receive rings, 24 transmit rings (ring i serves
// output SID 256 + i), the PID action table that routes every received TS packet, the per-SID
// frame handlers that split datagrams into TS packets, the pool and socket through which
// generated PSI/SI packets are injected, and the engine thread that busy-polls all of it. The
// engine thread takes no lock: action words change by atomic read-modify-write, handlers by
// single pointer stores, counters by atomic additions.
class EthLinuxIf {
  public:
    static constexpr unsigned MAX_INPUT_SID = 63;
    static constexpr unsigned INPUT_TABLE_SIZE = MAX_INPUT_SID + 1;
    static constexpr unsigned PID_COUNT = 8192;
    static constexpr unsigned FIRST_OUTPUT_SID = 256;
    static constexpr unsigned OUTPUT_COUNT = 24;
    static constexpr unsigned RX_RING_COUNT = 2;
    static constexpr unsigned INJECT_POOL_SIZE = 1000;
    static constexpr unsigned HEADER_LEN = 42;
    static constexpr unsigned FRAME_LEN = HEADER_LEN + TS_PACKET_SIZE;
    static constexpr unsigned MAX_TS_PER_FRAME = 7;
    static constexpr unsigned MAX_SOURCES = 64;
    // Action bit that hands a PID to the Muxer's receive side; bits 0 to 23 name transmit rings.
    static constexpr uint32_t MUXER_TARGET = 0x80000000u;
    static constexpr uint32_t RING_BITS = (1u << OUTPUT_COUNT) - 1;
    // Action bit that has the engine measure the PID for the failover triggers (continuity,
    // packets, PCR arrival), whatever else the word says; unwatched packets pay nothing for it.
    static constexpr uint32_t WATCH_TARGET = 0x01000000u;
    static constexpr size_t TABLE_WORDS = static_cast<size_t>(INPUT_TABLE_SIZE) * PID_COUNT;

    // Per-SID frame handler, called by the engine thread for every frame of the stream.
    using FrameHandler = delegate<void(unsigned int, const frame_map*)>;
    // Receiver of PSI/SI packets (action bit 31): the Muxer's input.
    using PsiInput = delegate<void(unsigned int, const unsigned char*, unsigned int)>;

    static EthLinuxIf& getInstance();

    // The daemon uses the singleton; tests may construct engines of their own.
    EthLinuxIf();
    // Stops the engine thread if it runs.
    ~EthLinuxIf();
    EthLinuxIf(const EthLinuxIf&) = delete;
    EthLinuxIf& operator=(const EthLinuxIf&) = delete;

    // Receive rings on the first two usable receive interfaces, the injection socket and the 24
    // transmit rings on the single transmit interface. 0, or -1 (logged).
    int init(const std::vector<std::string>& rx_interfaces, const std::vector<std::string>& tx_interfaces);
    // Starts the engine thread; the result of thread creation.
    int start();
    // Ends the engine thread and waits for it (the daemon never stops; tests and teardown do).
    void stop();

    int addInputStream(unsigned int sid, const std::string& ifname, const std::string& address,
                       unsigned int port, int mode, const std::vector<std::string>& sources, int vlan);
    int deleteInputStream(unsigned int sid);
    // Frames of the output go to UDP port `port` of `address`, `ts_per_datagram` (1-7) TS
    // packets per datagram, bare or behind an RTP header. They leave from the transmit
    // interface, with its addresses, whatever `ifname` says (a mismatch is logged).
    // With `bitrate` (bits per second of TS, 0 for a variable rate) the output leaves at that
    // constant rate, null packets filling the gaps (see TxRing::setBitrate).
    int addOutputStream(unsigned int sid, const std::string& ifname, const std::string& address,
                        unsigned int port = 1234, unsigned int ts_per_datagram = 1,
                        Encapsulation encapsulation = ENCAP_UDP, uint64_t bitrate = 0);

    // Route (or stop routing) one PID of input `sid` to `target`: 0x80000000 for the Muxer,
    // otherwise the transmit ring (target AND 0xFF), so an output SID 256-279 (or a ring
    // number 0-23) names its ring.
    // 0, or -1 for a SID, PID or target outside the tables.
    int setPidAction(unsigned int sid, int pid, unsigned int target);
    int clearPidAction(unsigned int sid, int pid, unsigned int target);
    // Current action word of one input PID (0 for anything outside the table).
    uint32_t getPidAction(unsigned int sid, int pid) const;

    // The PID whose PCRs pace output `sid` (ring sid AND 0xFF). 0, or -1 for no such ring.
    int setPcrPid(unsigned int sid, unsigned int pid);
    // The PCR PID last requested for output `sid`; -1 when none was requested.
    int getPcrPid(unsigned int sid) const;

    // A stable identity for output `sid`: its packets leave on the output PIDs that
    // mapOutputPid gives their input PIDs (all others on their own), with continuity counters
    // that continue across a change of source. 0, or -1 for no such output or PID.
    int setOutputRewrite(unsigned int sid, bool on);
    int mapOutputPid(unsigned int sid, int in_pid, int out_pid);
    // Every input PID of output `sid` on its own PID again.
    int clearOutputPidMap(unsigned int sid);
    // Another source goes on air on output `sid` (see TxRing::newSource). 0, or -1.
    int newOutputSource(unsigned int sid);

    // Installs the Ethernet/IPv4/UDP header of output `sid`; from then on packets injected for
    // it are sent. 0, or -1 for a bad SID or a header of another length.
    int setOutputHeader(unsigned int sid, const unsigned char* header, unsigned int len);
    bool hasOutputHeader(unsigned int sid) const;

    // One packet of the injection pool, or null when all are out. Only the Muxer's transmit
    // thread allocates and injects (the pool is single-producer single-consumer).
    TsPacket* dvbAlloc();
    // Sends the packet at once behind the header of output `sid` and takes it back into the
    // pool. 0 when it was handed to the socket (even if the send failed: that is logged here),
    // -1 when it could not be sent at all (unknown output, no header yet, no socket). An output
    // that packs its datagrams gets the packet into its transmit queue instead, where it joins
    // the datagrams of the stream (-1 when that queue's hand-over is full).
    int dvbInject(unsigned int sid, TsPacket* packet);

    // Where packets whose action has bit 31 go; the Muxer binds itself here. Unbinding names
    // the object, so that only the receiver that is bound can withdraw.
    void setPsiInput(PsiInput input);
    void clearPsiInput(const void* object);

    // One transmit pass over all rings.
    void processTx();
    void thread_fn();
    static void* thread_fn_helper(void* engine);
    // Pins the calling (engine) thread to its core (engine_cpu) and, with engine_rt_priority, runs
    // it SCHED_FIFO.
    void adjustPriority();

    // Frame handlers. The dissectors take N packets of SIZE bytes at OFFSET: 42 for bare TS
    // packets, 54 behind a 12-byte RTP header.
    void initInputDelegates();
    void discardEthFrame(unsigned int sid, const frame_map* frame);
    void analyzeEthFrame(unsigned int sid, const frame_map* frame);
    template <unsigned OFFSET, unsigned N, unsigned SIZE>
    void dissectEthFrame(unsigned int sid, const frame_map* frame);
    template <unsigned OFFSET, unsigned N, unsigned SIZE>
    void saveEthFrame(unsigned int sid, const frame_map* frame);
    // A frame that does not fit the stream's dissector, and every frame of an RTP stream whose
    // header carries CSRCs or an extension: dissected as the frame itself shows, counted and
    // dropped when it is refused. A change between bare TS and RTP moves the stream to the
    // dissector of the new packaging.
    void dissectOtherFrame(unsigned int sid, const frame_map* frame);
    // True when the frame holds exactly `n` whole TS packets after the headers (bare) or after a
    // 12-byte RTP version 2 header without padding, CSRCs or extension (rtp).
    static bool conforms(const frame_map* frame, unsigned n);
    static bool conformsRtp(const frame_map* frame, unsigned n);
    // Where the TS packets of a frame lie, or why it is refused (layout.at/found tell more).
    static FrameRefusal inspectFrame(const frame_map* frame, FrameLayout* layout);

    // What the engine thread does with a frame that a receive ring gave to input `sid`.
    void dispatch(unsigned int sid, const frame_map* frame) {
        (*handlers[sid].load(std::memory_order_acquire))(sid, frame);
    }
    const FrameHandler* getHandler(unsigned int sid) const {
        return handlers[sid].load(std::memory_order_acquire);
    }
    void setHandler(unsigned int sid, const FrameHandler* handler) {
        handlers[sid].store(handler, std::memory_order_release);
    }

    // Read and cleared by the status and housekeeping passes.
    uint32_t takeRingBytes(unsigned int ring) { return ring_byte_counters[ring].exchange(0); }
    uint32_t takeStreamBytes(unsigned int sid) { return stream_byte_counters[sid].exchange(0); }
    // Looked at, not cleared, by whoever watches for inputs falling silent.
    uint32_t peekStreamBytes(unsigned int sid) const {
        return stream_byte_counters[sid].load(std::memory_order_relaxed);
    }
    uint32_t takePidBytes(unsigned int sid, int pid) {
        return __atomic_exchange_n(&pid_byte_counters[(static_cast<size_t>(sid) << 13) + pid], 0u,
                                   __ATOMIC_RELAXED);
    }

    // What the engine measured on a watched PID, counted since the engine started (the counts
    // wrap; readers keep their own previous values and take differences, so that several
    // readers share them). last_pcr_ms: the time (watchClockMs) of the latest packet with a
    // PCR, 0 when none came.
    struct PidWatch {
        uint32_t packets = 0;
        uint32_t cc_errors = 0;
        uint32_t last_pcr_ms = 0;
    };
    // Sets or clears WATCH_TARGET of one input PID. 0, or -1 for a SID or PID outside the table.
    int watchPid(unsigned int sid, int pid, bool on);
    PidWatch readPidWatch(unsigned int sid, int pid) const;
    // Milliseconds of the time base, as last_pcr_ms takes them (wrapping).
    static uint32_t watchClockMs();
    // CC errors counted per PID wrap at this.
    static constexpr uint32_t CC_ERROR_WRAP = 1u << 24;

    // Safe from any thread: what the engine made of input `sid`'s datagrams since it was added
    // (all zero for a SID outside the table).
    InputFrameStats getInputFrameStats(unsigned int sid) const;

    // Seamless protection: the RTP datagrams of inputs `main_sid` and `leg_sid` are merged by
    // sequence number (each number forwarded once, in order, waiting up to `window_ms` for the
    // other leg behind a gap) and routed as `main_sid`'s. Setting the pair again changes only the
    // window. 0, or -1 for SIDs outside the table or equal.
    int setSeamlessLegs(unsigned int main_sid, unsigned int leg_sid, unsigned int window_ms);
    // Ends the pairing that input `sid` is in (either leg); datagrams held are dropped.
    void clearSeamless(unsigned int sid);
    // Safe from any thread; paired is false for an input in no pair.
    SeamlessLegStats getSeamlessStats(unsigned int sid) const;

    TxRing& getTxRing(unsigned int index) { return tx_rings[index]; }
    // Receive stamps are turned into time-base ns by this before anything else sees them.
    ReceiveClock& getReceiveClock() { return *receive_clock; }
    // Tests: other clocks (before the engine thread starts).
    void setReceiveClock(std::unique_ptr<ReceiveClock> clock) { receive_clock = std::move(clock); }
    // Safe from any thread: output `sid`'s current transmit delay in us, -1 for no such output.
    long long getOutputDelayUs(unsigned int sid) const;
    // Safe from any thread: every output brings its delay back down after steady input.
    void setDelayRecovery(bool on);
    RxRing& getRxRing(unsigned int index) { return rx_rings[index]; }
    unsigned getRxRingCount() const { return rx_ring_count; }
    // The input recorded to "/tmp/ts/<SID>.timedts" (-1: none); addInputStream picks the stream
    // whose address is the saveinput flag.
    int getSaveSid() const { return save_sid.load(std::memory_order_relaxed); }
    void setSaveSid(int sid) { save_sid.store(sid, std::memory_order_relaxed); }
    // Safe from any thread while the engine thread analyses: the packaging last detected for
    // input `sid`, all zero when none was.
    bool hasDissectInfo(unsigned int sid) const;
    EthTsDissect getDissectInfo(unsigned int sid) const;

    // PID action table, index (SID << 13) + PID; words change only through atomic
    // read-modify-write, because several threads route PIDs of the same input.
    uint32_t* stream_pid_map = nullptr;
    // Bytes received per input SID and PID, same index; added to by the engine thread.
    uint32_t* pid_byte_counters = nullptr;
    // AF_PACKET socket on the transmit interface; opened when the engine is initialised.
    int inject_sock = -1;

    FrameHandler discard_delegate;
    FrameHandler analyse_delegate;
    FrameHandler save_delegate;
    // Entry N (1-7) dissects N packets per frame; entry 0 discards.
    FrameHandler dissector_delegates[MAX_TS_PER_FRAME + 1];
    // The same behind a 12-byte RTP header; RTP headers of other lengths take rtp_delegate.
    FrameHandler rtp_dissector_delegates[MAX_TS_PER_FRAME + 1];
    FrameHandler rtp_delegate;
    FrameHandler save_rtp_delegate;
    static constexpr unsigned RTP_HEADER_LEN = 12;

  private:
    static int outputIndex(unsigned int sid);
    bool pidIndex(const char* what, unsigned int sid, int pid, unsigned int target, uint32_t* mask,
                  size_t* index) const;
    void closeSaveFile();

    std::unordered_map<std::string, RxRing*> rx_rings_by_name;
    std::unordered_map<unsigned, sockaddr_in> stream_addrs;
    std::unordered_map<unsigned, int> stream_vlans;
    std::unordered_map<unsigned, std::string> stream_ifnames;

    std::atomic<const FrameHandler*> handlers[INPUT_TABLE_SIZE];
    // The dissect map: per input SID the packaging last detected, packed into one word (see
    // packDissect) so that readers in other threads see a whole entry. Written by the engine
    // thread only (analysis); 0 = none.
    std::atomic<uint64_t> dissect_map[INPUT_TABLE_SIZE] = {};
    std::atomic<int> save_sid{-1};
    // Per input SID, written by the engine thread only and read by the status pass; cleared
    // when the stream is added.
    struct FrameCounters {
        std::atomic<bool> rtp{false};
        std::atomic<uint64_t> rtp_datagrams{0};
        std::atomic<uint64_t> rtp_lost{0};
        std::atomic<uint64_t> rtp_reordered{0};
        std::atomic<uint64_t> rtp_duplicated{0};
        std::atomic<uint64_t> refused[REFUSAL_KINDS] = {};
        std::atomic<unsigned> last_refusal{REFUSAL_NONE};
    };
    FrameCounters frame_counters[INPUT_TABLE_SIZE];
    void clearFrameCounters(unsigned int sid);
    // Engine thread only: the handler for a layout, the stream's switch to it, a refusal counted
    // and reported, the RTP sequence counted (false: drop the datagram), the packets routed.
    const FrameHandler* handlerFor(unsigned int sid, const FrameLayout& layout) const;
    void takeLayout(unsigned int sid, const FrameLayout& layout, bool report);
    void refuse(unsigned int sid, const frame_map* frame, FrameRefusal refusal, const FrameLayout& layout);
    bool countRtp(unsigned int sid, const unsigned char* rtp_header);
    template <unsigned SIZE>
    void routePackets(unsigned int sid, const unsigned char* p, unsigned n, unsigned long long t);
    // A packet of a watched PID: its continuity counter checked, the packet counted, the time of
    // a PCR taken.
    void watchPacket(size_t index, const unsigned char* p);
    // Per input SID and PID (index as the action table), written by the engine thread only: the
    // packet count (bits 32-63), CC errors (bits 8-31), a CC seen (bit 4) and the last CC
    // (bits 0-3); and the time of the latest PCR (watchClockMs, 0: none).
    std::unique_ptr<std::atomic<uint64_t>[]> watch_words { new std::atomic<uint64_t>[ TABLE_WORDS ]() };
    std::unique_ptr<std::atomic<uint32_t>[]> pcr_stamps { new std::atomic<uint32_t>[ TABLE_WORDS ]() };
    RtpSequence rtp_sequences[INPUT_TABLE_SIZE];

    // One input's part in a seamless pair. Both legs' roles name one merge; roles and merges
    // stay allocated for the engine's life, so the engine thread never follows a freed pointer.
    struct SeamlessRole {
        EthLinuxIf* engine;
        SeamlessMerge* merge;
        unsigned leg;
        unsigned sid;
        unsigned main_sid;
        unsigned partner_sid;
        void take(const unsigned char* packets, unsigned count, unsigned long long t);
    };
    std::atomic<const SeamlessRole*> seamless_roles[INPUT_TABLE_SIZE] = {};
    std::vector<std::unique_ptr<SeamlessMerge>> seamless_merges;
    std::vector<std::unique_ptr<SeamlessRole>> seamless_role_store;
    mutable std::mutex seamless_lock;
    // Engine thread only: bit per main SID whose merge has work for its poll.
    uint64_t seamless_busy = 0;
    void mergeDatagram(unsigned int sid, const SeamlessRole& role, const unsigned char* rtp_header,
                       const unsigned char* packets, unsigned n, unsigned long long t);
    void routeMerged(unsigned int sid, const unsigned char* packets, unsigned n, unsigned long long t);
    void pollSeamless();
    FILE* save_file = nullptr;
    // The engine thread loads the pointer; a receiver once bound stays allocated (psi_inputs)
    // for the engine's life, so a late load never calls freed memory.
    std::atomic<const PsiInput*> psi_input;
    std::vector<std::unique_ptr<PsiInput>> psi_inputs;
    std::mutex psi_input_lock;

    TxRing tx_rings[OUTPUT_COUNT];
    std::unique_ptr<ReceiveClock> receive_clock{new ReceiveClock()};
    RxRing rx_rings[RX_RING_COUNT];
    unsigned rx_ring_count = 0;
    std::atomic<uint32_t> ring_byte_counters[RX_RING_COUNT] = {};
    std::atomic<uint32_t> stream_byte_counters[INPUT_TABLE_SIZE] = {};
    bool initialised = false;
    // The interface every output leaves from (set by init).
    std::string tx_ifname;
    pthread_t thread{};
    bool thread_started = false;
    std::atomic<bool> running{false};

    moodycamel::ReaderWriterQueue<TsPacket*, 2048> inject_pool{2048};
    TsPacket inject_packets[INJECT_POOL_SIZE];
    unsigned char* inject_memory = nullptr;
    // Frame header per output for injected packets (the transmit rings hold their own).
    OutputHeader templates[OUTPUT_COUNT];
    std::atomic<int> pcr_pids[OUTPUT_COUNT];
    // Hot-path failure counters for rate-limited logging (transmit thread only).
    unsigned send_failures = 0;
    unsigned unsendable = 0;
    // Refused datagrams and packaging changes are reported per input and reason, so that one
    // input's garbage neither floods the log nor hides another input's trouble.
    LogLimit refusal_lines[INPUT_TABLE_SIZE][REFUSAL_KINDS];
    LogLimit change_lines[INPUT_TABLE_SIZE];
    unsigned cannot_open = 0;
    LogLimit cannot_open_lines;
};
