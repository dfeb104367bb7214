// Streams for the probe's tests: CBR transport streams made by ffmpeg, whose packets sit at known
// times (index × 188 × 8 / muxrate), the packet surgery that injects faults, captures written with
// libpcap's own dump functions, and running the probe.
#pragma once

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dvb/ts_fixture.h"

namespace monitor_fixture {

using ts_fixture::Packet;

// Bits per second: one 188-byte packet lasts 1504 / 1500000 s, about 1.003 ms.
constexpr double MUXRATE = 1500000;

inline double packetSeconds() {
    return 188 * 8 / MUXRATE;
}

// Two programs, CBR at MUXRATE, `seconds` long:
//   1 "Alpha One": PMT 0x1000, MPEG-2 video 0x100 (PCR), MPEG audio 0x101, 0x102
//   2 "Beta Two":  PMT 0x1001, MPEG-2 video 0x103 (PCR), MPEG audio 0x104
inline ts_fixture::TsFile cbrStream(const std::string& name, int seconds) {
    // Because the rate is constant, packet index maps to time through packetSeconds.
    return ts_fixture::make(
        name, "-f lavfi -i testsrc=size=64x48:rate=25 -f lavfi -i sine=frequency=1000 -t " +
                  std::to_string(seconds) +
                  " -map 0:v -map 1:a -map 1:a -map 0:v -map 1:a -c:v mpeg2video -c:a mp2 -b:a 64k "
                  "-program 'title=Alpha One:program_num=1:st=0:st=1:st=2' "
                  "-program 'title=Beta Two:program_num=2:st=3:st=4' -muxrate " +
                  std::to_string(static_cast<int>(MUXRATE)));
}

inline const ts_fixture::TsFile& threeSeconds() {
    // Made once per test process and shared by every test that uses it.
    static const ts_fixture::TsFile f = cbrStream("monitor_3s.ts", 3);
    return f;
}

inline int pidOf(const Packet& p) {
    return ts_fixture::pidOf(p.data());
}
inline bool unitStart(const Packet& p) {
    // Byte 1, bit 0x40: payload unit start indicator.
    return (p[1] & 0x40) != 0;
}
inline bool hasAdaptation(const Packet& p) {
    // The adaptation-field bit of the adaptation field control in byte 3.
    return (p[3] & 0x20) != 0;
}
inline bool hasPcr(const Packet& p) {
    // The adaptation field length must be at least 7 to hold the flags byte and the 6-byte PCR;
    // 0x10 of byte 5 is the PCR flag.
    return hasAdaptation(p) && p[4] >= 7 && (p[5] & 0x10);
}

// PID 0x1FFF, payload only, counter 0, the rest 0xFF.
inline Packet nullPacket() {
    Packet p;
    p.fill(0xFF);
    p[0] = 0x47;
    p[1] = 0x1F;
    p[2] = 0xFF;
    p[3] = 0x10;
    return p;
}

// Renumbers the continuity counters of one PID from its first packet on (packets without payload
// keep the counter of the one before).
inline void renumber(std::vector<Packet>& packets, int pid) {
    // -1 until the PID's first packet, whose own counter becomes the starting value.
    int cc = -1;
    for (Packet& p : packets) {
        if (pidOf(p) != pid) {
            continue;
        }
        if (cc < 0) {
            cc = p[3] & 0x0F;
            continue;
        }
        // Only packets with payload (0x10) advance the counter, which wraps: 15 becomes 0.
        if (p[3] & 0x10) {
            cc = (cc + 1) & 0x0F;
        }
        // Keeps the upper nibble (scrambling and adaptation control) and writes only the counter.
        p[3] = static_cast<unsigned char>((p[3] & 0xF0) | cc);
    }
}

// Index of the first packet at or after `seconds` that satisfies `want`.
inline size_t findAfter(const std::vector<Packet>& packets, double seconds,
                        const std::function<bool(const Packet&)>& want) {
    // Starts at the index the time implies: 1.0 s gives 1500000 / 1504 = 997.3, so index 997.
    for (size_t i = static_cast<size_t>(seconds / packetSeconds()); i < packets.size(); ++i) {
        if (want(packets[i])) {
            return i;
        }
    }
    // Records a non-fatal failure and returns 0, which callers cannot tell from a match at index
    // 0.
    ADD_FAILURE() << "no such packet after " << seconds << " s";
    return 0;
}

inline uint64_t pcrOf(const Packet& p) {
    // A 33-bit base over bytes 6 to 10 and a 9-bit extension; the value is base × 300 + extension,
    // in 27 MHz ticks.
    const uint64_t base = static_cast<uint64_t>(p[6]) << 25 | static_cast<uint64_t>(p[7]) << 17 |
                          static_cast<uint64_t>(p[8]) << 9 | static_cast<uint64_t>(p[9]) << 1 | p[10] >> 7;
    return base * 300 + ((p[10] & 1u) << 8 | p[11]);
}

inline void setPcr(Packet& p, uint64_t pcr) {
    // Wraps at the largest value the field can hold; 301 gives base 1 and extension 1, so p[10] =
    // 0x80 | 0x7E = 0xFE and p[11] = 1.
    pcr %= (1ULL << 33) * 300;
    const uint64_t base = pcr / 300;
    const unsigned extension = static_cast<unsigned>(pcr % 300);
    p[6] = static_cast<unsigned char>(base >> 25);
    p[7] = static_cast<unsigned char>(base >> 17);
    p[8] = static_cast<unsigned char>(base >> 9);
    p[9] = static_cast<unsigned char>(base >> 1);
    p[10] = static_cast<unsigned char>((base & 1) << 7 | 0x7E | extension >> 8);
    p[11] = static_cast<unsigned char>(extension);
}

// A 12-byte RTP header (version 2, payload type 33).
inline std::vector<unsigned char> rtpHeader(uint16_t sequence, uint32_t timestamp) {
    // 0x80 is version 2 with no padding, extension or CSRC; the last four bytes are a fixed SSRC.
    return {0x80,
            33,
            static_cast<unsigned char>(sequence >> 8),
            static_cast<unsigned char>(sequence),
            static_cast<unsigned char>(timestamp >> 24),
            static_cast<unsigned char>(timestamp >> 16),
            static_cast<unsigned char>(timestamp >> 8),
            static_cast<unsigned char>(timestamp),
            0x12,
            0x34,
            0x56,
            0x78};
}

// UDP payloads: `per_datagram` packets each, optionally behind an RTP header.
struct Datagram {
    std::vector<unsigned char> payload;
    // Index in the packet list of the datagram's first TS packet.
    size_t first_packet;
};

inline std::vector<Datagram> datagrams(const std::vector<Packet>& packets, size_t per_datagram, bool rtp) {
    std::vector<Datagram> out;
    for (size_t i = 0; i < packets.size(); i += per_datagram) {
        Datagram d;
        d.first_packet = i;
        if (rtp) {
            // The sequence is the datagram's number, wrapping at 65536; the timestamp is the first
            // packet index × 90, so 1260 for index 14. The last datagram may be short.
            d.payload = rtpHeader(static_cast<uint16_t>(out.size()), static_cast<uint32_t>(i * 90));
        }
        for (size_t k = i; k < i + per_datagram && k < packets.size(); ++k) {
            d.payload.insert(d.payload.end(), packets[k].begin(), packets[k].end());
        }
        out.push_back(std::move(d));
    }
    return out;
}

// Writes an Ethernet capture of UDP datagrams from 198.18.0.1:4000 to `destination`:`port`, each
// at the time (nanoseconds since the epoch) that `time_of` gives.
inline void writePcap(const std::string& path, const std::vector<Datagram>& datagrams,
                      const std::function<int64_t(size_t)>& time_of, uint32_t destination = 0xEF010101,
                      uint16_t port = 5000) {
    // A nanosecond-precision handle, so the dump is written as a nanosecond capture.
    pcap_t* dead = pcap_open_dead_with_tstamp_precision(DLT_EN10MB, 65535, PCAP_TSTAMP_PRECISION_NANO);
    ASSERT_NE(dead, nullptr);
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
    ASSERT_NE(dumper, nullptr) << pcap_geterr(dead);
    for (size_t n = 0; n < datagrams.size(); ++n) {
        const std::vector<unsigned char>& payload = datagrams[n].payload;
        // The destination MAC stays the same whatever `destination` is; ethertype 0x0800 is IPv4.
        std::vector<unsigned char> frame = {0x01, 0x00, 0x5E, 0x01, 0x01, 0x01, 0x02,
                                            0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00};
        const size_t ip_length = 20 + 8 + payload.size();
        // IPv4 with a 20-byte header, don't-fragment set, TTL 16, protocol 17 (UDP), checksum left
        // 0, source 198.18.0.1.
        const unsigned char ip[20] = {0x45,
                                      0,
                                      static_cast<unsigned char>(ip_length >> 8),
                                      static_cast<unsigned char>(ip_length),
                                      0,
                                      0,
                                      0x40,
                                      0,
                                      16,
                                      17,
                                      0,
                                      0,
                                      198,
                                      18,
                                      0,
                                      1,
                                      static_cast<unsigned char>(destination >> 24),
                                      static_cast<unsigned char>(destination >> 16),
                                      static_cast<unsigned char>(destination >> 8),
                                      static_cast<unsigned char>(destination)};
        frame.insert(frame.end(), ip, ip + 20);
        const size_t udp_length = 8 + payload.size();
        // Source port 0x0FA0 is 4000; the UDP checksum is 0.
        const unsigned char udp[8] = {0x0F,
                                      0xA0,
                                      static_cast<unsigned char>(port >> 8),
                                      static_cast<unsigned char>(port),
                                      static_cast<unsigned char>(udp_length >> 8),
                                      static_cast<unsigned char>(udp_length),
                                      0,
                                      0};
        frame.insert(frame.end(), udp, udp + 8);
        frame.insert(frame.end(), payload.begin(), payload.end());
        struct pcap_pkthdr header = {};
        const int64_t t = time_of(n);
        header.ts.tv_sec = t / 1000000000;
        header.ts.tv_usec = t % 1000000000;  // nanoseconds in a nanosecond capture
        header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
        pcap_dump(reinterpret_cast<u_char*>(dumper), &header, frame.data());
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
}

struct Result {
    int status = -1;
    std::string out;
    nlohmann::json report;
};

// Runs "tsinfo --monitor --json ARGUMENTS"; the report is parsed when the output is JSON.
inline Result monitor(const std::string& arguments, const std::string& prefix = "") {
    Result r;
    // `prefix` goes in front of the binary path, and stderr is merged into `out`.
    r.status = ts_fixture::run(
        prefix + std::string(TSINFO_BINARY) + " --monitor --json " + arguments + " 2>&1", &r.out);
    // Parsed without exceptions: output that is not pure JSON, stderr text included, leaves a
    // discarded value instead of throwing.
    r.report = nlohmann::json::parse(r.out, nullptr, false);
    return r;
}

// The indicators with a non-zero count.
inline std::map<std::string, uint64_t> errorsOf(const nlohmann::json& counts) {
    std::map<std::string, uint64_t> out;
    for (const auto& [name, n] : counts.items()) {
        // Every count must be an unsigned number; get throws on any other type.
        if (n.get<uint64_t>() != 0) {
            out[name] = n.get<uint64_t>();
        }
    }
    return out;
}

inline const nlohmann::json* program(const nlohmann::json& report, int number) {
    for (const nlohmann::json& p : report.at("programs")) {
        // The pointer refers into `report` and lasts only as long as it does; nullptr when no
        // program has that number.
        if (p.at("program_number") == number) {
            return &p;
        }
    }
    return nullptr;
}

}  // namespace monitor_fixture
