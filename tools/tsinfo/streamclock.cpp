/*
 * Builds points of packet index against ns since the first PCR from one PID's PCRs. timeNs()
 * interpolates between neighbouring points and extends the first and last segments past the ends.
 * cursor_ remembers the last segment used, so rising indexes step forward rather than search from
 * the start. finish() resets the cursor.
 */
#include "streamclock.h"

namespace {

constexpr uint64_t PCR_MODULUS = (1ULL << 33) * 300;
// Beyond this a PCR step is taken for a jump rather than time that passed.
constexpr uint64_t MAX_STEP = 27000000;

}  // namespace

void StreamClock::add(uint64_t index, uint64_t pcr, bool discontinuity) {
    if (points_.empty()) {
        points_.push_back({index, 0});
        last_pcr_ = pcr;
        return;
    }
    const Point& last = points_.back();
    // A PCR at or before the last point's index is dropped, which keeps indexes strictly rising so
    // rateAt() never divides by zero.
    if (index <= last.index) {
        return;
    }
    const uint64_t step = (pcr + PCR_MODULUS - last_pcr_) % PCR_MODULUS;
    last_pcr_ = pcr;
    const uint64_t packets = index - last.index;
    if (discontinuity || step == 0 || step > MAX_STEP) {
        if (last_rate_ == 0) {
            // Nothing to bridge with yet: the clock starts again here.
            points_.assign(1, {index, 0});
            return;
        }
        // The bridge places the new point as if the previous rate went on: 100 packets at 800 ns a
        // packet put it 80 µs after the last point.
        points_.push_back({index, last.ns + static_cast<double>(packets) * last_rate_});
        return;
    }
    // For example, a step of 27000 ticks is 1,000,000 ns, and over 50 packets that is 20,000 ns a
    // packet.
    const double ns = static_cast<double>(step) * 1000.0 / 27.0;
    last_rate_ = ns / static_cast<double>(packets);
    points_.push_back({index, last.ns + ns});
}

bool StreamClock::finish() {
    cursor_ = 0;
    return points_.size() >= 2;
}

double StreamClock::rateAt(size_t segment) const {
    const Point& a = points_[segment];
    const Point& b = points_[segment + 1];
    return (b.ns - a.ns) / static_cast<double>(b.index - a.index);
}

int64_t StreamClock::timeNs(uint64_t index) {
    if (points_.size() < 2) {
        return 0;
    }
    // The cursor restarts from the first segment when it is stale or the index lies before its
    // point.
    if (cursor_ >= points_.size() - 1 || index < points_[cursor_].index) {
        cursor_ = 0;
    }
    // The loop stops at the last segment, so indexes past the last point extrapolate at its rate.
    // Indexes before the first point get a negative offset and a negative time.
    while (cursor_ + 2 < points_.size() && index >= points_[cursor_ + 1].index) {
        ++cursor_;
    }
    const Point& a = points_[cursor_];
    const double offset = static_cast<double>(index) - static_cast<double>(a.index);
    return static_cast<int64_t>(a.ns + offset * rateAt(cursor_));
}
