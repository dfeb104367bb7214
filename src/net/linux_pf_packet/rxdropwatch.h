#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Frames the kernel had for a receive ring but could not place, because every slot was still
// held: the engine thread fell behind for longer than the ring covers. Nothing else shows that
// loss (the frames never reach the engine), so the daemon checks the kernel's counters now and
// then and says so. Runs in any thread: the counters are read with getsockopt, which takes them
// away from the socket, so one watch is their only reader.
class RxDropWatch {
  public:
    struct Counts {
        uint64_t frames = 0;   // frames that passed the ring's filter, dropped ones included
        uint64_t dropped = 0;  // of those, frames that found the ring full
    };

    void add(const std::string& name, int sock);

    // Adds what each ring's socket counted since the last check to its totals and logs one
    // WARNING for each ring that dropped frames meanwhile; a counter that cannot be read is
    // logged once per ring.
    void check();

    const Counts& total(size_t ring) const { return rings[ring].total; }

  private:
    struct Ring {
        std::string name;
        int sock;
        Counts total;
        bool read_failed = false;
    };
    std::vector<Ring> rings;
};
