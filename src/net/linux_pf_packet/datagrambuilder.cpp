#include "datagrambuilder.h"

#include <cstring>
#include <random>

#include "net/netutils.h"
#include "tspacket.h"

namespace {

uint32_t randomWord() {
    static thread_local std::random_device device;
    return static_cast<uint32_t>(device());
}

void put16(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

void put32(unsigned char* p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}

}  // namespace

DatagramBuilder::DatagramBuilder()
    : DatagramBuilder(randomWord(), static_cast<uint16_t>(randomWord()), randomWord()) {}

DatagramBuilder::DatagramBuilder(uint32_t ssrc, uint16_t first_sequence, uint32_t timestamp_origin)
    : ssrc_(ssrc), sequence_(first_sequence), origin_(timestamp_origin) {}

uint32_t DatagramBuilder::timestampOf(unsigned long long ticks) const {
    // 50 MHz to 90 kHz: x 9 / 5000; modulo 2^32 as RTP timestamps wrap.
    return static_cast<uint32_t>(ticks * 9 / 5000) + origin_;
}

unsigned int DatagramBuilder::writeHeaders(unsigned char* frame, const unsigned char* udp_header,
                                           unsigned int packets, Encapsulation encapsulation,
                                           unsigned long long scheduled, unsigned long long now) {
    memcpy(frame, udp_header, UDP_HEADER_LEN);
    const unsigned int rtp = encapsulation == ENCAP_RTP ? RTP_HEADER_LEN : 0;
    net::setUdpPayloadLength(frame, rtp + packets * TS_PACKET_SIZE);
    if (rtp == 0) {
        return UDP_HEADER_LEN;
    }
    // The timestamp is the time the first packet was meant to leave, which follows its PCR.
    // A packet the schedule has no time for (cleared by a restart, or still waiting for its
    // PCR) or one timed before the previous datagram (a schedule restarted with a shorter
    // delay) takes the time it actually leaves, so that the timestamps never run backwards.
    unsigned long long ticks = scheduled;
    if (ticks == 0 || ticks < last_ticks_) {
        ticks = now > last_ticks_ ? now : last_ticks_;
    }
    last_ticks_ = ticks;
    unsigned char* r = frame + UDP_HEADER_LEN;
    r[0] = static_cast<unsigned char>(RTP_VERSION << 6);  // no padding, extension or CSRC
    r[1] = static_cast<unsigned char>(RTP_PAYLOAD_TYPE);  // marker clear
    put16(r + 2, sequence_++);
    put32(r + 4, timestampOf(ticks));
    put32(r + 8, ssrc_);
    return UDP_HEADER_LEN + RTP_HEADER_LEN;
}
