/*
 * Keeps an offset between the receive clock and the time base. anchor takes the first offset, and
 * poll and sample refresh it with midpoint readings. toTimeBase adds the offset to each stamp.
 * When the result is implausible, it resamples, then tries the pre-step offset, then falls back to
 * the last sample time.
 */
#include "receiveclock.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <unistd.h>

#include <cstdlib>

#include "realtime.h"

namespace {

// The kernel's dynamic clock id for an open posix clock device such as a PTP clock: the inverted
// descriptor shifted left by 3, with 3 in the low bits.
clockid_t fdToClockid(int fd) {
    return static_cast<clockid_t>((~static_cast<unsigned>(fd) << 3) | 3);
}

uint64_t readNs(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t absDiff(int64_t a, int64_t b) {
    return a > b ? static_cast<uint64_t>(a - b) : static_cast<uint64_t>(b - a);
}

}  // namespace

ReceiveClock::ReceiveClock(const char* ptp_device)
    : time_base(&ReceiveClock::readTimeBase), receive(&ReceiveClock::readReceive), context(this) {
    const int fd = open(ptp_device, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        timespec ts;
        // A failing read means the device is not a usable clock; the descriptor is closed and
        // CLOCK_REALTIME stays.
        if (clock_gettime(fdToClockid(fd), &ts) == 0) {
            ptp_fd = fd;
            receive_id = fdToClockid(fd);
            source_name = ptp_device;
        } else {
            close(fd);
        }
    }
    anchor();
}

ReceiveClock::ReceiveClock(Read time_base_, Read receive_, void* context_)
    : time_base(time_base_), receive(receive_), context(context_) {
    anchor();
}

void ReceiveClock::anchor() {
    for (int tries = 0; tries < 100 && !sample(); ++tries) {
    }
    if (!anchored) {
        // Never unpreempted in 100 tries: a rough relation beats none.
        const uint64_t tb = time_base(context);
        offset = static_cast<int64_t>(tb - receive(context));
        last_tb = tb;
        anchored = true;
    }
}

ReceiveClock::~ReceiveClock() {
    if (ptp_fd >= 0)
        close(ptp_fd);
}

uint64_t ReceiveClock::readTimeBase(void*) {
    return realtime::get_tsc() * realtime::NS_PER_TICK;
}

uint64_t ReceiveClock::readReceive(void* context) {
    return readNs(static_cast<ReceiveClock*>(context)->receive_id);
}

void ReceiveClock::poll() {
    if (time_base(context) - last_tb >= SAMPLE_INTERVAL)
        sample();
}

bool ReceiveClock::sample() {
    const uint64_t before = time_base(context);
    const uint64_t rx = receive(context);
    const uint64_t after = time_base(context);
    if (after - before > MAX_READ_SPAN) {
        add(discarded);
        return false;
    }
    // The receive read is taken to fall midway between the two time-base reads: before 1000 and
    // after 1040 give tb 1020.
    const uint64_t tb = before + (after - before) / 2;
    const int64_t sampled = static_cast<int64_t>(tb - rx);
    if (anchored) {
        // After 1 ms the offset may move by 1000000/2000 + 100000 = 100500 ns before it counts as
        // a step.
        const uint64_t allowed = (tb - last_tb) / SLEW_DIVISOR + NOISE;
        if (absDiff(sampled, offset) > allowed) {
            add(steps);
            // How far the receive clock moved beyond its slew, to the nearest ms.
            const int64_t by = offset - sampled;
            LOG(WARNING) << "receive clock stepped by " << (by + (by < 0 ? -500000 : 500000)) / 1000000
                         << " ms, re-anchored (" << getSteps() << " steps)";
            previous_offset = offset;
            previous_until = tb + STEP_HOLD;
        }
    }
    offset = sampled;
    last_tb = tb;
    anchored = true;
    return true;
}

bool ReceiveClock::plausible(uint64_t converted) const {
    // Signed difference, so a converted time behind last_tb is negative; plausible spans 500 ms
    // behind to 5 ms ahead.
    const int64_t ahead = static_cast<int64_t>(converted - last_tb);
    return ahead <= static_cast<int64_t>(FUTURE_TOLERANCE) && -ahead <= static_cast<int64_t>(MAX_AGE);
}

uint64_t ReceiveClock::toTimeBase(uint64_t stamp) {
    uint64_t converted = stamp + static_cast<uint64_t>(offset);
    if (plausible(converted))
        return converted;
    // Rare: a step since the last sample, a frame stamped before the last step, or a stall.
    sample();
    converted = stamp + static_cast<uint64_t>(offset);
    if (plausible(converted))
        return converted;
    // The pre-step offset is tried only until STEP_HOLD after the step was seen.
    if (static_cast<int64_t>(last_tb - previous_until) < 0) {
        converted = stamp + static_cast<uint64_t>(previous_offset);
        if (plausible(converted)) {
            add(previous_used);
            return converted;
        }
    }
    add(fallbacks);
    return last_tb;
}
