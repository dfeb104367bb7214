#pragma once

// Datagrams that no well-behaved sender makes, for robustness runs against a receiver of
// transport streams in UDP: random bytes, cut-off datagrams, unusual packet counts, broken TS
// headers and broken PSI sections, oversized tables, and traffic nobody asked for. Frames are
// built here down to the Ethernet header and sent on a packet socket, so that the IPv4 and UDP
// lengths can lie too; they are prepared once and then sent round robin as fast as the socket
// takes them.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace testbed {

class Namespace;

class BadTraffic {
  public:
    enum Kind {
        RANDOM_BYTES,     // payload of random bytes and length, never a TS datagram
        TRUNCATED,        // TS datagrams cut off: within a packet, or shorter than IPv4 says
        FEW_PACKETS,      // 1 to 6 TS packets per datagram
        MANY_PACKETS,     // 8 to 10 (and 16) TS packets per datagram: needs an MTU above 1500
        BAD_SYNC,         // one packet of seven without its sync byte
        TRANSPORT_ERROR,  // transport_error_indicator set
        CC_JUMP,          // runs of packets whose continuity counter jumps
        BAD_CRC,          // well-formed PAT, PMT and SDT sections of other content, wrong CRC
        PAST_END,         // lengths past the end: of the packet, the section, a loop, a descriptor
        BIG_PAT,          // a PAT naming 200 programs (only to targets that take big tables)
        BIG_PMT,          // a PMT of 100 elementary streams for the first of those programs
        UNCONFIGURED,     // good TS datagrams to groups and ports that nobody receives
        KINDS
    };
    static const char* name(Kind kind);

    // A configured input that the garbage goes to. Sections with a correct CRC but broken
    // lengths carry the input's own table versions and ids, so that a receiver that decodes
    // them takes nothing over from them.
    struct Target {
        std::string group;
        int port = 0;
        int program = 1;   // its program number
        int pmt_pid = -1;  // its PMT PID; -1 when none
        int transport_stream_id = 1;
        int version = 0;       // version of its PAT, PMT and SDT
        std::set<int> spared;  // PIDs never used: elementary streams are forwarded unchanged
        bool big_tables = false;
    };
    // A destination nobody receives.
    struct Elsewhere {
        std::string address;
        int port = 0;
    };

    // The big PAT names programs 1 to 200 with PMT PIDs from this one on; the big PMT's streams
    // have PIDs from BIG_PMT_FIRST_PID on.
    static constexpr int BIG_PAT_FIRST_PMT_PID = 0x1800;
    static constexpr int BIG_PAT_PROGRAMS = 200;
    static constexpr int BIG_PMT_FIRST_PID = 0x0A00;
    static constexpr int BIG_PMT_STREAMS = 100;
    static constexpr int BIG_TRANSPORT_STREAM_ID = 0x4242;

    BadTraffic(const std::vector<Target>& targets, const std::vector<Elsewhere>& elsewhere, uint32_t seed);

    struct Figures {
        uint64_t frames[KINDS] = {};
        uint64_t total_frames = 0;
        uint64_t bytes = 0;
        double seconds = 0;
        uint64_t send_errors = 0;  // frames the socket refused
    };
    // Sends for `seconds` on interface `ifname` of namespace `ns`, round robin over the
    // prepared frames, from the calling thread pinned to CPU `cpu` meanwhile (-1: where it runs).
    // Throws std::runtime_error when the socket cannot be made.
    Figures send(const Namespace& ns, const std::string& ifname, double seconds, int cpu = -1) const;

    // The prepared Ethernet frames, in sending order.
    struct Frame {
        Kind kind;
        std::vector<uint8_t> bytes;
    };
    const std::vector<Frame>& frames() const { return frames_; }

  private:
    std::vector<Frame> frames_;
};

}  // namespace testbed
