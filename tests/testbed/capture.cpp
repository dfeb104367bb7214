/*
 * Reads and writes classic pcap files and takes the TS packets out of captured Ethernet/IPv4/UDP
 * frames, then measures how often sections start on a PID and ranks lists of values. Both pcap
 * functions use host byte order for every header field, so a file written here reads back on the
 * same machine with stamps to the nanosecond. udpTsPackets is the filter applied before any
 * analysis: it keeps only datagrams of 1 to 7 whole synced packets, bare or behind an RTP header.
 */
#include "capture.h"

#include <netinet/in.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace testbed {

namespace {

constexpr size_t TS = 188;
constexpr size_t UDP_PAYLOAD = 42;  // Ethernet, IPv4 without options, UDP
constexpr size_t RTP_HEADER = 12;

}  // namespace

std::vector<CapturedFrame> readPcap(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<CapturedFrame> frames;
    if (d.size() < 24) {
        return frames;
    }
    uint32_t magic;
    memcpy(&magic, d.data(), 4);
    // Only the two magics in host order are accepted, so a byte-swapped file reads as empty.
    if (magic != 0xa1b2c3d4 && magic != 0xa1b23c4d) {
        return frames;
    }
    // Microsecond files are scaled by 1000: 3 s and 250 µs give 3000250000 ns.
    const bool nano = magic == 0xa1b23c4d;
    size_t o = 24;
    while (o + 16 <= d.size()) {
        uint32_t h[4];  // seconds, fraction, captured length, original length
        memcpy(h, d.data() + o, 16);
        o += 16;
        // A record whose bytes run past the end of the file ends the read; the frames before it
        // are kept.
        if (o + h[2] > d.size()) {
            break;
        }
        frames.push_back({static_cast<uint64_t>(h[0]) * 1000000000u + (nano ? h[1] : h[1] * 1000ull),
                          Bytes(d.begin() + static_cast<long>(o), d.begin() + static_cast<long>(o + h[2]))});
        o += h[2];
    }
    return frames;
}

bool writePcap(const std::string& path, const std::vector<CapturedFrame>& frames) {
    std::ofstream out(path, std::ios::binary);
    auto put32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    put32(0xa1b23c4d);  // nanosecond stamps
    // Version 2.4, zone and accuracy 0, snapshot length 262144.
    put16(2);
    put16(4);
    put32(0);
    put32(0);
    put32(262144);
    put32(1);  // Ethernet
    for (const CapturedFrame& f : frames) {
        put32(static_cast<uint32_t>(f.ns / 1000000000u));
        put32(static_cast<uint32_t>(f.ns % 1000000000u));
        put32(static_cast<uint32_t>(f.bytes.size()));
        put32(static_cast<uint32_t>(f.bytes.size()));
        out.write(reinterpret_cast<const char*>(f.bytes.data()),
                  static_cast<std::streamsize>(f.bytes.size()));
    }
    return static_cast<bool>(out);
}

uint64_t CapturedTs::pcrTicks() const {
    return tspcr::pcrTicks(bytes.data());
}

std::vector<CapturedTs> udpTsPackets(const std::vector<CapturedFrame>& frames, uint16_t port) {
    std::vector<CapturedTs> packets;
    for (const CapturedFrame& f : frames) {
        const Bytes& b = f.bytes;
        // EtherType 0x0800, IPv4 with a 20-byte header (0x45) and protocol UDP at fixed offsets;
        // frames with VLAN tags or IP options are skipped.
        if (b.size() < UDP_PAYLOAD || b[12] != 0x08 || b[13] != 0x00 || b[14] != 0x45 ||
            b[23] != IPPROTO_UDP) {
            continue;
        }
        if (port != 0 && (b[36] << 8 | b[37]) != port) {
            continue;
        }
        const size_t udp_len = static_cast<size_t>(b[38] << 8 | b[39]);
        // The UDP header starts at 34, so the datagram must fit inside the frame; bytes past it
        // are ignored.
        if (udp_len < 8 || UDP_PAYLOAD - 8 + udp_len > b.size()) {
            continue;
        }
        size_t first = UDP_PAYLOAD;
        size_t payload = udp_len - 8;
        // RTP (version 2, MPEG-2 TS payload type 33) in front of the packets, with its CSRCs.
        if (payload % TS != 0 && payload >= RTP_HEADER && b[first] >> 6 == 2 && (b[first + 1] & 0x7F) == 33) {
            const size_t header = RTP_HEADER + 4 * static_cast<size_t>(b[first] & 0x0F);
            if (header > payload) {
                continue;
            }
            first += header;
            payload -= header;
        }
        if (payload == 0 || payload % TS != 0 || payload / TS > 7) {
            continue;
        }
        bool synced = true;
        for (size_t o = first; o < first + payload; o += TS) {
            // One bad sync byte drops the whole datagram, not just that packet.
            synced = synced && b[o] == 0x47;
        }
        if (!synced) {
            continue;
        }
        for (size_t o = first; o < first + payload; o += TS) {
            packets.push_back(
                {f.ns, Bytes(b.begin() + static_cast<long>(o), b.begin() + static_cast<long>(o + TS))});
        }
    }
    return packets;
}

Repetition sectionRepetition(const std::vector<CapturedTs>& packets, int pid) {
    Repetition r;
    uint64_t previous = 0;
    for (const CapturedTs& p : packets) {
        if (p.pid() != pid || !p.pusi()) {
            continue;
        }
        r.starts.push_back(p.ns);
        // The gap is measured from the second start on: starts at 0, 100 and 350 ms give 250 ms.
        if (r.sections++ > 0) {
            r.longest_ms = std::max(r.longest_ms, static_cast<double>(p.ns - previous) / 1e6);
        }
        previous = p.ns;
    }
    return r;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    // Nearest rank: 10 values at p 95 give rank 10, the largest; p 0 gives index 0, and the min
    // keeps p above 100 in range.
    const double rank = std::ceil(p / 100.0 * static_cast<double>(values.size()));
    const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    return values[std::min(index, values.size() - 1)];
}

}  // namespace testbed
