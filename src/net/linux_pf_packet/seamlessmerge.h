#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "delegate.h"

// Seamless protection of one RTP stream received over two paths (legs 0 and 1): the datagrams of
// both legs are merged by RTP sequence number into one stream in which each number leaves once,
// in order. A datagram that is the next number leaves at once; behind a gap, later datagrams are
// copied and held until the other leg fills the gap or the window has passed since the first of
// them arrived; the gap is then given up (counted lost) and what is held leaves in order.
//
// Only the engine thread calls offer and poll; the counters have that one writer and may be read
// from any thread. Times are the receive timestamps in nanoseconds of the time base (the engine
// converts them as frames are read); poll's `now` is on the same clock.
class SeamlessMerge {
  public:
    static constexpr unsigned LEGS = 2;
    // Datagrams that may wait behind a gap: 50 ms of a 200 Mbit/s stream of 7-packet datagrams.
    static constexpr unsigned HOLD = 1024;
    // Numbers remembered behind the next one, to tell a copy from a late datagram; a number is
    // settled (each leg that never brought it counts it lost) when it leaves this history.
    static constexpr unsigned HISTORY = 1024;
    static constexpr unsigned MAX_BYTES = 7 * 188;
    // A larger step from the next number is another run of numbers (a sender that restarted, or
    // a leg still on the run before), not a gap.
    static constexpr int JUMP = 3000;
    // Two datagrams of one leg this close to each other confirm a jump.
    static constexpr int AGREE = 64;

    // Where datagrams leave: TS packets (count of them, 188 bytes each) and the receive time of
    // the datagram that carried them.
    using Release = delegate<void(const unsigned char*, unsigned, unsigned long long)>;

    // Single writer, the engine thread.
    struct LegCounters {
        // Datagrams offered on this leg (the engine drops a leg's copies of its own datagrams
        // before they get here).
        std::atomic<uint64_t> received{0};
        // Settled numbers, from the first this leg brought in the current run of numbers, that
        // it never brought (a leg that has brought nothing yet counts none).
        std::atomic<uint64_t> lost{0};
        // Datagrams that came after their number had been given up; dropped.
        std::atomic<uint64_t> late{0};
    };
    struct Counters {
        LegCounters legs[LEGS];
        // Datagrams forwarded, numbers given up (neither leg brought them within the window),
        // copies dropped, restarts of the sender followed.
        std::atomic<uint64_t> forwarded{0};
        std::atomic<uint64_t> lost{0};
        std::atomic<uint64_t> duplicates{0};
        std::atomic<uint64_t> restarts{0};
        // How much later leg 1 brings a number than leg 0, in microseconds, smoothed over
        // numbers that both brought; valid once both did.
        std::atomic<int64_t> leg1_behind_us{0};
        std::atomic<bool> measured{false};
    };

    SeamlessMerge(Release release, unsigned window_ms);
    ~SeamlessMerge();
    SeamlessMerge(const SeamlessMerge&) = delete;
    SeamlessMerge& operator=(const SeamlessMerge&) = delete;

    // Any thread: the window applies from the next datagram held.
    void setWindowMs(unsigned ms) { window_ns.store(ms * 1000000ull, std::memory_order_relaxed); }
    unsigned windowMs() const {
        return static_cast<unsigned>(window_ns.load(std::memory_order_relaxed) / 1000000);
    }

    // One datagram of leg `leg` (0 or 1) with RTP sequence number `seq`: `count` TS packets at
    // `packets`, received at `t`. May release datagrams.
    void offer(unsigned leg, uint16_t seq, const unsigned char* packets, unsigned count,
               unsigned long long t);
    // Gives up gaps whose window has passed, releasing what was held behind them; settles the
    // history once nothing has come for a window. Cheap when there is nothing to do.
    void poll(unsigned long long now);
    // True while poll has work: datagrams held, or numbers not yet settled.
    bool busy() const { return held != 0 || unsettled != 0; }
    unsigned heldCount() const { return held; }

    const Counters& counters() const { return stats; }

  private:
    enum State : uint8_t { EMPTY, HELD, FORWARDED, GIVEN_UP };
    struct Slot {
        uint16_t seq = 0;
        State state = EMPTY;
        // Bit per leg that brought this number.
        uint8_t seen = 0;
        uint8_t first_leg = 0;
        // Counted into the legs' losses already.
        bool settled = false;
        unsigned long long first_t = 0;
    };
    struct Held {
        // As it leaves (aheadTime); the window runs from the slot's arrival time.
        unsigned long long t = 0;
        unsigned count = 0;
        unsigned char bytes[MAX_BYTES];
    };
    struct Leg {
        bool has_last = false;
        uint16_t last = 0;
        // The run (epoch) this leg was last seen on, and the first number it brought in it.
        unsigned epoch = 0;
        bool has_first = false;
        uint16_t first = 0;
        // A datagram far off the run, kept until the leg's next one says whether it was a stray.
        bool candidate = false;
        uint16_t candidate_seq = 0;
        Held candidate_data;
    };
    static constexpr unsigned RING = HOLD + HISTORY;

    Slot& slot(uint16_t seq) { return ring[seq & (RING - 1)]; }
    Held& buffer(uint16_t seq) { return holds[seq & (HOLD - 1)]; }
    void accept(unsigned leg, uint16_t seq, const unsigned char* packets, unsigned count,
                unsigned long long t);
    void sawAgain(Slot& s, unsigned leg, unsigned long long t);
    // The next number is done with: it leaves the window and an old one is settled.
    void advance();
    void settle(Slot& s);
    void drain();
    // The next number's slot, never received: counted lost.
    void giveUp(Slot& s);
    // Gives up the gap at the next number and forwards what is held up to the next gap.
    void giveUpGap();
    // Moves the next number up to `target`, forwarding what is held and giving up the rest.
    void skipTo(uint16_t target);
    // Ends the current run: forwards all that is held and settles all numbers.
    void endRun();
    void restart(unsigned leg, uint16_t seq, const unsigned char* packets, unsigned count,
                 unsigned long long t);
    void setDeadline();
    // The time a datagram of `leg` received at `t` would have come on the leg ahead: a gap
    // filled by the leg behind, or a stream only it still carries, keeps the pace it had.
    unsigned long long aheadTime(unsigned leg, unsigned long long t) const;
    void emit(const unsigned char* packets, unsigned count, unsigned long long t);
    static void add(std::atomic<uint64_t>& counter, uint64_t n = 1) {
        counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }

    Release release;
    std::atomic<unsigned long long> window_ns;
    Counters stats;
    bool started = false;
    uint16_t next = 0;
    unsigned epoch = 0;
    unsigned held = 0;
    // Numbers done with and not yet settled.
    unsigned unsettled = 0;
    unsigned long long deadline = 0;
    unsigned long long last_arrival = 0;
    unsigned long long last_out = 0;
    Leg legs[LEGS];
    std::unique_ptr<Slot[]> ring;
    std::unique_ptr<Held[]> holds;
};
