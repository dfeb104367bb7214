#pragma once

#include <cstdint>

// How an output's TS packets travel inside their UDP datagrams.
enum Encapsulation : uint8_t {
    ENCAP_UDP = 0,  // the packets are the whole payload
    ENCAP_RTP = 1,  // behind a 12-byte RTP header (MPEG-2 TS payload type 33)
};

// Writes the headers of one outgoing datagram that carries 1 to 7 TS packets: the output's
// Ethernet/IPv4/UDP header with the lengths and the IPv4 checksum of that many packets, and for
// RTP the header that lets receivers count lost and reordered datagrams. Keeps the RTP state of
// one output for its whole life: the SSRC and the timestamp origin are drawn once, the sequence
// number goes up by one per datagram from a random start, so a new source or a restarted
// schedule is one continuous RTP stream to the receivers. Used by the engine thread only.
class DatagramBuilder {
  public:
    static constexpr unsigned int MAX_TS = 7;
    static constexpr unsigned int UDP_HEADER_LEN = 42;
    static constexpr unsigned int RTP_HEADER_LEN = 12;
    static constexpr unsigned int RTP_VERSION = 2;
    static constexpr unsigned int RTP_PAYLOAD_TYPE = 33;
    static constexpr unsigned int MAX_FRAME_LEN = UDP_HEADER_LEN + RTP_HEADER_LEN + MAX_TS * 188;

    // SSRC, first sequence number and timestamp origin from the system's random device.
    DatagramBuilder();
    // Chosen values, for tests.
    DatagramBuilder(uint32_t ssrc, uint16_t first_sequence, uint32_t timestamp_origin);

    // Writes the headers in front of `packets` TS packets into `frame` and returns where the
    // first packet goes. `udp_header` is the output's 42-byte header; `scheduled` is the send
    // time the schedule gave the datagram's first packet and `now` the time it leaves, both in
    // ticks of the time base (50 MHz).
    unsigned int writeHeaders(unsigned char* frame, const unsigned char* udp_header, unsigned int packets,
                              Encapsulation encapsulation, unsigned long long scheduled,
                              unsigned long long now);

    uint32_t ssrc() const { return ssrc_; }
    // The sequence number the next RTP datagram gets.
    uint16_t nextSequence() const { return sequence_; }
    // The 90 kHz RTP timestamp of a time-base instant.
    uint32_t timestampOf(unsigned long long ticks) const;

  private:
    uint32_t ssrc_;
    uint16_t sequence_;
    uint32_t origin_;
    // The instant the last RTP timestamp was taken from; the timestamps never go back.
    unsigned long long last_ticks_ = 0;
};
