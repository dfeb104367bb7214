/*
 * Generates an endless, plant-like MPEG transport stream one 188-byte packet at a time, taking all
 * timing from the packet index at a constant bitrate: clockAt and nsAt turn byte and packet
 * positions into 27 MHz ticks and nanoseconds. Each call to next() first empties a queue of table
 * packets, refilled from the first table in tables_ whose due tick has passed (PAT, PMTs, SDT
 * actual and other, NIT, EIT present/following). If the queue is empty, it sends a due PCR for a
 * program, else it lets stride scheduling pick a video, audio or null packet from es_. Section
 * bytes are built by the free helpers, split into packets by packetise, and get continuity
 * counters from ccOf. Elementary streams keep their own counters. The constructor fills tables_,
 * es_ and pcr_due_, which next() relies on.
 */
#include "plantstream.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace plant {

namespace {

// This is the 27 MHz MPEG system clock. PCR values and clockAt are in its ticks.
constexpr uint64_t CLOCK_HZ = 27000000;
// The PCR is a 33-bit base in 90 kHz units times 300 plus a 0–299 extension, so it wraps at 2^33 ×
// 300 ticks.
constexpr uint64_t PCR_MODULO = (1ull << 33) * 300;
// Stride scheduling: a stream of weight w is chosen every STRIDE / w passes.
constexpr uint64_t STRIDE = 1u << 20;
// This is the number of TS packets in each PES packet. The audio count also fixes the audio PES
// length written in esPacket.
constexpr unsigned VIDEO_PES_PACKETS = 20;
constexpr unsigned AUDIO_PES_PACKETS = 4;

// PMT + k stands for program k's PMT, and burst() recovers k by subtracting PMT.
enum Which { PAT = 0, SDT = 1, NIT = 2, EIT = 3, PMT = 100 };

// Writes a 16-bit value big-endian, as the section syntax requires.
void put16(Bytes& b, unsigned v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// Writes a one-byte length followed by the text bytes.
void putText(Bytes& b, const std::string& s) {
    b.push_back(static_cast<uint8_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}

// A long-form section: header, body, CRC. DVB tables set reserved_future_use, MPEG ones not.
Bytes section(int table_id, int extension, int version, int number, int last, const Bytes& body, bool dvb) {
    Bytes s;
    // section_length counts everything after its own field: 5 header bytes, the body and the
    // 4-byte CRC. For example, a 10-byte body gives 19.
    const unsigned length = static_cast<unsigned>(5 + body.size() + 4);
    // 1021 is the largest section_length allowed for these tables.
    if (length > 1021)
        throw std::length_error("section too long");
    s.push_back(static_cast<uint8_t>(table_id));
    // Sets section_syntax_indicator and the reserved bits, and puts the top four bits of the
    // length in the low nibble.
    s.push_back(static_cast<uint8_t>((dvb ? 0xF0 : 0xB0) | (length >> 8)));
    s.push_back(static_cast<uint8_t>(length));
    put16(s, static_cast<unsigned>(extension));
    // 0xC1 sets the two reserved bits and current_next_indicator, and the version fills bits 1–5.
    // For example, version 3 gives 0xC7.
    s.push_back(static_cast<uint8_t>(0xC1 | (version & 0x1F) << 1));
    s.push_back(static_cast<uint8_t>(number));
    s.push_back(static_cast<uint8_t>(last));
    s.insert(s.end(), body.begin(), body.end());
    // The CRC covers every byte before it and is appended big-endian. A receiver running the same
    // CRC over the whole section then gets 0.
    const uint32_t crc = crc32(s.data(), s.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        s.push_back(static_cast<uint8_t>(crc >> shift));
    return s;
}

// service_descriptor: digital television service.
Bytes serviceDescriptor(const std::string& provider, const std::string& name) {
    // The length is 1 byte for service_type 0x01 plus the two text length bytes and both texts.
    Bytes d{0x48, static_cast<uint8_t>(3 + provider.size() + name.size()), 0x01};
    putText(d, provider);
    putText(d, name);
    return d;
}

struct Service {
    int id;
    std::string provider;
    std::string name;
};

// 0xFF after original_network_id is the reserved byte that ends the SDT header.
Bytes sdtBody(int original_network_id, const std::vector<Service>& services) {
    Bytes b;
    put16(b, static_cast<unsigned>(original_network_id));
    b.push_back(0xFF);
    for (const Service& s : services) {
        put16(b, static_cast<unsigned>(s.id));
        b.push_back(0xFD);  // EIT present/following, no schedule
        const Bytes d = serviceDescriptor(s.provider, s.name);
        // running, not scrambled
        put16(b, 0x8000u | static_cast<unsigned>(d.size()));
        b.insert(b.end(), d.begin(), d.end());
    }
    return b;
}

}  // namespace

std::vector<Program> defaultPrograms() {
    return {
        {1, "Alpha One", "Plant A", 0x100, 0x101, 0x102, 0x101, 0},
        {7, "3 Rivers TV", "Plant A", 0x700, 0x701, 0x702, 0x701, 0},
        {3, "Channel Three", "Plant B", 0x300, 0x301, 0x302, 0x301, 1},
        {12, "Delta", "Plant B", 0xC00, 0xC01, 0xC02, 0xC0F, 1},
    };
}

// This is the MPEG-2 CRC-32: polynomial 0x04C11DB7, initial value all ones, most significant bit
// first and no final XOR.
uint32_t crc32(const uint8_t* data, size_t n) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint32_t>(data[i]) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// Returns -1 unless the packet has the sync byte, an adaptation field at least 7 bytes long, and
// the PCR flag. Otherwise it returns base × 300 + extension; for example, base 1 with extension 0
// gives 300.
int64_t pcrOf(const uint8_t* p) {
    if (p[0] != 0x47 || !(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10))
        return -1;
    const uint64_t base = static_cast<uint64_t>(p[6]) << 25 | static_cast<uint64_t>(p[7]) << 17 |
                          static_cast<uint64_t>(p[8]) << 9 | static_cast<uint64_t>(p[9]) << 1 | p[10] >> 7;
    const uint64_t ext = static_cast<uint64_t>(p[10] & 1) << 8 | p[11];
    return static_cast<int64_t>(base * 300 + ext);
}

// Throws on a bitrate below 100 kbit/s, an empty program list, or more than 90 % nulls. These
// limits match those plantsend checks on its options.
PlantStream::PlantStream(Options options) : options_(std::move(options)) {
    if (options_.bitrate < 100000 || options_.programs.empty() || options_.null_percent > 90)
        throw std::invalid_argument("plant stream: bitrate below 100 kbit/s, no program or too many nulls");
    sdt_version_ = options_.sdt_version;
    const uint64_t ms = CLOCK_HZ / 1000;
    // This is the tick of the next SDT version bump. UINT64_MAX means the bump never happens.
    next_reversion_ = options_.sdt_reversion_ms ? options_.sdt_reversion_ms * ms : UINT64_MAX;
    // next() serves the first due table it finds, so the order of tables_ decides which table goes
    // first when several are due at once.
    tables_.push_back({0, options_.pat_ms * ms, 0, PAT});
    for (size_t k = 0; k < options_.programs.size(); ++k)
        tables_.push_back({options_.programs[k].pmt_pid, options_.pmt_ms * ms, 0, PMT + static_cast<int>(k)});
    tables_.push_back({SDT_PID, options_.sdt_ms * ms, 0, SDT});
    tables_.push_back({NIT_PID, options_.nit_ms * ms, 0, NIT});
    tables_.push_back({EIT_PID, options_.eit_ms * ms, 0, EIT});
    // Each program adds weight 9, eight for video and one for audio. With four programs the total
    // is 36, so 20 % nulls gives 36 × 20 / 80 = 9, and 9 / (36 + 9) is 20 %.
    unsigned total = 0;
    for (size_t k = 0; k < options_.programs.size(); ++k) {
        const Program& p = options_.programs[k];
        es_.push_back({p.video_pid, static_cast<int>(k), true, 8});
        es_.push_back({p.audio_pid, static_cast<int>(k), false, 1});
        total += 9;
    }
    // Null packets take their share of what the elementary streams and they get together.
    if (options_.null_percent > 0)
        es_.push_back({NULL_PID, -1, false,
                       std::max(1u, total * options_.null_percent / (100 - options_.null_percent))});
    // Stagger the PCRs so that the programs do not all want a slot at once.
    for (size_t k = 0; k < options_.programs.size(); ++k)
        pcr_due_.push_back(k * ms);
}

// The 128-bit product keeps large byte counts from overflowing. For example, at 15,040,000 bit/s
// one packet (188 bytes) is 1504 × 27,000,000 / 15,040,000 = 2700 ticks, or 100 µs.
uint64_t PlantStream::clockAt(uint64_t byte) const {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(byte) * 8 * CLOCK_HZ / options_.bitrate);
}

// At the same 15,040,000 bit/s, packet index 1 is 100,000 ns.
uint64_t PlantStream::nsAt(uint64_t index) const {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(index) * 188 * 8 * 1000000000ull /
                                 options_.bitrate);
}

// The version wraps within 5 bits, so 31 is followed by 0.
void PlantStream::bumpSdtVersion() {
    sdt_version_ = (sdt_version_ + 1) & 0x1F;
}

// Table PIDs get their counters here on first use. A new PID starts at 15, so its first counted
// packet carries 0.
int& PlantStream::ccOf(int pid) {
    for (auto& [p, cc] : ccs_) {
        if (p == pid)
            return cc;
    }
    ccs_.emplace_back(pid, 15);
    return ccs_.back().second;
}

// Section 0 also maps program 0 to the NIT PID. Programs go to the section named by their
// pat_section, and last_section_number is always 1.
Bytes PlantStream::patSection(int number) const {
    Bytes body;
    if (number == 0) {
        put16(body, 0);
        put16(body, 0xE000u | NIT_PID);
    }
    for (const Program& p : options_.programs) {
        if (p.pat_section != number)
            continue;
        put16(body, static_cast<unsigned>(p.number));
        put16(body, 0xE000u | static_cast<unsigned>(p.pmt_pid));
    }
    return section(0x00, options_.transport_stream_id, options_.pat_version, number, 1, body, false);
}

// The PMT names the PCR PID and has no program descriptors. It has one MPEG-2 video stream (type
// 2) and one MPEG-2 audio stream (type 4) with a 6-byte ISO 639 language descriptor (tag 0x0A,
// "eng", audio type 0).
Bytes PlantStream::pmtSection(const Program& p) const {
    Bytes body;
    put16(body, 0xE000u | static_cast<unsigned>(p.pcr_pid));
    put16(body, 0xF000u);  // no program descriptors
    body.push_back(0x02);  // MPEG-2 video
    put16(body, 0xE000u | static_cast<unsigned>(p.video_pid));
    put16(body, 0xF000u);
    body.push_back(0x04);  // MPEG-2 audio, with its language
    put16(body, 0xE000u | static_cast<unsigned>(p.audio_pid));
    put16(body, 0xF006u);
    body.insert(body.end(), {0x0A, 0x04, 'e', 'n', 'g', 0x00});
    return section(0x02, p.number, options_.pmt_version, 0, 0, body, false);
}

Bytes PlantStream::sdtActualSection() const {
    std::vector<Service> services;
    for (const Program& p : options_.programs)
        services.push_back({p.number, p.provider, p.name});
    return section(0x42, options_.transport_stream_id, sdt_version_, 0, 0,
                   sdtBody(options_.original_network_id, services), true);
}

// The other transport stream's SDT always carries version 0, so sdt_reversion_ms affects only the
// actual SDT.
Bytes PlantStream::sdtOtherSection() const {
    // The neighbour uses our first service id under another name.
    const std::vector<Service> services = {{options_.programs[0].number, "Elsewhere", "Neighbour One"},
                                           {0x0301, "Elsewhere", "Neighbour Two"}};
    return section(0x46, options_.other_transport_stream_id, 0, 0, 0,
                   sdtBody(options_.original_network_id, services), true);
}

// The NIT carries a network_name_descriptor (0x40), then one transport stream entry. That entry
// has a service_list_descriptor (0x41) that lists each program as service type 1.
Bytes PlantStream::nitSection() const {
    Bytes body;
    const std::string name = "Plant Network";
    put16(body, 0xF000u | static_cast<unsigned>(2 + name.size()));
    body.push_back(0x40);
    putText(body, name);
    Bytes services;
    for (const Program& p : options_.programs) {
        put16(services, static_cast<unsigned>(p.number));
        services.push_back(0x01);
    }
    // The loop length is 6 bytes of transport stream id, network id and descriptor length, plus 2
    // descriptor header bytes, plus 3 per service. For example, four programs give 6 + 2 + 12 =
    // 20.
    const unsigned loop = static_cast<unsigned>(6 + 2 + services.size());
    put16(body, 0xF000u | loop);
    put16(body, static_cast<unsigned>(options_.transport_stream_id));
    put16(body, static_cast<unsigned>(options_.original_network_id));
    put16(body, 0xF000u | static_cast<unsigned>(2 + services.size()));
    body.push_back(0x41);
    body.push_back(static_cast<uint8_t>(services.size()));
    body.insert(body.end(), services.begin(), services.end());
    return section(0x40, options_.network_id, options_.nit_version, 0, 0, body, true);
}

// Section 0 is the present event and section 1 the following one, for the actual transport stream
// (table 0x4E).
Bytes PlantStream::eitSection(const Program& p, int number) const {
    Bytes body;
    put16(body, static_cast<unsigned>(options_.transport_stream_id));
    put16(body, static_cast<unsigned>(options_.original_network_id));
    body.push_back(1);                                           // segment_last_section_number
    body.push_back(0x4E);                                        // last_table_id
    // event_id is 16 times the service id plus the section number, so each service's two events
    // differ.
    put16(body, static_cast<unsigned>(p.number * 16 + number));  // event_id
    // 2026-12-13 (MJD 61387) at 20:00:00 or 21:00:00, one hour
    put16(body, 61387);
    // The start time is BCD 20:00:00 for present or 21:00:00 for following, with a BCD duration of
    // 01:00:00.
    for (uint8_t c : {static_cast<uint8_t>(number ? 0x21 : 0x20), uint8_t{0}, uint8_t{0}, uint8_t{1},
                      uint8_t{0}, uint8_t{0}})
        body.push_back(c);
    const std::string title = p.name + (number ? " later" : " now");
    // This is a short_event_descriptor. Its length is 3 language bytes, 1 title length byte, the
    // title, and 1 byte for an empty text.
    Bytes d{0x4D, static_cast<uint8_t>(5 + title.size()), 'e', 'n', 'g'};
    putText(d, title);
    d.push_back(0);
    // running_status is 4 (running) for the present event and 1 (not running) for the following
    // one. The descriptor loop length fills the low 12 bits.
    put16(body, (number ? 0x2000u : 0x8000u) | static_cast<unsigned>(d.size()));
    body.insert(body.end(), d.begin(), d.end());
    return section(0x4E, p.number, 0, number, 1, body, true);
}

// Concatenates the sections and cuts them into 188-byte packets, raising cc by one for each
// packet. starts holds each section's offset in ascending order. For example, one 30-byte section
// gives one packet with payload_unit_start, pointer 0, the section at byte 5 and 0xFF after it.
std::vector<Bytes> PlantStream::packetise(int pid, const std::vector<Bytes>& sections, int& cc) {
    Bytes all;
    std::vector<size_t> starts;
    for (const Bytes& s : sections) {
        starts.push_back(all.size());
        all.insert(all.end(), s.begin(), s.end());
    }
    std::vector<Bytes> packets;
    size_t pos = 0;
    while (pos < all.size()) {
        Bytes p(188, 0xFF);
        cc = (cc + 1) & 0x0F;
        p[0] = 0x47;
        p[1] = static_cast<uint8_t>(pid >> 8 & 0x1F);
        p[2] = static_cast<uint8_t>(pid);
        p[3] = static_cast<uint8_t>(0x10 | cc);
        // A section that starts in this packet needs the pointer_field, which leaves 183 bytes.
        const auto start = std::find_if(starts.begin(), starts.end(), [&](size_t s) { return s >= pos; });
        size_t room = 184;
        uint8_t* at = &p[4];
        // The pointer gives the distance from this packet's payload start to the first section
        // beginning within its 183 bytes. For example, with pos = 183 and the next section at 200,
        // the pointer is 17.
        if (start != starts.end() && *start < pos + 183) {
            p[1] |= 0x40;
            p[4] = static_cast<uint8_t>(*start - pos);
            at = &p[5];
            room = 183;
        } else if (start != starts.end() && *start == pos + 183) {
            // The next section would begin in the last byte: end this packet with stuffing.
            room = 183;
        }
        // The last packet is filled only as far as the data goes, and the 0xFF it was built with
        // pads the rest.
        const size_t n = std::min(room, all.size() - pos);
        memcpy(at, &all[pos], n);
        pos += n;
        packets.push_back(std::move(p));
    }
    return packets;
}

// Builds every packet of one table's repetition, which next() queues and sends back to back.
std::vector<Bytes> PlantStream::burst(int which) {
    std::vector<Bytes> out;
    auto add = [&](int pid, const std::vector<Bytes>& sections) {
        for (Bytes& p : packetise(pid, sections, ccOf(pid)))
            out.push_back(std::move(p));
    };
    switch (which) {
        case PAT:
            // Each section in packets of its own.
            add(0, {patSection(0)});
            add(0, {patSection(1)});
            break;
        case SDT:
            // Packed, the other-TS section is followed directly by the actual one, so they share
            // packets. Unpacked, each section begins a packet of its own.
            if (options_.pack_sdt) {
                add(SDT_PID, {sdtOtherSection(), sdtActualSection()});
            } else {
                add(SDT_PID, {sdtOtherSection()});
                add(SDT_PID, {sdtActualSection()});
            }
            break;
        case NIT:
            add(NIT_PID, {nitSection()});
            break;
        case EIT: {
            std::vector<Bytes> sections;
            for (const Program& p : options_.programs) {
                sections.push_back(eitSection(p, 0));
                sections.push_back(eitSection(p, 1));
            }
            add(EIT_PID, sections);
            break;
        }
        default:
            // which − PMT is the program's index, as set in the constructor.
            add(options_.programs[static_cast<size_t>(which - PMT)].pmt_pid,
                {pmtSection(options_.programs[static_cast<size_t>(which - PMT)])});
    }
    return out;
}

// The PCR is taken at byte 10 of the packet, the byte that holds the last bit of the PCR base,
// then offset by pcr_origin and wrapped.
void PlantStream::writePcr(uint8_t* f, uint64_t packet_index) const {
    const uint64_t pcr = (clockAt(packet_index * 188 + 10) + options_.pcr_origin) % PCR_MODULO;
    const uint64_t base = pcr / 300;
    const uint64_t ext = pcr % 300;
    f[0] = static_cast<uint8_t>(base >> 25);
    f[1] = static_cast<uint8_t>(base >> 17);
    f[2] = static_cast<uint8_t>(base >> 9);
    f[3] = static_cast<uint8_t>(base >> 1);
    // 0x7E fills the six reserved bits between the base's last bit and the top bit of the
    // extension.
    f[4] = static_cast<uint8_t>((base & 1) << 7 | 0x7E | ext >> 8);
    f[5] = static_cast<uint8_t>(ext);
}

// The packet has an adaptation field only (control 0x20), of length 183, carrying just the PCR.
void PlantStream::pcrOnlyPacket(int pid, uint8_t* out) {
    memset(out, 0xFF, 188);
    out[0] = 0x47;
    out[1] = static_cast<uint8_t>(pid >> 8 & 0x1F);
    out[2] = static_cast<uint8_t>(pid);
    // No payload: the continuity counter stays where it is.
    out[3] = static_cast<uint8_t>(0x20 | (ccOf(pid) & 0x0F));
    out[4] = 183;
    out[5] = 0x10;
    writePcr(out + 6, index_);
}

void PlantStream::esPacket(Elementary& es, uint8_t* out, bool with_pcr) {
    memset(out, 0xFF, 188);
    out[0] = 0x47;
    out[1] = static_cast<uint8_t>(es.pid >> 8 & 0x1F);
    out[2] = static_cast<uint8_t>(es.pid);
    // Null packets carry payload only, keep a counter of 0, and are 0xFF throughout.
    if (es.pid == NULL_PID) {
        out[3] = 0x10;
        memset(out + 4, 0xFF, 184);
        return;
    }
    es.cc = (es.cc + 1) & 0x0F;
    out[3] = static_cast<uint8_t>(0x10 | es.cc);
    size_t at = 4;
    // The 7-byte adaptation field is one flags byte plus the 6-byte PCR, so the payload starts at
    // byte 12.
    if (with_pcr) {
        out[3] |= 0x20;
        out[4] = 7;
        out[5] = 0x10;
        writePcr(out + 6, index_);
        at = 12;
    }
    // The first packet of each PES sets payload_unit_start and restarts the count of packets left
    // in it.
    if (es.pes_left == 0) {
        out[1] |= 0x40;
        es.pes_left = es.video ? VIDEO_PES_PACKETS : AUDIO_PES_PACKETS;
        // Presented half a second after the PCR of this moment.
        const uint64_t pts =
            ((clockAt(index_ * 188) + options_.pcr_origin) / 300 + 45000) & ((1ull << 33) - 1);
        // Audio never carries an adaptation field, so its PES length is known.
        const unsigned length = es.video ? 0 : AUDIO_PES_PACKETS * 184 - 6;
        // The header is the start code, stream id (0xE0 video, 0xC0 audio), PES length, marker
        // byte 0x80, PTS-only flags 0x80, header length 5, then the PTS with its marker bits.
        // Audio length 4 × 184 − 6 = 730 fills four packets after the 6 bytes up to the length
        // field. Video uses 0 (unbounded), because PCR fields vary its payload.
        const uint8_t header[] = {0x00,
                                  0x00,
                                  0x01,
                                  static_cast<uint8_t>(es.video ? 0xE0 : 0xC0),
                                  static_cast<uint8_t>(length >> 8),
                                  static_cast<uint8_t>(length),
                                  0x80,
                                  0x80,
                                  0x05,
                                  static_cast<uint8_t>(0x21 | (pts >> 29 & 0x0E)),
                                  static_cast<uint8_t>(pts >> 22),
                                  static_cast<uint8_t>((pts >> 14 & 0xFE) | 1),
                                  static_cast<uint8_t>(pts >> 7),
                                  static_cast<uint8_t>((pts << 1 & 0xFE) | 1)};
        memcpy(out + at, header, sizeof(header));
        at += sizeof(header);
    }
    --es.pes_left;
    // The rest of the payload continues a byte sequence that runs on across each stream's packets.
    for (; at < 188; ++at)
        out[at] = es.pattern++;
}

void PlantStream::next(uint8_t* out) {
    const uint64_t now = clockAt(index_ * 188);
    // SDT bumps advance by whole periods from the previous bump, not from now, so they do not
    // drift.
    if (now >= next_reversion_) {
        bumpSdtVersion();
        next_reversion_ += static_cast<uint64_t>(options_.sdt_reversion_ms) * (CLOCK_HZ / 1000);
    }
    // Only one table is added per refill. Its due tick advances from the old due tick, keeping its
    // average period even if it was served late.
    if (queued_.empty()) {
        for (Table& t : tables_) {
            if (now < t.due)
                continue;
            t.due += t.period;
            for (Bytes& p : burst(t.which))
                queued_.push_back(std::move(p));
            break;
        }
    }
    // Queued table packets go out before any PCR, so a due PCR can wait for the length of a whole
    // burst.
    if (!queued_.empty()) {
        memcpy(out, queued_.front().data(), 188);
        queued_.pop_front();
    } else {
        // PCRs before anything else.
        for (size_t k = 0; k < options_.programs.size(); ++k) {
            if (now < pcr_due_[k])
                continue;
            // The next PCR is due one pcr_ms period after this one was due, not after it was sent.
            pcr_due_[k] += options_.pcr_ms * (CLOCK_HZ / 1000);
            const Program& p = options_.programs[k];
            // A program whose PCR PID differs from its video PID gets a PCR-only packet. Otherwise
            // the PCR rides in the next video packet's adaptation field.
            if (p.pcr_pid != p.video_pid) {
                pcrOnlyPacket(p.pcr_pid, out);
            } else {
                for (Elementary& es : es_) {
                    if (es.pid == p.video_pid)
                        esPacket(es, out, true);
                }
            }
            ++index_;
            return;
        }
        // The stream with the smallest pass wins, and a tie goes to the earliest in es_. Video
        // with weight 8 advances by 131,072 and audio with weight 1 by 1,048,576, so video is
        // chosen eight times as often.
        Elementary* chosen = &es_[0];
        for (Elementary& es : es_) {
            if (es.pass < chosen->pass)
                chosen = &es;
        }
        chosen->pass += STRIDE / chosen->weight;
        esPacket(*chosen, out, false);
    }
    ++index_;
}

// Returns a fresh 188-byte packet filled by the pointer form of next().
Bytes PlantStream::next() {
    Bytes p(188);
    next(p.data());
    return p;
}

}  // namespace plant
