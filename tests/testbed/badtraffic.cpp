/*
 * Builds malformed and unsolicited datagrams once, in the constructor, and replays them from
 * send(). Local helpers build the layers bottom up. section() wraps a table body with its header
 * and CRC. Builder turns bytes into 188-byte TS packets, drawing every random choice from one
 * seeded generator. frame() wraps a payload in Ethernet, an optional VLAN tag, IPv4 and UDP
 * headers, whose lengths may be made to lie. The constructor first adds each target's frames, then
 * traffic for destinations nobody receives, and then shuffles the whole list with the same
 * generator, so one seed fixes both content and order. send() walks that list round robin in
 * batches on a raw packet socket until its time is up.
 */
#include "badtraffic.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>

#include "dvb/psisi/psisi_utils.h"
#include "testbed.h"

namespace testbed {

namespace {

using Bytes = std::vector<uint8_t>;
// Size of one transport stream packet; packet() resizes every packet it makes to exactly this.
constexpr int TS = 188;
// The highest 13-bit PID; it is used for stuffing packets and as the upper bound of random PIDs.
constexpr int NULL_PID = 0x1FFF;

// Generates the psisi_utils CRC table once per process, however many BadTraffic objects are built;
// the constructor calls this before its first section().
void initCrc() {
    static std::once_flag once;
    std::call_once(once, [] { psisi_utils::generate_crc_table(); });
}

// Appends the low 16 bits of v, most significant byte first, and drops any higher bits; callers OR
// in reserved bits themselves, e.g. 0xE000 | 0x1FF gives the bytes E1 FF.
void put16(Bytes& b, int v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

void append(Bytes& to, const Bytes& from) {
    for (uint8_t c : from)
        to.push_back(c);
}

// A long-form section, section 0 of 0, current; its CRC correct unless told otherwise.
Bytes section(int table_id, int extension, int version, const Bytes& body, bool good_crc = true) {
    // Table id, then two placeholder bytes for section_length, which are filled in once the body's
    // size is known.
    Bytes s{static_cast<uint8_t>(table_id), 0, 0};
    put16(s, extension);
    // 0xC1 sets the reserved bits and current_next_indicator, and the version takes bits 1 to 5,
    // e.g. version 3 gives 0xC7.
    s.push_back(static_cast<uint8_t>(0xC1 | (version & 0x1F) << 1));
    s.push_back(0);
    s.push_back(0);
    append(s, body);
    // section_length counts everything after the length field, the CRC included; a 10-byte body
    // makes s 18 bytes here, so the length is 18 - 3 + 4 = 19.
    const int length = static_cast<int>(s.size()) - 3 + 4;
    // 0xB0 carries section_syntax_indicator and the reserved bits; the length's upper four bits go
    // into the low nibble.
    s[1] = static_cast<uint8_t>(0xB0 | (length >> 8 & 0x0F));
    s[2] = static_cast<uint8_t>(length);
    // The CRC runs over every byte so far, header included, after the length has been patched in.
    uint32_t crc = psisi_utils::crc32(s.data(), static_cast<unsigned>(s.size()));
    // Flipping one bit of the computed CRC leaves the section well formed but failing its check.
    if (!good_crc)
        crc ^= 0x00010000;
    // The CRC is appended most significant byte first.
    for (int shift = 24; shift >= 0; shift -= 8)
        s.push_back(static_cast<uint8_t>(crc >> shift));
    return s;
}

// Each entry is program_number, then the PMT PID with its three reserved bits set.
Bytes patBody(const std::vector<std::pair<int, int>>& programs) {
    Bytes b;
    for (const auto& [program, pid] : programs) {
        put16(b, program);
        put16(b, 0xE000 | pid);
    }
    return b;
}

// One elementary stream of a PMT: stream_type, PID and its raw ES descriptors.
struct Es {
    int type;
    int pid;
    Bytes descriptors;
};

// program_info_length normally comes from the descriptors' size; a value >= 0 overrides it, so the
// field can claim more bytes than follow, as a past_end case does with 0x3FF. Each stream's
// ES_info_length is always its true size here.
Bytes pmtBody(int pcr_pid, const Bytes& program_descriptors, const std::vector<Es>& streams,
              int program_info_length = -1) {
    Bytes b;
    put16(b, 0xE000 | pcr_pid);
    put16(b, 0xF000 | (program_info_length >= 0 ? program_info_length
                                                : static_cast<int>(program_descriptors.size())));
    append(b, program_descriptors);
    for (const Es& es : streams) {
        b.push_back(static_cast<uint8_t>(es.type));
        put16(b, 0xE000 | es.pid);
        put16(b, 0xF000 | static_cast<int>(es.descriptors.size()));
        append(b, es.descriptors);
    }
    return b;
}

// d[1] is set last and counts everything after the tag and length bytes; provider "P" and name "N"
// give a 7-byte descriptor with length 5.
Bytes serviceDescriptor(const std::string& provider, const std::string& name) {
    Bytes d{0x48, 0, 0x01, static_cast<uint8_t>(provider.size())};
    d.insert(d.end(), provider.begin(), provider.end());
    d.push_back(static_cast<uint8_t>(name.size()));
    d.insert(d.end(), name.begin(), name.end());
    d[1] = static_cast<uint8_t>(d.size() - 2);
    return d;
}

// A body holding a single service; a loop_length >= 0 replaces descriptors_loop_length, so it can
// overstate what follows.
Bytes sdtBody(int service_id, const Bytes& descriptors, int loop_length = -1) {
    Bytes b;
    put16(b, 0x0001);  // original_network_id
    b.push_back(0xFF);
    put16(b, service_id);
    b.push_back(0xFC);
    put16(b, 0x8000 | (loop_length >= 0 ? loop_length : static_cast<int>(descriptors.size())));
    append(b, descriptors);
    return b;
}

// Every random choice goes through one mt19937, so the same seed gives the same frames byte for
// byte, as long as the calls come in the same order.
class Builder {
  public:
    explicit Builder(uint32_t seed) : rng(seed) {}

    // Inclusive at both ends: uniform(0, 1) is a coin flip, uniform(0, 15) any continuity counter.
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    uint8_t byte() { return static_cast<uint8_t>(uniform(0, 255)); }
    Bytes randomBytes(size_t n) {
        Bytes b(n);
        for (uint8_t& c : b)
            c = byte();
        return b;
    }

    // A TS packet with a payload of random bytes (or `payload`, padded with 0xFF).
    Bytes packet(int pid, bool pusi, int cc, const Bytes* payload = nullptr) {
        // Byte 1 holds payload_unit_start_indicator (0x40) and the top five PID bits; byte 3 sets
        // adaptation_field_control to payload only (0x10) plus the counter's low four bits, so cc
        // 17 becomes 1.
        Bytes p{0x47, static_cast<uint8_t>((pusi ? 0x40 : 0) | (pid >> 8 & 0x1F)), static_cast<uint8_t>(pid),
                static_cast<uint8_t>(0x10 | (cc & 0x0F))};
        // A given payload shorter than 184 bytes is stuffed with 0xFF, and a longer one is cut to
        // fit.
        if (payload != nullptr) {
            append(p, *payload);
            p.resize(TS, 0xFF);
        } else {
            append(p, randomBytes(TS - 4));
        }
        // Both branches end exactly TS bytes long.
        p.resize(TS);
        return p;
    }

    // The packets of a section: pointer_field 0 in the first, stuffing after the end.
    std::vector<Bytes> packets(int pid, const Bytes& s, int cc) {
        std::vector<Bytes> out;
        size_t at = 0;
        while (at < s.size()) {
            Bytes payload;
            // Only the first packet carries pointer_field 0, so the section starts right after it
            // and later packets continue it.
            if (at == 0)
                payload.push_back(0);
            // The first packet takes 183 section bytes and each later one 184; a 300-byte section
            // fills 183 + 117 bytes in two packets.
            const size_t n = std::min(s.size() - at, static_cast<size_t>(TS - 4) - payload.size());
            payload.insert(payload.end(), s.begin() + static_cast<long>(at),
                           s.begin() + static_cast<long>(at + n));
            at += n;
            // PUSI is set on the first packet only; the counter advances once per packet and wraps
            // through packet()'s mask.
            out.push_back(packet(pid, out.empty(), cc++, &payload));
        }
        return out;
    }

    // A PID for garbage TS packets of a target: its tables' PIDs half of the time.
    int pid(const BadTraffic::Target& t) {
        // Half of the time a table PID: PAT, SDT, the target's PMT (or the PAT again when it has
        // none), or one of two more fixed PIDs.
        if (uniform(0, 1) == 0) {
            const int tables[] = {0x00, 0x11, t.pmt_pid >= 0 ? t.pmt_pid : 0x00, 0x10, 0x14};
            return tables[uniform(0, 4)];
        }
        // Otherwise any PID from 0 to 0x1FFF that the target does not spare, redrawn until one
        // qualifies.
        for (;;) {
            const int p = uniform(0, NULL_PID);
            if (t.spared.count(p) == 0)
                return p;
        }
    }

    // A TS packet of garbage for a target: random header flags and payload on one of its PIDs.
    Bytes garbagePacket(const BadTraffic::Target& t) {
        // PUSI a quarter of the time and a random counter, so garbage packets on one PID rarely
        // continue each other.
        return packet(pid(t), uniform(0, 3) == 0, uniform(0, 15));
    }

    // The random payload that packet() drew is overwritten with 0xFF stuffing; the draw still
    // advances the generator.
    Bytes nullPacket() {
        Bytes p = packet(NULL_PID, false, 0);
        std::fill(p.begin() + 4, p.end(), 0xFF);
        return p;
    }

    std::mt19937 rng;
};

Bytes join(const std::vector<Bytes>& packets) {
    Bytes b;
    for (const Bytes& p : packets)
        append(b, p);
    return b;
}

// Seven packets: `packets` first, null packets after.
Bytes padded(std::vector<Bytes> packets, Builder& b) {
    // Pads up to seven packets, 7 x 188 = 1316 payload bytes; lists longer than seven are left as
    // they are.
    while (packets.size() < 7)
        packets.push_back(b.nullPacket());
    return join(packets);
}

// Sums big-endian 16-bit words, folds the carries back in and complements the result; the caller
// sums the header while its checksum field is still zero.
uint16_t ipChecksum(const uint8_t* header, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<uint32_t>(header[i] << 8 | header[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// vlan 0 means an untagged frame.
struct Destination {
    uint32_t address;  // host order
    int port;
    int vlan = 0;
};

// Ethernet, optional 802.1Q tag, IPv4 and UDP headers around `payload`. `claimed` is the UDP
// payload length the headers state (-1: the true one).
Bytes frame(const Destination& d, const Bytes& payload, int claimed = -1) {
    const uint32_t a = d.address;
    Bytes f;
    // A multicast address (top nibble 0xE) maps to 01:00:5E plus its low 23 bits; any other
    // address gets a fixed locally administered unicast MAC.
    if ((a >> 28) == 0xE)
        f = {0x01,
             0x00,
             0x5E,
             static_cast<uint8_t>(a >> 16 & 0x7F),
             static_cast<uint8_t>(a >> 8),
             static_cast<uint8_t>(a)};
    else
        f = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    append(f, {0x02, 0x00, 0x00, 0x00, 0x00, 0x01});
    // An 802.1Q tag with TPID 0x8100, followed by the VLAN id as given.
    if (d.vlan > 0) {
        put16(f, 0x8100);
        put16(f, d.vlan);
    }
    put16(f, 0x0800);
    // With claimed 1316 and 500 bytes actually carried, UDP says 1324 and IPv4 says 1344, while
    // the frame holds less.
    const int udp_length = 8 + (claimed >= 0 ? claimed : static_cast<int>(payload.size()));
    const size_t ip_at = f.size();
    // Fixed IPv4 header: version 4 with a 20-byte header, an identification, TTL 4, protocol 17
    // (UDP), a zero checksum and a fixed source; the destination is appended below.
    Bytes ip{0x45, 0x00, 0, 0, 0x12, 0x34, 0x00, 0x00, 4, 17, 0, 0, 198, 18, 1, 1};
    ip[2] = static_cast<uint8_t>((20 + udp_length) >> 8);
    ip[3] = static_cast<uint8_t>(20 + udp_length);
    for (int shift = 24; shift >= 0; shift -= 8)
        ip.push_back(static_cast<uint8_t>(a >> shift));
    append(f, ip);
    // The checksum covers the finished 20-byte header and goes into bytes 10 and 11.
    const uint16_t sum = ipChecksum(f.data() + ip_at, 20);
    f[ip_at + 10] = static_cast<uint8_t>(sum >> 8);
    f[ip_at + 11] = static_cast<uint8_t>(sum);
    put16(f, 4000);
    put16(f, d.port);
    put16(f, udp_length);
    put16(f, 0);  // no UDP checksum
    append(f, payload);
    return f;
}

// Throws std::invalid_argument on anything inet_pton rejects, so a bad target or elsewhere address
// fails the constructor before anything is sent; the result is in host order, as Destination
// expects.
uint32_t parseAddress(const std::string& dotted) {
    in_addr a{};
    if (inet_pton(AF_INET, dotted.c_str(), &a) != 1)
        throw std::invalid_argument("not an IPv4 address: " + dotted);
    return ntohl(a.s_addr);
}

}  // namespace

const char* BadTraffic::name(Kind kind) {
    static const char* const names[KINDS] = {"random bytes",         "truncated",
                                             "1-6 packets",          "8-10 and 16 packets",
                                             "wrong sync byte",      "transport error flag",
                                             "continuity jumps",     "bad CRC",
                                             "lengths past the end", "PAT of 200 programs",
                                             "PMT of 100 streams",   "unconfigured destinations"};
    // Kinds out of range, KINDS included, give "?"; the table must follow the order of Kind.
    return kind >= 0 && kind < KINDS ? names[kind] : "?";
}

BadTraffic::BadTraffic(const std::vector<Target>& targets, const std::vector<Elsewhere>& elsewhere,
                       uint32_t seed) {
    // The CRC table must exist before the first section() below.
    initCrc();
    Builder b(seed);
    // Frames are appended in building order and shuffled only at the end.
    auto add = [&](Kind kind, const Destination& d, const Bytes& payload, int claimed = -1) {
        frames_.push_back({kind, frame(d, payload, claimed)});
    };

    for (const Target& t : targets) {
        const Destination d{parseAddress(t.group), t.port};
        // A version other than the target's, with 31 wrapping to 0, so the bad-CRC tables would
        // count as new versions if their CRC were accepted.
        const int next_version = (t.version + 1) % 32;
        // Targets without a PMT still get PMT-shaped garbage, on the fixed PID 0x1FF0.
        const int pmt_pid = t.pmt_pid >= 0 ? t.pmt_pid : 0x1FF0;

        // From 1 to 1472 bytes; a leading 0x47 is redrawn, so no datagram starts like a TS packet.
        for (int i = 0; i < 200; ++i) {
            Bytes junk = b.randomBytes(static_cast<size_t>(b.uniform(1, 1472)));
            while (junk[0] == 0x47)
                junk[0] = b.byte();
            add(RANDOM_BYTES, d, junk);
        }
        for (int i = 0; i < 200; ++i) {
            std::vector<Bytes> seven;
            for (int k = 0; k < 7; ++k)
                seven.push_back(b.garbagePacket(t));
            Bytes whole = join(seven);
            size_t keep;
            // A cut from 1 to 1315 bytes, never on a packet boundary, so the last packet is always
            // partial.
            do
                keep = static_cast<size_t>(b.uniform(1, 7 * TS - 1));
            while (keep % TS == 0);
            whole.resize(keep);
            // Half of them shorter than their own IPv4 and UDP headers say.
            add(TRUNCATED, d, whole, i % 2 ? 7 * TS : -1);
        }
        for (int i = 0; i < 200; ++i) {
            std::vector<Bytes> few;
            // i % 6 cycles the count through 1 to 6 evenly over the 200 datagrams.
            for (int k = 0, n = 1 + i % 6; k < n; ++k)
                few.push_back(b.garbagePacket(t));
            add(FEW_PACKETS, d, join(few));
        }
        for (int i = 0; i < 100; ++i) {
            // The counts cycle through 8, 9, 10 and 16; 16 packets make 3008 payload bytes.
            const int counts[] = {8, 9, 10, 16};
            std::vector<Bytes> many;
            for (int k = 0, n = counts[i % 4]; k < n; ++k)
                many.push_back(b.garbagePacket(t));
            add(MANY_PACKETS, d, join(many));
        }
        for (int i = 0; i < 200; ++i) {
            std::vector<Bytes> seven;
            for (int k = 0; k < 7; ++k)
                seven.push_back(b.garbagePacket(t));
            uint8_t wrong;
            do
                wrong = b.byte();
            while (wrong == 0x47);
            // Every tenth datagram loses the sync byte in all seven packets; the rest lose it in
            // one packet picked at random.
            if (i % 10 == 0) {
                for (Bytes& p : seven)
                    p[0] = wrong;
            } else {
                seven[static_cast<size_t>(b.uniform(0, 6))][0] = wrong;
            }
            add(BAD_SYNC, d, join(seven));
        }
        for (int i = 0; i < 200; ++i) {
            std::vector<Bytes> seven;
            for (int k = 0; k < 7; ++k) {
                seven.push_back(b.garbagePacket(t));
                // Sets transport_error_indicator, the top bit of header byte 1.
                seven.back()[1] |= 0x80;
            }
            add(TRANSPORT_ERROR, d, join(seven));
        }
        for (int i = 0; i < 100; ++i) {
            // Alternates between the PAT PID and the PMT PID.
            const int pid = i % 2 ? 0x00 : pmt_pid;
            std::vector<Bytes> seven;
            int cc = b.uniform(0, 15);
            // Steps of 2 to 15 modulo 16 avoid both +1 and +0, so no packet continues or repeats
            // the one before it.
            for (int k = 0; k < 7; ++k) {
                seven.push_back(b.packet(pid, k == 0, cc));
                cc += b.uniform(2, 15);  // never the next one
            }
            add(CC_JUMP, d, join(seven));
        }
        for (int i = 0; i < 50; ++i) {
            // Points the target's program at a PMT PID one bit off and adds program 77; with its
            // CRC wrong, it must not replace the real PAT.
            const Bytes pat = section(0x00, t.transport_stream_id, next_version,
                                      patBody({{t.program, pmt_pid ^ 1}, {77, 0x1777}}), false);
            add(BAD_CRC, d, padded(b.packets(0x00, pat, b.uniform(0, 15)), b));
            const Bytes pmt = section(0x02, t.program, next_version,
                                      pmtBody(0x1234, {}, {{0x02, 0x1234, {}}, {0x03, 0x1235, {}}}), false);
            add(BAD_CRC, d, padded(b.packets(pmt_pid, pmt, b.uniform(0, 15)), b));
            const Bytes sdt = section(0x42, t.transport_stream_id, next_version,
                                      sdtBody(t.program, serviceDescriptor("Nobody", "Garbage")), false);
            add(BAD_CRC, d, padded(b.packets(0x11, sdt, b.uniform(0, 15)), b));
        }
        // Correct CRCs around lengths that run past what holds them, with the input's own ids
        // and versions; then lengths past the end of the packet.
        const std::vector<std::pair<int, Bytes>> past_end = {
            {pmt_pid, section(0x02, t.program, t.version, pmtBody(0x100, {0x0A, 0x04}, {}, 0x3FF))},
            {pmt_pid, section(0x02, t.program, t.version,
                              [] {
                                  // The last two body bytes are the only stream's ES_info_length;
                                  // they are overwritten before section() runs, so the CRC is
                                  // correct over the false length.
                                  Bytes body = pmtBody(0x100, {}, {{0x02, 0x100, {}}});
                                  body[body.size() - 2] = 0xF3;  // ES_info_length 0x3FF
                                  body[body.size() - 1] = 0xFF;
                                  return body;
                              }())},
            {pmt_pid, section(0x02, t.program, t.version,
                              pmtBody(0x100, {}, {{0x03, 0x101, {0x0A, 200, 'e', 'n', 'g'}}}))},
            {0x11, section(0x42, t.transport_stream_id, t.version,
                           sdtBody(t.program, serviceDescriptor("P", "N"), 0xFFF))},
            {0x11, section(0x42, t.transport_stream_id, t.version,
                           sdtBody(t.program,
                                   [] {
                                       // service_name_length sits five bytes from the end of a
                                       // descriptor whose name has four characters; 250 claims far
                                       // more than the section holds.
                                       Bytes service = serviceDescriptor("P", "Name");
                                       service[service.size() - 5] = 250;  // service_name_length
                                       return service;
                                   }()))},
            {0x00, section(0x00, t.transport_stream_id, t.version,
                           [&] {
                               // Two bytes after the last entry leave a four-byte program entry
                               // half full.
                               Bytes body = patBody({{t.program, pmt_pid}});
                               body.push_back(0x00);  // half a program entry
                               body.push_back(0x07);
                               return body;
                           }())},
        };
        for (int i = 0; i < 20; ++i) {
            // An input of big tables has those as its own: a correct section of another content
            // and the same version would race them for the version.
            if (!t.big_tables)
                for (const auto& [pid, s] : past_end)
                    add(PAST_END, d, padded(b.packets(pid, s, b.uniform(0, 15)), b));
            const int pid = i % 2 ? 0x00 : pmt_pid;
            // One packet whose section header claims 1021, 4095 or 2 bytes after the length,
            // followed by random bytes: longer than a packet, the 12-bit maximum, or too short for
            // any long-form section.
            for (int length : {1021, 0xFFF, 2}) {
                Bytes payload{0x00, 0x02, static_cast<uint8_t>(0xB0 | length >> 8),
                              static_cast<uint8_t>(length)};
                append(payload, b.randomBytes(20));
                add(PAST_END, d, padded({b.packet(pid, true, b.uniform(0, 15), &payload)}, b));
            }
            Bytes pointer = b.packet(pid, true, b.uniform(0, 15));
            // A pointer_field of 184 or more points past the 183 bytes that follow it.
            pointer[4] = static_cast<uint8_t>(b.uniform(184, 255));
            Bytes adaptation = b.packet(pid, b.uniform(0, 1) == 1, b.uniform(0, 15));
            // adaptation_field_control 3 (adaptation field, then payload) with an
            // adaptation_field_length of 184 to 255, more than the 183 bytes left after it.
            adaptation[3] = static_cast<uint8_t>(0x30 | (adaptation[3] & 0x0F));
            adaptation[4] = static_cast<uint8_t>(b.uniform(184, 255));
            Bytes adaptation_only = b.packet(pid, false, b.uniform(0, 15));
            // Adaptation field only (control 2), claiming 255 bytes.
            adaptation_only[3] = static_cast<uint8_t>(0x20 | (adaptation_only[3] & 0x0F));
            adaptation_only[4] = 255;
            add(PAST_END, d, padded({pointer, adaptation, adaptation_only}, b));
        }
        if (t.big_tables) {
            std::vector<std::pair<int, int>> programs;
            // Program p gets PMT PID 0x1800 + p - 1, so the 200 programs end at 0x18C7.
            for (int p = 1; p <= BIG_PAT_PROGRAMS; ++p)
                programs.push_back({p, BIG_PAT_FIRST_PMT_PID + p - 1});
            // 200 entries of four bytes make an 812-byte section, five packets.
            const Bytes pat = section(0x00, BIG_TRANSPORT_STREAM_ID, 0, patBody(programs));
            std::vector<Es> streams;
            // Stream types cycle through five values; each stream carries the same six-byte
            // descriptor, so the PMT section is 1116 bytes, seven packets.
            const int types[] = {0x02, 0x03, 0x06, 0x1B, 0x0F};
            for (int k = 0; k < BIG_PMT_STREAMS; ++k)
                streams.push_back({types[k % 5], BIG_PMT_FIRST_PID + k, {0x0A, 0x04, 'e', 'n', 'g', 0x00}});
            // The PMT is program 1's, sent on the first PMT PID the big PAT names; its PCR PID is
            // the first stream's.
            const Bytes pmt = section(0x02, 1, 0, pmtBody(BIG_PMT_FIRST_PID, {}, streams));
            // Each table whole in one datagram, so that garbage on the same PID cannot come
            // between its packets.
            for (int copy = 0; copy < 40; ++copy) {
                add(BIG_PAT, d, join(b.packets(0x00, pat, copy * 5)));
                add(BIG_PMT, d, join(b.packets(BIG_PAT_FIRST_PMT_PID, pmt, copy * 3)));
            }
        }
        // The input's group and port on a VLAN that nobody receives.
        for (int i = 0; i < 30; ++i) {
            std::vector<Bytes> seven;
            for (int k = 0; k < 7; ++k)
                seven.push_back(b.garbagePacket(t));
            // The same group and port, tagged with VLAN 100.
            add(UNCONFIGURED, Destination{d.address, d.port, 100}, join(seven));
        }
    }
    // Traffic nobody asked for uses the spared PIDs of the targets half of the time: a receiver
    // that took it in would forward it and break the streams it carries.
    std::vector<int> spared;
    // Spared PIDs from all targets are pooled, duplicates included, so a PID spared by several
    // targets is drawn more often.
    for (const Target& t : targets)
        spared.insert(spared.end(), t.spared.begin(), t.spared.end());
    for (const Elsewhere& e : elsewhere) {
        const Destination d{parseAddress(e.address), e.port};
        // A default Target spares nothing and has pmt_pid -1, so garbagePacket() draws from the
        // whole PID range and its table list names the PAT twice.
        const Target anyone;
        for (int i = 0; i < 50; ++i) {
            std::vector<Bytes> seven;
            for (int k = 0; k < 7; ++k) {
                // Decided per packet: half go on a pooled spared PID with random PUSI and counter,
                // the rest are ordinary garbage.
                if (!spared.empty() && b.uniform(0, 1) == 0)
                    seven.push_back(b.packet(
                        spared[static_cast<size_t>(b.uniform(0, static_cast<int>(spared.size()) - 1))],
                        b.uniform(0, 3) == 0, b.uniform(0, 15)));
                else
                    seven.push_back(b.garbagePacket(anyone));
            }
            add(UNCONFIGURED, d, join(seven));
        }
    }
    std::shuffle(frames_.begin(), frames_.end(), b.rng);
}

BadTraffic::Figures BadTraffic::send(const Namespace& ns, const std::string& ifname, double seconds,
                                     int cpu) const {
    int sock;
    unsigned ifindex;
    {
        // Only the socket and the interface lookup happen inside the namespace; the socket stays
        // in that namespace after the guard leaves it.
        EnterNamespace inside(ns);
        sock = socket(AF_PACKET, SOCK_RAW, 0);
        ifindex = if_nametoindex(ifname.c_str());
    }
    // A socket that was already made is closed when only the interface is missing.
    if (sock < 0 || ifindex == 0) {
        if (sock >= 0)
            close(sock);
        throw std::runtime_error("bad traffic: no packet socket on " + ifname + ": " + strerror(errno));
    }
    const int on = 1;
    // The result is ignored; without the bypass, frames still go out through the kernel's queueing
    // layer.
    setsockopt(sock, SOL_PACKET, PACKET_QDISC_BYPASS, &on, sizeof on);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(ifindex);
    // No sll_addr is given; the destination MAC is already inside each frame.
    to.sll_halen = 6;

    // Off the core where the receiver's engine spins, which would leave the sender next to nothing.
    cpu_set_t previous;
    // Pins only when the current mask could be saved, so the mask can be restored after sending.
    const bool pinned = cpu >= 0 && sched_getaffinity(0, sizeof previous, &previous) == 0;
    if (pinned) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
    }

    constexpr size_t BATCH = 64;
    mmsghdr messages[BATCH];
    iovec vectors[BATCH];
    Figures f;
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::duration<double>(seconds);
    size_t next = 0;
    // An empty frame list sends nothing and returns zero counts with the elapsed time.
    while (!frames_.empty() && std::chrono::steady_clock::now() < until) {
        size_t first = next;
        // All 64 slots are filled by cycling through frames_, so a list of fewer than 64 frames
        // repeats within one batch; next is reset below to what was actually sent.
        for (size_t i = 0; i < BATCH; ++i) {
            const Frame& fr = frames_[next];
            vectors[i] = {const_cast<uint8_t*>(fr.bytes.data()), fr.bytes.size()};
            messages[i] = {};
            messages[i].msg_hdr.msg_name = &to;
            messages[i].msg_hdr.msg_namelen = sizeof to;
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            next = (next + 1) % frames_.size();
        }
        int sent = sendmmsg(sock, messages, BATCH, 0);
        if (sent < 0) {
            // A frame the link refuses (longer than its MTU) stops the batch: skip it.
            ++f.send_errors;
            // Treating the refused frame as sent moves past it, so the next batch starts right
            // after it; it is not counted in frames or bytes.
            sent = 1;
        } else {
            for (int i = 0; i < sent; ++i) {
                const Frame& fr = frames_[(first + static_cast<size_t>(i)) % frames_.size()];
                ++f.frames[fr.kind];
                ++f.total_frames;
                f.bytes += fr.bytes.size();
            }
        }
        // A partial send resumes at the first unsent frame: with 1000 frames, first 990 and 20
        // sent, next becomes 10.
        next = (first + static_cast<size_t>(sent)) % frames_.size();
    }
    // Elapsed wall time covers the whole loop, including the refused batches.
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(sock);
    // The calling thread gets its old CPU mask back.
    if (pinned)
        sched_setaffinity(0, sizeof previous, &previous);
    return f;
}

}  // namespace testbed
