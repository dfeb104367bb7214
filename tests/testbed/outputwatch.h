#pragma once

// Watches live multicast outputs for as long as a run lasts and remembers, per output, which
// source's elementary streams it carried and when: a run of packets of one source without a
// gap is a segment. From the segments come the switches from one source to another (with the
// time between the last packet of the one and the first of the other), the gaps, and how much
// of any stretch of time an output was on air. Nothing else is kept, so hours cost no memory.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testbed {

class Namespace;

class OutputWatch {
  public:
    struct Output {
        std::string group;
        int port;
    };
    struct Segment {
        int source;
        uint64_t first_ns;  // real-time clock, kernel receive times
        uint64_t last_ns;
        uint64_t packets;
    };
    struct Switch {
        int output;
        int from;
        int to;
        uint64_t last_ns;   // last packet of `from`
        uint64_t first_ns;  // first packet of `to`
        double seconds() const { return static_cast<double>(first_ns - last_ns) / 1e9; }
    };

    // Joins every output on `ifname` of namespace `ns` and starts watching. `source_of` names
    // the source of an elementary-stream PID, -1 for PIDs of no source (tables); `gap_ns` is
    // the longest silence within a segment.
    OutputWatch(const Namespace& ns, const std::string& ifname, const std::vector<Output>& outputs,
                std::function<int(int pid)> source_of, uint64_t gap_ns = 500000000);
    ~OutputWatch();
    OutputWatch(const OutputWatch&) = delete;
    OutputWatch& operator=(const OutputWatch&) = delete;

    void stop();

    std::vector<Segment> segments(size_t output) const;
    std::vector<Switch> switches() const;
    // Time within [from_ns, to_ns) covered by segments of an output.
    uint64_t onAirWithin(size_t output, uint64_t from_ns, uint64_t to_ns) const;
    // Receive time of the latest elementary-stream packet of an output; 0 when none yet.
    uint64_t lastPacketNs(size_t output) const;
    // The first elementary-stream packet of an output at or after `ns`; 0 when none.
    uint64_t firstPacketFrom(size_t output, uint64_t ns) const;

  private:
    void run();
    void take(size_t output, int pid, uint64_t ns);

    std::function<int(int)> source_of_;
    const uint64_t gap_ns_;
    std::vector<int> sockets_;
    std::atomic<bool> running_{true};
    mutable std::mutex lock_;
    std::vector<std::vector<Segment>> segments_;
    std::thread thread_;
};

}  // namespace testbed
