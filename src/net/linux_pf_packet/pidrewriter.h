#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

// The output side of a stable output identity: each packet queued for the output leaves on the
// output PID its input PID maps to, and its continuity counter continues that output PID's
// count across a change of source, so that a receiver sees one unbroken stream per PID. Within
// one source the counters keep their steps (an input's own continuity error stays visible).
//
// The map and the source changes are set by the thread that puts programs on air; apply() runs
// in the engine thread alone, on the transmit ring's copy of the packet.
class PidRewriter {
  public:
    static constexpr unsigned PIDS = 8192;

    PidRewriter();

    // Off (the default): apply() is not called and packets leave as they came.
    void enable(bool on) { enabled_.store(on, std::memory_order_release); }
    bool enabled() const { return enabled_.load(std::memory_order_acquire); }
    // Packets of input PID `in_pid` leave on `out_pid`; unmapped PIDs keep their own. 0, or -1
    // for a PID outside 0-8191.
    int map(int in_pid, int out_pid);
    int mapped(int in_pid) const;
    // Every input PID keeps its own again.
    void clear();
    // The packets that follow come from another source: each output PID's first packet from it
    // continues the counter where the previous source left off.
    void newSource() { epoch.fetch_add(1, std::memory_order_acq_rel); }

    void apply(unsigned char* packet) {
        const unsigned in = (static_cast<unsigned>(packet[1]) << 8 | packet[2]) & 0x1FFF;
        const unsigned out = __atomic_load_n(&out_pid[in], __ATOMIC_RELAXED);
        packet[1] = static_cast<unsigned char>((packet[1] & 0xE0) | (out >> 8));
        packet[2] = static_cast<unsigned char>(out);
        Continuity& c = continuity[out];
        const uint32_t now = epoch.load(std::memory_order_relaxed);
        const unsigned counter = packet[3] & 0x0Fu;
        if (c.epoch != now) {
            // A packet without payload repeats the counter of the one before it.
            const unsigned expected = c.last + ((packet[3] & 0x10) != 0 ? 1u : 0u);
            c.add = c.epoch == 0 ? 0 : static_cast<uint8_t>((expected - counter) & 0x0F);
            c.epoch = now;
        }
        const unsigned out_counter = (counter + c.add) & 0x0F;
        packet[3] = static_cast<unsigned char>((packet[3] & 0xF0) | out_counter);
        c.last = static_cast<uint8_t>(out_counter);
    }

  private:
    struct Continuity {
        // The source the offset was taken for; 0 before the PID's first packet.
        uint32_t epoch = 0;
        uint8_t last = 0;
        uint8_t add = 0;
    };
    std::atomic<bool> enabled_{false};
    // Counts from 1, so that 0 marks a PID that has not been sent yet.
    std::atomic<uint32_t> epoch{1};
    std::unique_ptr<uint16_t[]> out_pid;
    std::unique_ptr<Continuity[]> continuity;
};
