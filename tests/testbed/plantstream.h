#pragma once

// A transport stream shaped like a head-end's, made deterministically packet by packet at a
// constant bitrate, for tests that must not trust ffmpeg's tidy streams alone:
//
// - several programs, each with a video-like and an audio-like elementary stream: PES packets
//   (PTS from the stream clock) whose payload is a counting pattern, continuity counters per PID;
// - one program whose PCR travels on a PID of its own (packets with an adaptation field and no
//   payload), which its PMT names as PCR_PID without listing it as a stream; the others carry the
//   PCR in their video packets;
// - a PAT in two sections (0 and 1, last_section_number 1), the programs split between them and
//   the NIT PID in section 0;
// - on PID 0x11 an SDT of another transport stream (table 0x46) and the SDT of this one (0x42)
//   sent back to back in one burst: the second section begins in the packet where the first
//   ends. The other stream's SDT names one of our service ids differently, so whoever takes it
//   for ours gets a wrong name;
// - a NIT (0x40) on PID 0x10 and EIT present/following sections (0x4E) on PID 0x12;
// - service names that are easy to misread: "3 Rivers TV" on a program whose number is not 3,
//   and a program 3 named otherwise;
// - PCRs every 30 ms from a 27 MHz clock that runs exactly with the packet rate: the PCR of the
//   packet with index i is the nominal time of its byte 10 at the configured bitrate;
// - null packets filling a part of the rate, as plants send them.
//
// Table versions can be set, and the SDT can be given a new version now and then without any
// change of content (for tests of updates that must stay quiet). All sections are written here
// byte by byte with a CRC-32 of our own, so that tests of the product's decoders have an oracle
// that shares no code with them.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace plant {

using Bytes = std::vector<uint8_t>;

constexpr int NIT_PID = 0x10;
constexpr int SDT_PID = 0x11;
constexpr int EIT_PID = 0x12;
constexpr int NULL_PID = 0x1FFF;

struct Program {
    int number;
    std::string name;
    std::string provider;
    int pmt_pid;
    int video_pid;
    int audio_pid;
    int pcr_pid;      // the video PID, or a PID of its own that carries nothing but PCRs
    int pat_section;  // 0 or 1
};

// The default line-up: programs 1 and 7 ("3 Rivers TV") in PAT section 0, programs 3
// ("Channel Three") and 12 (PCR on its own PID 0xC0F) in section 1.
std::vector<Program> defaultPrograms();

struct Options {
    uint64_t bitrate = 4000000;  // bit/s of the whole stream, null packets included
    int transport_stream_id = 0x0101;
    int original_network_id = 0x2000;
    int network_id = 0x3001;
    int other_transport_stream_id = 0x0202;  // the stream the SDT other describes
    std::vector<Program> programs = defaultPrograms();
    int pat_version = 0;
    int pmt_version = 0;
    int sdt_version = 0;
    int nit_version = 0;
    // The SDT of this stream takes the next version every so many ms, its content unchanged
    // (0: never).
    unsigned sdt_reversion_ms = 0;
    // Repetition of the tables and of the PCR, in ms.
    unsigned pat_ms = 100;
    unsigned pmt_ms = 100;
    unsigned sdt_ms = 200;
    unsigned nit_ms = 500;
    unsigned eit_ms = 500;
    unsigned pcr_ms = 30;
    // The two SDTs back to back in shared packets; otherwise each in packets of its own.
    bool pack_sdt = true;
    // Share of the rate given to null packets, in per cent.
    unsigned null_percent = 10;
    // PCR of packet 0 in 27 MHz periods (modulo 2^33 x 300), to put a wrap where a test wants it.
    uint64_t pcr_origin = 0;
};

// CRC-32 of MPEG-2 sections (polynomial 0x04C11DB7, MSB first, initial 0xFFFFFFFF).
uint32_t crc32(const uint8_t* data, size_t n);

// The PCR (27 MHz, modulo 2^33 x 300) of a packet that carries one, -1 when it has none.
int64_t pcrOf(const uint8_t* packet);

class PlantStream {
  public:
    explicit PlantStream(Options options = Options());

    // The next packet of the stream (188 bytes to `out`).
    void next(uint8_t* out);
    Bytes next();
    // Index of the packet that next() gives next.
    uint64_t index() const { return index_; }
    // Nominal time of byte `byte` of the stream, in 27 MHz periods since byte 0 (not wrapped).
    uint64_t clockAt(uint64_t byte) const;
    // The nominal time of the start of packet `index` in ns since the start of the stream.
    uint64_t nsAt(uint64_t index) const;

    // The SDT of this stream takes the next version now, its content unchanged.
    void bumpSdtVersion();
    int sdtVersion() const { return sdt_version_; }

    const Options& options() const { return options_; }

    // The sections as they are sent (each with its CRC).
    Bytes patSection(int section_number) const;
    Bytes pmtSection(const Program& program) const;
    Bytes sdtActualSection() const;
    Bytes sdtOtherSection() const;
    Bytes nitSection() const;
    Bytes eitSection(const Program& program, int section_number) const;

    // A burst of sections on one PID as packets: each section starts right after the one before
    // it, in the same packet when there is room, the first with pointer_field 0; the last packet
    // is filled with 0xFF. `cc` is the continuity counter of the packet before, advanced.
    static std::vector<Bytes> packetise(int pid, const std::vector<Bytes>& sections, int& cc);

  private:
    struct Table {
        int pid;
        uint64_t period;  // 27 MHz periods
        uint64_t due;
        int which;  // what to build; see burst()
    };
    struct Elementary {
        int pid;
        int program;  // index into options_.programs
        bool video;
        unsigned weight;
        uint64_t pass = 0;  // stride scheduling
        int cc = 15;
        unsigned pes_left = 0;  // packets left of the current PES packet
        uint8_t pattern = 0;
    };
    std::vector<Bytes> burst(int which);
    void esPacket(Elementary& es, uint8_t* out, bool with_pcr);
    void pcrOnlyPacket(int pid, uint8_t* out);
    void writePcr(uint8_t* field, uint64_t packet_index) const;
    int& ccOf(int pid);

    Options options_;
    uint64_t index_ = 0;
    int sdt_version_;
    uint64_t next_reversion_;
    std::vector<Table> tables_;
    std::vector<Elementary> es_;
    std::vector<uint64_t> pcr_due_;  // per program
    uint64_t null_pass_ = 0;
    std::deque<Bytes> queued_;  // rest of a table burst
    std::vector<std::pair<int, int>> ccs_;
};

}  // namespace plant
