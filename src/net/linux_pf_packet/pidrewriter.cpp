/*
 * Setup side of PidRewriter: the map table starts as the identity, and bounds-checked calls change
 * it with atomic 16-bit stores that apply reads.
 */
#include "pidrewriter.h"

PidRewriter::PidRewriter() : out_pid(new uint16_t[PIDS]), continuity(new Continuity[PIDS]) {
    clear();
}

int PidRewriter::map(int in_pid, int out_pid_) {
    if (in_pid < 0 || in_pid >= static_cast<int>(PIDS) || out_pid_ < 0 ||
        out_pid_ >= static_cast<int>(PIDS)) {
        return -1;
    }
    // The atomic store means the engine thread reads either the old PID or the new one, never a
    // half-written value.
    __atomic_store_n(&out_pid[in_pid], static_cast<uint16_t>(out_pid_), __ATOMIC_RELEASE);
    return 0;
}

int PidRewriter::mapped(int in_pid) const {
    if (in_pid < 0 || in_pid >= static_cast<int>(PIDS)) {
        return -1;
    }
    return __atomic_load_n(&out_pid[in_pid], __ATOMIC_ACQUIRE);
}

void PidRewriter::clear() {
    for (unsigned pid = 0; pid < PIDS; ++pid) {
        __atomic_store_n(&out_pid[pid], static_cast<uint16_t>(pid), __ATOMIC_RELEASE);
    }
}
