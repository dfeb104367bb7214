#pragma once

#include <cstdint>

// The packet grid of a constant-bitrate output. At `bitrate` bits per second a TS packet takes
// 1504 * 27e6 / bitrate units of the 27 MHz program clock; the grid's slots follow one another
// exactly that far apart in program time (kept as an integer and a remainder, so that months
// of slots add up without rounding), and `per_datagram` consecutive slots make one datagram.
//
// Each slot is labelled with its program time, and a PCR that leaves in a slot is restamped
// with that label: the PCRs are then exactly where their byte positions put them in a stream
// of that rate. The time a slot leaves, in time-base ticks (50 MHz), comes from the program's
// PCRs as the transmit schedule timed them: the last PCR's program time and send time anchor a
// line of slope 50/27 through which labels become departure times, so the grid runs at the
// program clock's pace as the schedule sees it, drift included.
//
// Whenever that line jumps (another source, a schedule that started over, a delay that grew)
// the labels are moved instead, so that the datagrams keep leaving at the same pace; the next
// restamped PCR then carries the discontinuity indicator. Before the first PCR the grid runs
// on a line of its own through the time it was started.
//
// Used by the engine thread only; no allocation, no system calls.
class CbrScheduler {
  public:
    // A line that moves by more than this (1 ms in ticks) is a jump, not drift.
    static constexpr long long JUMP = 50000;
    // A datagram due more than this long ago (200 ms) is not sent late: the grid moves on to
    // now, as after a stall of the machine nothing can catch up without a burst.
    static constexpr unsigned long long MAX_BEHIND = 10000000;
    // The 42-bit PCR's range in 27 MHz units.
    static constexpr uint64_t PCR_RANGE = (uint64_t{1} << 33) * 300;
    static constexpr unsigned int MAX_SLOTS = 7;

    // Off (0 bit/s), or `bitrate` bit/s in datagrams of `per_datagram` (1-7) packets with the
    // grid's first datagram due at `now`. False for a rate or count out of range (then off).
    bool configure(uint64_t bitrate, unsigned int per_datagram, unsigned long long now);
    bool enabled() const { return bitrate_ != 0; }
    uint64_t bitrate() const { return bitrate_; }
    unsigned int perDatagram() const { return per_datagram_; }

    // A PCR of the program (27 MHz, as carried: it may have wrapped) that the schedule sends at
    // `send_time` ticks.
    void onPcr(uint64_t pcr27, unsigned long long send_time);

    // True when the next datagram is due at `now` (its last slot's time has come). A datagram
    // overdue by more than MAX_BEHIND is given up: the grid moves on to now and true is returned.
    bool due(unsigned long long now);
    // When the next datagram is due: its last slot's departure on the line as it stands.
    unsigned long long nextDue() {
        layout();
        return slot_time_[per_datagram_ - 1];
    }
    // Departure time (ticks) of slot j (0 .. per_datagram-1) of the next datagram: a packet whose
    // send time is at or before it may take the slot.
    unsigned long long slotTime(unsigned int j) const { return slot_time_[j]; }
    // The PCR (27 MHz, wrapped to the PCR's range) of a packet in slot j of the next datagram.
    uint64_t slotPcr(unsigned int j) const { return slot_pcr_[j]; }
    // True once after the labels jumped: the next restamped PCR carries the discontinuity
    // indicator.
    bool takeDiscontinuity();
    // The next datagram has left: the grid moves on by one datagram.
    void advance();

    // Slots given up since configure (a stall, or a line that jumped backwards) and label jumps.
    uint64_t skippedSlots() const { return skipped_; }
    uint64_t jumps() const { return jumps_; }

    // Rewrites the PCR of `packet` (its adaptation field must carry one) to `pcr27`, setting the
    // discontinuity indicator when asked; every other bit stays.
    static void restamp(unsigned char* packet, uint64_t pcr27, bool discontinuity);

  private:
    // Program time of the next datagram's first slot: whole 27 MHz units and a remainder over
    // bitrate_.
    struct Label {
        uint64_t whole;
        uint64_t part;
    };
    void step(Label& label) const;
    // Departure time of a program time on the current line.
    unsigned long long departure(uint64_t program) const;
    // The next datagram's slots: their labels and departure times.
    void layout();
    // The labels move so that the next datagram leaves when it would have on the old line.
    void relabel(unsigned long long keep_departure);
    uint64_t unwrap(uint64_t pcr27);

    uint64_t bitrate_ = 0;
    unsigned int per_datagram_ = 1;
    uint64_t step_whole_ = 0;
    uint64_t step_part_ = 0;
    Label next_{0, 0};
    // The line: program time (unwrapped 27 MHz) and its departure in ticks.
    uint64_t line_program_ = 0;
    unsigned long long line_departure_ = 0;
    bool have_pcr_ = false;
    uint64_t last_pcr_ = 0;
    uint64_t wraps_ = 0;
    bool discontinuity_ = false;
    uint64_t skipped_ = 0;
    uint64_t jumps_ = 0;
    unsigned long long slot_time_[MAX_SLOTS] = {};
    uint64_t slot_pcr_[MAX_SLOTS] = {};
};
