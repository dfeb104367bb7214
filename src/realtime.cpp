/*
 * Reads the free-running time base and measures its rate. On PowerPC it reads the two halves of
 * the time base register. Elsewhere it scales the raw monotonic clock to NS_PER_TICK (20 ns)
 * ticks. tsc_calibrate counts ticks across one slept second.
 */
#include "realtime.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace realtime {

#if defined(__powerpc__) || defined(__PPC__)
uint64_t get_tsc() {
    uint32_t upper, lower, again;
    // The upper half is read again after the lower. If the lower half wrapped in between, the two
    // upper reads differ and all three reads repeat, so the 64-bit value is consistent.
    do {
        __asm__ __volatile__("mftbu %0" : "=r"(upper));
        __asm__ __volatile__("mftb %0" : "=r"(lower));
        __asm__ __volatile__("mftbu %0" : "=r"(again));
    } while (upper != again);
    return (static_cast<uint64_t>(upper) << 32) | lower;
}
#else
uint64_t get_tsc() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return (static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec)) / NS_PER_TICK;
}
#endif

uint64_t tsc_calibrate() {
    uint64_t start = get_tsc();
    struct timespec req = {1, 0};
    struct timespec rem;
    // clock_nanosleep returns its error number instead of setting errno. After a signal, the
    // remaining time is slept, so the total stays one second.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &rem) == EINTR) {
        req = rem;
    }
    return get_tsc() - start;
}

}  // namespace realtime
