#pragma once

// Captured frames (pcap files written by tcpdump) and the TS packets their UDP datagrams carry.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/linux_pf_packet/tspcr.h"

namespace testbed {

using Bytes = std::vector<uint8_t>;

// One frame with its capture time in ns of the real-time clock.
struct CapturedFrame {
    uint64_t ns;
    Bytes bytes;
};

// The frames of a pcap file with microsecond or nanosecond stamps; empty when it cannot be read.
std::vector<CapturedFrame> readPcap(const std::string& path);

// Writes frames as a pcap file with nanosecond stamps (Ethernet), e.g. a part of a capture for
// a tool that reads the whole file; false when it cannot be written.
bool writePcap(const std::string& path, const std::vector<CapturedFrame>& frames);

// One TS packet of a captured frame.
struct CapturedTs {
    uint64_t ns;  // capture time of its frame
    Bytes bytes;  // 188 bytes

    int pid() const { return (bytes[1] & 0x1F) << 8 | bytes[2]; }
    int cc() const { return bytes[3] & 0x0F; }
    bool pusi() const { return (bytes[1] & 0x40) != 0; }
    bool hasPcr() const { return tspcr::hasPcr(bytes.data()); }
    // The PCR in ticks of the 50 MHz time base, converted as the engine converts it.
    uint64_t pcrTicks() const;
    int64_t pcrNs() const { return static_cast<int64_t>(pcrTicks()) * 20; }
};

// The TS packets of the IPv4/UDP frames (to `port`, any port when 0) whose payload is 1 to 7
// whole TS packets, each beginning with the sync byte, bare or behind an RTP header: the
// datagrams a receiver takes.
std::vector<CapturedTs> udpTsPackets(const std::vector<CapturedFrame>& frames, uint16_t port = 0);

// How often sections start on a PID: when they started and the longest time between two, in ms.
struct Repetition {
    std::vector<uint64_t> starts;
    size_t sections = 0;
    double longest_ms = 0;
};
Repetition sectionRepetition(const std::vector<CapturedTs>& packets, int pid);

// p-th percentile (0 to 100, nearest rank) of a list of values; 0 for an empty list.
double percentile(std::vector<double> values, double p);

}  // namespace testbed
