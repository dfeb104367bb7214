#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

typedef struct pcap pcap_t;

// Reads the UDP/IPv4 datagrams of a pcap or pcapng capture with their capture timestamps.
// Link types: Ethernet (with 802.1Q tags), Linux cooked (v1 and v2), raw IPv4, BSD loopback.
class PcapReader {
  public:
    struct Datagram {
        const unsigned char* payload;
        size_t length;
        int64_t time_ns;       // capture time, nanoseconds since the epoch
        uint32_t destination;  // IPv4 address, host order
        uint16_t port;         // destination port
    };

    PcapReader() = default;
    ~PcapReader();
    PcapReader(const PcapReader&) = delete;
    PcapReader& operator=(const PcapReader&) = delete;

    // False with a message in error() when the file cannot be read as a capture.
    bool open(const std::string& path);
    // The next whole UDP/IPv4 datagram; false at the end of the capture or on a read error.
    bool next(Datagram& datagram);
    const std::string& error() const { return error_; }

    uint64_t frames() const { return frames_; }
    // Frames that were no whole, unfragmented UDP/IPv4 datagram.
    uint64_t ignored() const { return ignored_; }

  private:
    bool parse(const unsigned char* frame, size_t length, Datagram& datagram) const;

    pcap_t* pcap_ = nullptr;
    int link_type_ = -1;
    std::string error_;
    uint64_t frames_ = 0;
    uint64_t ignored_ = 0;
};
