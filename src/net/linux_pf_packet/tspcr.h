#pragma once

// The PCR of a TS packet's adaptation field and its discontinuity indicator, read and written
// in one place for every user: the transmit ring and the FIFO time packets by it, tests and
// benchmarks build streams with it. Packets are 188 bytes; nothing here checks the sync byte.

#include <cstdint>

namespace tspcr {

// PCR units per second (27 MHz) and per 33-bit base unit.
constexpr uint64_t PCR_HZ = 27000000;
constexpr uint64_t EXTENSION_RANGE = 300;

// True when the packet has an adaptation field of non-zero length whose PCR flag is set.
inline bool hasPcr(const unsigned char* packet) {
    return (packet[3] & 0x20) != 0 && packet[4] != 0 && (packet[5] & 0x10) != 0;
}

inline bool discontinuity(const unsigned char* packet) {
    return (packet[5] & 0x80) != 0;
}

// The PCR in 27 MHz units: the 33-bit base times 300 plus the 9-bit extension.
inline uint64_t readPcr(const unsigned char* packet) {
    const uint64_t base = static_cast<uint64_t>(packet[6]) << 25 | static_cast<uint64_t>(packet[7]) << 17 |
                          static_cast<uint64_t>(packet[8]) << 9 | static_cast<uint64_t>(packet[9]) << 1 |
                          packet[10] >> 7;
    const uint64_t extension = static_cast<uint64_t>(packet[10] & 1u) << 8 | packet[11];
    return base * EXTENSION_RANGE + extension;
}

// The PCR in time-base ticks (50 MHz): multiplied first, so nothing of the 27 MHz value is lost.
inline uint64_t pcrTicks(const unsigned char* packet) {
    return readPcr(packet) * 50 / 27;
}

// Rewrites only the six PCR bytes of a packet that carries a PCR: flags and stuffing stay.
inline void setPcrValue(unsigned char* packet, uint64_t pcr27) {
    const uint64_t base = (pcr27 / EXTENSION_RANGE) & ((uint64_t{1} << 33) - 1);
    const uint64_t extension = pcr27 % EXTENSION_RANGE;
    packet[6] = static_cast<unsigned char>(base >> 25);
    packet[7] = static_cast<unsigned char>(base >> 17);
    packet[8] = static_cast<unsigned char>(base >> 9);
    packet[9] = static_cast<unsigned char>(base >> 1);
    // Six reserved bits, all ones, between the base and the extension.
    packet[10] = static_cast<unsigned char>((base & 1) << 7 | 0x7E | extension >> 8);
    packet[11] = static_cast<unsigned char>(extension);
}

// Makes the packet carry `pcr27` (27 MHz units, taken modulo the 33-bit base's range): an
// adaptation field of at least `field_length` bytes with the PCR flag, and the discontinuity
// indicator as given. The adaptation field's other flags are cleared; the payload flag and the
// bytes after the PCR are left as they are.
inline void writePcr(unsigned char* packet, uint64_t pcr27, bool discontinuity_flag = false,
                     unsigned char field_length = 7) {
    packet[3] |= 0x20;
    packet[4] = field_length < 7 ? 7 : field_length;
    packet[5] = static_cast<unsigned char>(0x10 | (discontinuity_flag ? 0x80 : 0));
    setPcrValue(packet, pcr27);
}

}  // namespace tspcr
