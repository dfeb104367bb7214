/*
 * Merges copies of one sequence-numbered datagram stream arriving over several legs into a single
 * output in sequence order. offer checks each datagram against the run's next expected number:
 * near ones go to accept, which forwards that number at once and holds later ones until the gap
 * fills or poll finds the window has passed. A leg whose numbers jump far away starts a new run
 * once two of its datagrams agree. Slots record which legs brought each number, so settle can
 * count per-leg losses some numbers after forwarding, and a smoothed lag between legs shifts
 * output times. poll must be called regularly, or held data stays held.
 */
#include "seamlessmerge.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Signed difference modulo 2^16: distance(65535, 2) is 3 and distance(2, 65535) is -3.
int distance(uint16_t from, uint16_t to) {
    return static_cast<int16_t>(static_cast<uint16_t>(to - from));
}

}  // namespace

SeamlessMerge::SeamlessMerge(Release release_, unsigned window_ms)
    : release(release_),
      window_ns(window_ms * 1000000ull),
      ring(std::make_unique<Slot[]>(RING)),
      holds(std::make_unique<Held[]>(HOLD)) {}

SeamlessMerge::~SeamlessMerge() = default;

void SeamlessMerge::offer(unsigned leg, uint16_t seq, const unsigned char* packets, unsigned count,
                          unsigned long long t) {
    // The cap keeps the copies into candidate and held buffers in bounds.
    if (leg >= LEGS || count == 0 || count * 188 > MAX_BYTES) {
        return;
    }
    add(stats.legs[leg].received);
    last_arrival = std::max(last_arrival, t);
    Leg& l = legs[leg];
    // The first datagram ever fixes where the run begins.
    if (!started) {
        started = true;
        next = seq;
        ++epoch;
    }
    const int d = distance(next, seq);
    if (d >= -JUMP && d <= JUMP) {
        l.has_last = true;
        l.last = seq;
        // The leg's first number in this epoch; settle never blames the leg for numbers before it.
        if (l.epoch != epoch || !l.has_first) {
            l.has_first = true;
            l.first = seq;
        }
        l.epoch = epoch;
        l.candidate = false;
        accept(leg, seq, packets, count, t);
        return;
    }
    // Far off the run.
    if (l.has_last && l.epoch != epoch && std::abs(distance(l.last, seq)) <= JUMP) {
        // This leg is still on the run before a restart that the other leg brought first: what
        // it brings was forwarded then, or is of no use now.
        l.last = seq;
        return;
    }
    // A second far-off datagram that agrees with the first means the stream itself moved, not a
    // stray.
    if (l.candidate && std::abs(distance(l.candidate_seq, seq)) <= AGREE) {
        restart(leg, seq, packets, count, t);
        return;
    }
    // One datagram far off may be a stray: kept until the leg's next one agrees with it.
    l.candidate = true;
    l.candidate_seq = seq;
    l.candidate_data.t = t;
    l.candidate_data.count = count;
    std::memcpy(l.candidate_data.bytes, packets, count * 188);
}

void SeamlessMerge::restart(unsigned leg, uint16_t seq, const unsigned char* packets, unsigned count,
                            unsigned long long t) {
    Leg& l = legs[leg];
    // The old run is ended before the epoch changes, so its losses are settled against the old
    // epoch.
    endRun();
    add(stats.restarts);
    ++epoch;
    l.candidate = false;
    l.has_last = true;
    l.epoch = epoch;
    // The earlier of the two numbers starts the run: candidate 5000 and seq 5001 give next 5000,
    // then both forward in order.
    const bool candidate_first = distance(seq, l.candidate_seq) < 0;
    next = candidate_first ? l.candidate_seq : seq;
    l.has_first = true;
    l.first = next;
    l.last = candidate_first ? seq : l.candidate_seq;
    // Copied out first: the candidate's buffer is this leg's, which a later candidate reuses.
    Held kept = l.candidate_data;
    if (candidate_first) {
        accept(leg, l.candidate_seq, kept.bytes, kept.count, kept.t);
        accept(leg, seq, packets, count, t);
    } else {
        accept(leg, seq, packets, count, t);
        accept(leg, l.candidate_seq, kept.bytes, kept.count, kept.t);
    }
    l.last = std::max(l.last, seq, [](uint16_t a, uint16_t b) { return distance(a, b) > 0; });
}

void SeamlessMerge::accept(unsigned leg, uint16_t seq, const unsigned char* packets, unsigned count,
                           unsigned long long t) {
    int d = distance(next, seq);
    Slot& s = slot(seq);
    // Behind the run: either another copy of a number already handled, or one too late to forward.
    if (d < 0) {
        if (s.seq == seq && s.state != EMPTY) {
            sawAgain(s, leg, t);
            if (s.state == GIVEN_UP) {
                add(stats.legs[leg].late);
            }
        } else {
            add(stats.legs[leg].late);
        }
        return;
    }
    if (s.seq == seq && s.state == HELD) {
        sawAgain(s, leg, t);
        return;
    }
    // Too far ahead to hold: with next 100 and seq 100 + HOLD + 5, skipTo moves next to 106,
    // forwarding or giving up 100 to 105, so seq ends HOLD - 1 ahead.
    if (d >= static_cast<int>(HOLD)) {
        skipTo(static_cast<uint16_t>(seq - (HOLD - 1)));
        d = distance(next, seq);
    }
    s.seq = seq;
    // The slot may hold an older number, so its record is reset to this leg alone.
    s.seen = static_cast<uint8_t>(1u << leg);
    s.first_leg = static_cast<uint8_t>(leg);
    s.first_t = t;
    s.settled = false;
    if (d == 0) {
        s.state = FORWARDED;
        add(stats.forwarded);
        emit(packets, count, aheadTime(leg, t));
        advance();
        drain();
        return;
    }
    s.state = HELD;
    Held& h = buffer(seq);
    h.t = aheadTime(leg, t);
    h.count = count;
    std::memcpy(h.bytes, packets, count * 188);
    // The first held datagram opens the window.
    if (held++ == 0) {
        deadline = t + window_ns.load(std::memory_order_relaxed);
    }
}

void SeamlessMerge::sawAgain(Slot& s, unsigned leg, unsigned long long t) {
    const uint8_t bit = static_cast<uint8_t>(1u << leg);
    if (s.seen & bit) {
        // The leg's own copy: its sequence follower lets none through, so nothing to count.
        return;
    }
    const bool brought = s.seen != 0;
    s.seen |= bit;
    if (s.state != GIVEN_UP) {
        add(stats.duplicates);
    }
    if (!brought) {
        // A given-up number that a leg brings after all: the first copy to come, late.
        s.first_leg = static_cast<uint8_t>(leg);
        s.first_t = t;
    } else if (s.first_leg != leg) {
        const int64_t gap_us = static_cast<int64_t>(t - s.first_t) / 1000;
        // Positive when leg 1 arrives later. Example: leg 0 at 1,000,000 ns and leg 1 at 1,300,000
        // ns give 300.
        const int64_t behind = leg == 1 ? gap_us : -gap_us;
        if (!stats.measured.load(std::memory_order_relaxed)) {
            stats.leg1_behind_us.store(behind, std::memory_order_relaxed);
            stats.measured.store(true, std::memory_order_relaxed);
        } else {
            const int64_t was = stats.leg1_behind_us.load(std::memory_order_relaxed);
            // Moves a sixteenth of the way to the new value: 200 and then 300 give 206.
            stats.leg1_behind_us.store(was + (behind - was) / 16, std::memory_order_relaxed);
        }
    }
    if (s.settled && s.state != EMPTY) {
        // Counted lost for this leg when it was settled; it came after all.
        LegCounters& c = stats.legs[leg];
        const uint64_t lost = c.lost.load(std::memory_order_relaxed);
        c.lost.store(lost == 0 ? 0 : lost - 1, std::memory_order_relaxed);
    }
}

unsigned long long SeamlessMerge::aheadTime(unsigned leg, unsigned long long t) const {
    if (!stats.measured.load(std::memory_order_relaxed)) {
        return t;
    }
    const int64_t leg1_behind = stats.leg1_behind_us.load(std::memory_order_relaxed);
    const int64_t behind_ns = (leg == 1 ? leg1_behind : -leg1_behind) * 1000;
    // Pulls a lagging leg's times back by its lag: with leg 1 300 us behind, a leg 1 datagram at t
    // is stamped t - 300,000.
    return behind_ns > 0 && static_cast<unsigned long long>(behind_ns) < t ? t - behind_ns : t;
}

void SeamlessMerge::emit(const unsigned char* packets, unsigned count, unsigned long long t) {
    // The transmit side paces by these times: they never go back.
    last_out = std::max(last_out, t);
    release(packets, count, last_out);
}

void SeamlessMerge::advance() {
    ++next;
    ++unsettled;
    // A number is settled only once HISTORY newer ones have followed, giving the slower leg time
    // to bring its copy.
    if (unsettled > HISTORY) {
        settle(slot(static_cast<uint16_t>(next - unsettled)));
        --unsettled;
    }
}

void SeamlessMerge::settle(Slot& s) {
    if (s.settled || s.state == EMPTY) {
        return;
    }
    s.settled = true;
    for (unsigned leg = 0; leg < LEGS; ++leg) {
        const Leg& l = legs[leg];
        // Lost for a leg only if it never brought the number, belongs to this epoch and had
        // started by that number.
        if ((s.seen >> leg & 1) == 0 && l.has_first && l.epoch == epoch && distance(l.first, s.seq) >= 0) {
            add(stats.legs[leg].lost);
        }
    }
}

void SeamlessMerge::drain() {
    while (held != 0) {
        Slot& s = slot(next);
        if (s.state != HELD || s.seq != next) {
            break;
        }
        const Held& h = buffer(next);
        s.state = FORWARDED;
        --held;
        add(stats.forwarded);
        emit(h.bytes, h.count, h.t);
        advance();
    }
    setDeadline();
}

void SeamlessMerge::setDeadline() {
    if (held == 0) {
        return;
    }
    // The window runs from the arrival of the first datagram waiting behind the gap.
    for (unsigned k = 1; k < HOLD; ++k) {
        // Finds the nearest held number after the gap.
        const uint16_t seq = static_cast<uint16_t>(next + k);
        const Slot& s = slot(seq);
        if (s.state == HELD && s.seq == seq) {
            deadline = s.first_t + window_ns.load(std::memory_order_relaxed);
            return;
        }
    }
}

void SeamlessMerge::giveUp(Slot& s) {
    // The slot is taken over for `next`, with no legs seen, so a late copy is treated as the first
    // to come.
    s.seq = next;
    s.state = GIVEN_UP;
    s.seen = 0;
    s.settled = false;
    s.first_t = 0;
    add(stats.lost);
}

void SeamlessMerge::giveUpGap() {
    // Gives up numbers until the first held one, which drain then forwards.
    while (held != 0) {
        Slot& s = slot(next);
        if (s.state == HELD && s.seq == next) {
            break;
        }
        giveUp(s);
        advance();
    }
    drain();
}

void SeamlessMerge::skipTo(uint16_t target) {
    while (distance(next, target) > 0) {
        Slot& s = slot(next);
        if (s.state == HELD && s.seq == next) {
            const Held& h = buffer(next);
            s.state = FORWARDED;
            --held;
            add(stats.forwarded);
            emit(h.bytes, h.count, h.t);
        } else {
            giveUp(s);
        }
        advance();
    }
    drain();
}

void SeamlessMerge::endRun() {
    while (held != 0) {
        giveUpGap();
    }
    while (unsettled != 0) {
        settle(slot(static_cast<uint16_t>(next - unsettled)));
        --unsettled;
    }
    // Cleared so slots from the old run never match numbers of the new one.
    std::fill(ring.get(), ring.get() + RING, Slot{});
}

void SeamlessMerge::poll(unsigned long long now) {
    // Repeats because the deadline drain sets may have passed too.
    while (held != 0 && now >= deadline) {
        giveUpGap();
    }
    // Quiet for a window with nothing held: settling cannot wait for the slower leg any longer.
    if (held == 0 && unsettled != 0 && now >= last_arrival + window_ns.load(std::memory_order_relaxed)) {
        // Nothing came for a window: whatever either leg has not brought by now counts lost.
        while (unsettled != 0) {
            settle(slot(static_cast<uint16_t>(next - unsettled)));
            --unsettled;
        }
    }
}
