#pragma once

#include <cstdint>

namespace realtime {

// The time base ("TSC") is taken as exactly this many ticks per second everywhere.
constexpr uint64_t TSC_HZ = 50000000;
constexpr uint64_t NS_PER_TICK = 1000000000 / TSC_HZ;

// Reads the free-running 64-bit time base. On the PowerPC board this is the processor's time
// base register; elsewhere the raw monotonic clock scaled to 20 ns ticks stands in for it.
uint64_t get_tsc();

// Ticks of the time base during one second of the monotonic clock (as measured).
uint64_t tsc_calibrate();

}  // namespace realtime
