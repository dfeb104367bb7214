/*
 * Turns the bitrate into an exact slot step in 27 MHz units and keeps the next datagram's first
 * label as whole units plus a remainder over the bitrate. layout() converts labels into PCR values
 * and departure ticks through the line that onPcr anchors at the latest PCR. due() and nextDue()
 * call layout(), and slotTime and slotPcr read what it left, so they must follow one of those
 * calls. After a datagram leaves, advance() steps the label past its slots.
 */
#include "cbrscheduler.h"

#include "tspcr.h"

namespace {

// 27 MHz units of one TS packet (188 bytes, 1504 bits) at one bit per second.
constexpr uint64_t PACKET_UNITS = 1504ull * 27000000ull;

// Ticks (50 MHz) to 27 MHz units and back, signed, rounded towards zero.
long long toUnits(long long ticks) {
    // Both functions multiply before dividing: 50 ticks are 27 units, and toUnits(-1) is 0.
    return ticks * 27 / 50;
}
long long toTicks(long long units) {
    return units * 50 / 27;
}

}  // namespace

bool CbrScheduler::configure(uint64_t bitrate, unsigned int per_datagram, unsigned long long now) {
    bitrate_ = 0;
    if (bitrate == 0 || per_datagram < 1 || per_datagram > MAX_SLOTS)
        return bitrate == 0;
    bitrate_ = bitrate;
    per_datagram_ = per_datagram;
    // At 7,000,000 bit/s the step is 5801 units with remainder 1,000,000. On every seventh step
    // the accumulated remainder reaches the bitrate and adds one unit.
    step_whole_ = PACKET_UNITS / bitrate;
    step_part_ = PACKET_UNITS % bitrate;
    // Program times are kept one PCR range above zero, so that labels set behind a PCR never
    // go below it.
    next_ = {PCR_RANGE, 0};
    line_program_ = PCR_RANGE;
    line_departure_ = now;
    have_pcr_ = false;
    wraps_ = 0;
    discontinuity_ = false;
    skipped_ = 0;
    jumps_ = 0;
    return true;
}

void CbrScheduler::step(Label& label) const {
    label.whole += step_whole_;
    label.part += step_part_;
    if (label.part >= bitrate_) {
        label.part -= bitrate_;
        ++label.whole;
    }
}

unsigned long long CbrScheduler::departure(uint64_t program) const {
    const long long units = static_cast<long long>(program - line_program_);
    return line_departure_ + static_cast<unsigned long long>(toTicks(units));
}

uint64_t CbrScheduler::unwrap(uint64_t pcr27) {
    // A PCR that falls by more than half the range counts as a wrap. Every unwrapped value sits at
    // least one range above zero.
    if (have_pcr_ && pcr27 < last_pcr_ && last_pcr_ - pcr27 > PCR_RANGE / 2)
        ++wraps_;
    last_pcr_ = pcr27;
    return pcr27 + (wraps_ + 1) * PCR_RANGE;
}

void CbrScheduler::relabel(unsigned long long keep_departure) {
    const long long behind = static_cast<long long>(keep_departure - line_departure_);
    next_ = {line_program_ + static_cast<uint64_t>(toUnits(behind)), 0};
    discontinuity_ = true;
    ++jumps_;
}

void CbrScheduler::onPcr(uint64_t pcr27, unsigned long long send_time) {
    if (bitrate_ == 0)
        return;
    const bool first = !have_pcr_;
    const uint64_t program = unwrap(pcr27);
    have_pcr_ = true;
    const long long moved = static_cast<long long>(send_time - departure(program));
    // The departure the next datagram has on the line as it stands.
    const unsigned long long keep = departure(next_.whole);
    // keep was taken on the old line before it moves here, so relabel can place the next datagram
    // at that same departure on the new line.
    line_program_ = program;
    line_departure_ = send_time;
    if (first || moved > JUMP || moved < -JUMP)
        relabel(keep);
}

bool CbrScheduler::takeDiscontinuity() {
    const bool flag = discontinuity_;
    discontinuity_ = false;
    return flag;
}

void CbrScheduler::layout() {
    Label label = next_;
    for (unsigned int j = 0; j < per_datagram_; ++j) {
        // The remainder rounds the PCR to the nearest unit, while the departure below uses only
        // the whole units.
        const uint64_t rounded = label.whole + (2 * label.part >= bitrate_ ? 1 : 0);
        slot_pcr_[j] = rounded % PCR_RANGE;
        slot_time_[j] = departure(label.whole);
        step(label);
    }
}

bool CbrScheduler::due(unsigned long long now) {
    if (bitrate_ == 0)
        return false;
    layout();
    const unsigned long long last = slot_time_[per_datagram_ - 1];
    if (static_cast<long long>(now - last) < 0)
        return false;
    if (now - last > MAX_BEHIND) {
        // Whole datagrams, so the slots keep their places in the datagrams.
        const unsigned __int128 datagram_units =
            static_cast<unsigned __int128>(PACKET_UNITS) * per_datagram_;
        const unsigned __int128 behind_units = static_cast<unsigned __int128>(toUnits(static_cast<long long>(now - last)));
        // Only whole datagrams are skipped, rounded down, so the first datagram after the skip may
        // still be up to one datagram late.
        const uint64_t datagrams = static_cast<uint64_t>(behind_units * bitrate_ / datagram_units);
        const uint64_t slots = datagrams * per_datagram_;
        const unsigned __int128 part = static_cast<unsigned __int128>(next_.part) +
                                       static_cast<unsigned __int128>(step_part_) * slots;
        next_.whole += step_whole_ * slots + static_cast<uint64_t>(part / bitrate_);
        next_.part = static_cast<uint64_t>(part % bitrate_);
        skipped_ += slots;
        discontinuity_ = true;
        layout();
    }
    return true;
}

void CbrScheduler::advance() {
    for (unsigned int j = 0; j < per_datagram_; ++j)
        step(next_);
}

void CbrScheduler::restamp(unsigned char* packet, uint64_t pcr27, bool discontinuity) {
    // Byte 5 is the adaptation field's flag byte, and its top bit is the discontinuity indicator.
    if (discontinuity)
        packet[5] |= 0x80;
    tspcr::setPcrValue(packet, pcr27);
}
