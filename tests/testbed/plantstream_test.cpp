// The plant-shaped stream judged by decoders that nobody here wrote (ffprobe, tshark) and by a
// few byte-level checks of the clock and the counters; plantsend's spoilt datagrams counted on a
// loopback socket.
#include "plantstream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testbed.h"

namespace {

using plant::Bytes;

using testbed::split;

// Empty lines are dropped, so the trailing newline of a tool's output yields no blank row for the
// parsers below.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& l : split(text, '\n')) {
        if (!l.empty())
            out.push_back(l);
    }
    return out;
}

// mkdtemp replaces the six X's to make a fresh directory; the destructor removes it with
// everything the test wrote into it.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/plantstream.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { testbed::run("rm -rf '" + path + "'"); }
    std::string path;
};

// The packet count is seconds times bitrate over 1504, the bits in one 188-byte packet. For
// example, 3 s at the default 4 000 000 bit/s gives 12 000 000 / 1504 = 7978.7, truncated to 7978
// packets.
std::vector<Bytes> generate(plant::PlantStream& s, double seconds) {
    std::vector<Bytes> packets;
    const auto n = static_cast<size_t>(seconds * static_cast<double>(s.options().bitrate) / 1504);
    for (size_t i = 0; i < n; ++i)
        packets.push_back(s.next());
    return packets;
}

// Packets are written back to back with no framing, and the path is returned so that a call can
// feed the probes directly.
std::string writeTs(const std::string& path, const std::vector<Bytes>& packets) {
    std::ofstream out(path, std::ios::binary);
    for (const Bytes& p : packets)
        out.write(reinterpret_cast<const char*>(p.data()), 188);
    return path;
}

// The PID is the low 5 bits of byte 1 above all 8 bits of byte 2, which gives 13 bits.
int pidOf(const Bytes& p) {
    return (p[1] & 0x1F) << 8 | p[2];
}

// Fields stay -1 or empty when ffprobe reports nothing for them, so a missing field shows up as a
// mismatch against the expected values.
struct ProbedProgram {
    int pmt_pid = -1;
    int pcr_pid = -1;
    std::string name;
    std::string provider;
    std::set<std::string> streams;
};

// ffprobe's programs: number -> what it says of it.
std::map<int, ProbedProgram> ffprobePrograms(const std::string& ts) {
    std::string text;
    // In compact output each program is one line of key=value fields joined by '|', with tags
    // prefixed "tag:" and stream ids printed in hex.
    testbed::run(
        "ffprobe -hide_banner -loglevel error -show_entries "
        "program=program_num,pmt_pid,pcr_pid:program_tags=service_name,service_provider:program_"
        "stream=id -of compact '" +
            ts + "'",
        &text);
    std::map<int, ProbedProgram> programs;
    ProbedProgram* current = nullptr;
    for (const std::string& line : lines(text)) {
        for (const std::string& field : split(line, '|')) {
            const size_t eq = field.find('=');
            if (eq == std::string::npos)
                continue;
            const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
            // A program_num field opens an entry, and every later key goes to it until the next
            // program_num; keys seen before any program_num are skipped. operator[] creates the
            // entry, so a program with no other fields still counts.
            if (key == "program_num")
                current = &programs[std::stoi(value)];
            else if (current == nullptr)
                continue;
            else if (key == "pmt_pid")
                current->pmt_pid = std::stoi(value);
            else if (key == "pcr_pid")
                current->pcr_pid = std::stoi(value);
            else if (key == "tag:service_name")
                current->name = value;
            else if (key == "tag:service_provider")
                current->provider = value;
            else if (key == "id")
                current->streams.insert(value);
        }
    }
    return programs;
}

// tshark's rows (fields split on ';') for every section of a TS file, CRCs verified.
std::vector<std::vector<std::string>> tsharkSections(const std::string& ts, const std::string& columns) {
    std::string text;
    // Columns 0 to 2 are always the PID, the table id and the CRC status, and the caller's columns
    // follow from index 3. A packet holding several sections gives comma-joined values in one
    // field.
    testbed::run("tshark -o mpeg_sect.verify_crc:TRUE -r '" + ts +
                     "' -T fields -E separator=';' -e mp2t.pid " +
                     "-e mpeg_sect.tid -e mpeg_sect.crc.status " + columns + " 2>/dev/null",
                 &text);
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : lines(text)) {
        std::vector<std::string> row = split(line, ';');
        // Rows whose table-id column is empty are dropped, so only packets in which tshark decoded
        // a section remain.
        if (row.size() > 1 && !row[1].empty())
            rows.push_back(row);
    }
    return rows;
}

TEST(PlantStream, RealDecodersSeeEveryProgramServiceAndPcrPid) {
    TempDir dir;
    plant::PlantStream stream;
    const std::string ts = writeTs(dir.path + "/plant.ts", generate(stream, 3));

    struct Expected {
        int number;
        const char* name;
        const char* provider;
        int pmt_pid;
        int pcr_pid;
        std::set<std::string> streams;
    };
    // Program 12's PCR PID 0xC0F must not appear among its streams, which ffprobe can only know
    // from the PMT's PCR_PID.
    const Expected expected[] = {
        {1, "Alpha One", "Plant A", 0x100, 0x101, {"0x101", "0x102"}},
        {7, "3 Rivers TV", "Plant A", 0x700, 0x701, {"0x701", "0x702"}},
        {3, "Channel Three", "Plant B", 0x300, 0x301, {"0x301", "0x302"}},
        // The PCR on a PID of its own, which is no stream of the program.
        {12, "Delta", "Plant B", 0xC00, 0xC0F, {"0xc01", "0xc02"}},
    };
    const std::map<int, ProbedProgram> programs = ffprobePrograms(ts);
    // Exactly four programs; the names are checked below against our SDT, not the other stream's,
    // which renames one of our service ids.
    ASSERT_EQ(programs.size(), 4u);
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.number);
        ASSERT_EQ(programs.count(e.number), 1u);
        const ProbedProgram& p = programs.at(e.number);
        EXPECT_EQ(p.name, e.name);
        EXPECT_EQ(p.provider, e.provider);
        EXPECT_EQ(p.pmt_pid, e.pmt_pid);
        EXPECT_EQ(p.pcr_pid, e.pcr_pid);
        EXPECT_EQ(p.streams, e.streams);
    }

    // tshark: every section intact, both PAT sections with their programs, the SDT of the other
    // stream and ours both taken out of the packed packets, NIT and EIT there.
    const auto rows =
        tsharkSections(ts, "-e mpeg_pat.sect_num -e mpeg_pat.prog_num -e mpeg_descr.svc.svc_name");
    ASSERT_FALSE(rows.empty());
    std::map<std::string, size_t> tables;
    std::map<std::string, std::string> pat_sections;
    std::set<std::string> sdt_actual, sdt_other;
    for (const auto& row : rows) {
        // Six columns: the three fixed ones and the three requested.
        ASSERT_EQ(row.size(), 6u);
        // Splitting on ',' covers packets that carry two sections; each section's status must read
        // 1.
        for (const std::string& status : split(row[2], ','))
            EXPECT_EQ(status, "1") << "CRC status of table " << row[1] << " on PID " << row[0];
        for (const std::string& tid : split(row[1], ','))
            ++tables[tid];
        // For a PAT packet, column 3 is its section number and column 4 its program numbers joined
        // by commas; program 0 in section 0 is the NIT entry.
        if (row[1] == "0x00")
            pat_sections[row[3]] = row[4];
        // Names are filed by table id: 0x42 is this stream's SDT, and 0x46 is the other stream's.
        for (const std::string& name : split(row[5], ',')) {
            if (row[1] == "0x42")
                sdt_actual.insert(name);
            if (row[1] == "0x46")
                sdt_other.insert(name);
        }
    }
    EXPECT_EQ(pat_sections,
              (std::map<std::string, std::string>{{"0", "0x0000,0x0001,0x0007"}, {"1", "0x0003,0x000c"}}));
    EXPECT_EQ(sdt_actual, (std::set<std::string>{"Alpha One", "3 Rivers TV", "Channel Three", "Delta"}));
    EXPECT_EQ(sdt_other, (std::set<std::string>{"Neighbour One", "Neighbour Two"}));
    // 3 s at the default repetitions: PAT sections 2 x 30, SDTs 15, NIT 6, EIT 8 x 6.
    EXPECT_GE(tables["0x00"], 58u);
    EXPECT_GE(tables["0x02"], 4u * 29);
    EXPECT_GE(tables["0x42"], 14u);
    // Both SDTs leave in one burst, so their counts must match exactly.
    EXPECT_EQ(tables["0x42"], tables["0x46"]);
    EXPECT_GE(tables["0x40"], 5u);
    EXPECT_GE(tables["0x4e"], 40u);
}

// The SDT of our stream begins in the packet where the other stream's SDT ends, and runs on into
// the next packet.
TEST(PlantStream, SdtActualStartsInsideThePacketOfSdtOther) {
    plant::PlantStream stream;
    const size_t other = stream.sdtOtherSection().size();
    const size_t actual = stream.sdtActualSection().size();
    // The other SDT must fit in the 183 bytes left after the header and the pointer_field, while
    // the two SDTs together must not; only then does ours start in the first packet and spill into
    // the next.
    ASSERT_LT(other, 183u);
    ASSERT_GT(other + actual, 183u);
    size_t bursts = 0;
    const std::vector<Bytes> packets = generate(stream, 1);
    for (size_t i = 0; i + 1 < packets.size(); ++i) {
        const Bytes& p = packets[i];
        // Only packets with payload_unit_start_indicator (0x40 in byte 1) open a burst.
        if (pidOf(p) != plant::SDT_PID || !(p[1] & 0x40))
            continue;
        ++bursts;
        EXPECT_EQ(p[4], 0);  // pointer_field
        EXPECT_EQ(p[5], 0x46);
        // With pointer_field 0 the first section starts at byte 5, so ours starts at 5 plus the
        // other section's length.
        EXPECT_EQ(p[5 + other], 0x42);
        // The next SDT packet goes on with our section, without a section start.
        for (size_t j = i + 1; j < packets.size(); ++j) {
            if (pidOf(packets[j]) == plant::SDT_PID) {
                EXPECT_EQ(packets[j][1] & 0x40, 0);
                // The continuation packet's counter is one more than the opener's, modulo 16.
                EXPECT_EQ(packets[j][3] & 0x0F, (p[3] + 1) & 0x0F);
                break;
            }
        }
    }
    // 1 s at the default 200 ms SDT repetition gives 5 bursts. The loop stops one packet short, so
    // a burst opened by the very last packet is not counted.
    EXPECT_EQ(bursts, 5u);
}

// Consecutive PCRs of a PID are exactly as far apart as the bytes between them take at the
// bitrate (to one period where the rate does not divide the clock), at most 40 ms apart, also
// across the wrap; continuity counters move with every packet that carries a payload and stay
// put on the PCR-only PID.
TEST(PlantStream, PcrFollowsThePacketClockAndCountersRunOn) {
    // The PCR modulus is 2^33 x 300 = 2 576 980 377 600 periods of 27 MHz.
    constexpr uint64_t MODULO = (1ull << 33) * 300;
    struct Case {
        uint64_t bitrate;
        uint64_t origin;
    };
    // The second case starts 27 000 000 periods, i.e. 1 s, before the wrap, so its 2.5 s cross the
    // wrap once on each of the four PCR PIDs.
    for (const Case& c : {Case{4000000, 0}, Case{3300000, MODULO - 27000000}}) {
        SCOPED_TRACE(c.bitrate);
        plant::Options o;
        o.bitrate = c.bitrate;
        o.pcr_origin = c.origin;
        plant::PlantStream stream(o);
        const std::vector<Bytes> packets = generate(stream, 2.5);
        std::map<int, std::pair<size_t, int64_t>> last_pcr;
        std::map<int, int> last_cc;
        std::map<int, size_t> pcrs;
        size_t wraps = 0;
        for (size_t i = 0; i < packets.size(); ++i) {
            const Bytes& p = packets[i];
            const int pid = pidOf(p);
            ASSERT_EQ(p[0], 0x47);
            const int afc = p[3] >> 4 & 3;
            // The PCR-only PID carries an adaptation field alone (afc 2), 183 bytes long, filling
            // the packet after its 4-byte header.
            if (pid == 0xC0F) {
                EXPECT_EQ(afc, 2);
                EXPECT_EQ(p[4], 183);
            }
            // A packet with payload (afc bit 0 set) must advance the counter by one modulo 16, and
            // one without must repeat it. The first packet of each PID only records its counter,
            // and null packets are not checked.
            if (pid != plant::NULL_PID && last_cc.count(pid) != 0) {
                EXPECT_EQ(p[3] & 0x0F, (afc & 1) ? (last_cc[pid] + 1) & 0x0F : last_cc[pid])
                    << pid << " @" << i;
            }
            last_cc[pid] = p[3] & 0x0F;
            const int64_t pcr = plant::pcrOf(p.data());
            if (pcr < 0)
                continue;
            ++pcrs[pid];
            if (last_pcr.count(pid) != 0) {
                const auto [at, before] = last_pcr[pid];
                // Adding the modulus before the remainder keeps a step across the wrap positive:
                // before = MODULO - 100 and pcr = 500 give 600.
                const int64_t step =
                    (pcr - before + static_cast<int64_t>(MODULO)) % static_cast<int64_t>(MODULO);
                wraps += pcr < before;
                // At 4 Mbit/s one packet takes 1504 x 27e6 / 4e6 = 10152 periods exactly. At 3.3
                // Mbit/s it takes 12305.45, hence the tolerance of one period.
                const double exact =
                    static_cast<double>(i - at) * 1504 * 27e6 / static_cast<double>(c.bitrate);
                EXPECT_NEAR(static_cast<double>(step), exact, 1.0) << pid << " @" << i;
                // 40 ms is 27000 x 40 = 1 080 000 periods.
                EXPECT_LE(step, 27000 * 40) << pid;
            }
            last_pcr[pid] = {i, pcr};
        }
        EXPECT_EQ(pcrs.size(), 4u);
        // At 30 ms PCRs, 2.5 s gives about 83 per PID, so 80 leaves room for the phase of the
        // first one.
        for (int pid : {0x101, 0x701, 0x301, 0xC0F})
            EXPECT_GE(pcrs[pid], 80u) << pid;
        EXPECT_EQ(wraps, c.origin ? 4u : 0u);
    }
}

// A new SDT version every 500 ms and nothing else changes: tshark sees versions 0 to 4 with the
// same services; a version past 31 starts again at 0.
TEST(PlantStream, SdtTakesNewVersionsWithoutChange) {
    TempDir dir;
    plant::Options o;
    // Bumps at 500, 1000, 1500 and 2000 ms within the 2.3 s run take the version from 0 to 4.
    o.sdt_reversion_ms = 500;
    plant::PlantStream stream(o);
    const std::string ts = writeTs(dir.path + "/plant.ts", generate(stream, 2.3));
    std::set<int> versions;
    std::set<std::string> service_lists;
    for (const auto& row : tsharkSections(ts, "-e dvb_sdt.version -e mpeg_descr.svc.svc_name")) {
        if (row[1] != "0x42")
            continue;
        // Base 0 lets stoi read tshark's value whether it is printed in hex or in decimal.
        versions.insert(std::stoi(row[3], nullptr, 0));
        service_lists.insert(row[4]);
    }
    EXPECT_EQ(versions, (std::set<int>{0, 1, 2, 3, 4}));
    // A single joined name list across every version shows that no version changed the services.
    EXPECT_EQ(service_lists, (std::set<std::string>{"Alpha One,3 Rivers TV,Channel Three,Delta"}));

    plant::Options late;
    // 31 is the largest value of the 5-bit version field, so one bump must wrap it to 0.
    late.sdt_version = 31;
    plant::PlantStream wrapping(late);
    const Bytes before = wrapping.sdtActualSection();
    wrapping.bumpSdtVersion();
    const Bytes after = wrapping.sdtActualSection();
    EXPECT_EQ(wrapping.sdtVersion(), 0);
    ASSERT_EQ(before.size(), after.size());
    // The version number sits in bits 1 to 5 of byte 5 of the section.
    EXPECT_EQ((after[5] >> 1) & 0x1F, 0);
    // Bytes 0 to 7 hold the section header, including the version, and the last four hold the CRC,
    // which follows the version; everything between must be byte for byte the same.
    EXPECT_TRUE(std::equal(before.begin() + 8, before.end() - 4, after.begin() + 8));
}

// plantsend to a loopback socket: which RTP sequence numbers arrive in which order, the headers
// and the counts it reports.
TEST(PlantSend, SpoilsExactlyTheDatagramsItIsTold) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    // A 4 MiB receive buffer holds every datagram that plantsend sends at 20 Mbit/s until the loop
    // below reads it.
    int size = 1 << 22;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address has port 0, so the kernel picks a free port, which getsockname reads
    // back.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);

    struct Case {
        std::string args;
        bool rtp;
        std::vector<int> order;  // datagram indices as they arrive
        std::string report;
    };
    // 140 packets at 7 per datagram make 20 datagrams. Case one drops 3 and 5, delivers 8 after 9
    // and sends 10 and 11 twice; its RTP sequence starts at 65530 and wraps to 0 at datagram 6.
    // Case two drops every fourth (3, 7, 11, 15, 19) and repeats every fifth (4, 9, 14), so 20 - 5
    // + 3 = 18 are sent.
    const Case cases[] = {
        {"--rtp --rtp-seq 65530 --lose 3,5 --reorder 8 --duplicate 10,11",
         true,
         {0, 1, 2, 4, 6, 7, 9, 8, 10, 10, 11, 11, 12, 13, 14, 15, 16, 17, 18, 19},
         "20 datagrams sent, 2 lost, 1 reordered, 2 duplicated"},
        {"--lose-every 4 --duplicate-every 5",
         false,
         {0, 1, 2, 4, 4, 5, 6, 8, 9, 9, 10, 12, 13, 14, 14, 16, 17, 18},
         "18 datagrams sent, 5 lost, 0 reordered, 3 duplicated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        ASSERT_EQ(testbed::run(std::string(PLANTSEND) + " --group 127.0.0.1 --port " + std::to_string(port) +
                                   " --bitrate 20000000 --packets 140 " + c.args,
                               &out),
                  0);
        EXPECT_NE(out.find(c.report), std::string::npos) << out;
        plant::Options o;
        o.bitrate = 20000000;
        plant::PlantStream reference(o);
        std::vector<Bytes> expected_packets;
        for (int i = 0; i < 140; ++i)
            expected_packets.push_back(reference.next());
        std::vector<int> order;
        uint8_t buf[2048];
        for (;;) {
            // The reading ends after 200 ms with nothing received.
            pollfd pfd{fd, POLLIN, 0};
            if (poll(&pfd, 1, 200) != 1)
                break;
            const ssize_t n = recv(fd, buf, sizeof(buf), 0);
            const size_t header = c.rtp ? 12 : 0;
            ASSERT_EQ(static_cast<size_t>(n), header + 7 * 188);
            int d;
            if (c.rtp) {
                // 0x80 is RTP version 2 with no padding, extension or CSRC; payload type 33 is
                // MPEG-2 TS.
                EXPECT_EQ(buf[0], 0x80);
                EXPECT_EQ(buf[1], 33);
                // The datagram index is the sequence number's distance from 65530 modulo 65536:
                // sequence 2 gives (2 - 65530 + 65536) % 65536 = 8.
                d = ((buf[2] << 8 | buf[3]) - 65530 + 65536) % 65536;
                const uint32_t ts = static_cast<uint32_t>(buf[4]) << 24 | buf[5] << 16 | buf[6] << 8 | buf[7];
                // 90 kHz of the first packet: 7 x 1504 bits at 20 Mbit/s is 47.376 periods.
                EXPECT_EQ(ts, static_cast<uint32_t>(d * 7 * 1504 * 27000000ull / 20000000 / 300));
            } else {
                // Bare datagrams say who they are by their packets.
                d = -1;
                // The index is found by comparing the datagram with each group of 7 reference
                // packets; the first full match wins. The test relies on plantsend's packets
                // equalling a PlantStream at the same bitrate.
                for (int k = 0; k < 20 && d < 0; ++k) {
                    bool same = true;
                    for (int j = 0; j < 7 && same; ++j)
                        same = memcmp(buf + j * 188, expected_packets[static_cast<size_t>(k * 7 + j)].data(),
                                      188) == 0;
                    if (same)
                        d = k;
                }
            }
            ASSERT_GE(d, 0);
            ASSERT_LT(d, 20);
            // Every packet must match the reference packet at position d x 7 + k.
            for (int k = 0; k < 7; ++k)
                EXPECT_EQ(memcmp(buf + header + k * 188,
                                 expected_packets[static_cast<size_t>(d * 7 + k)].data(), 188),
                          0);
            order.push_back(d);
        }
        EXPECT_EQ(order, c.order);
    }
    close(fd);
}

}  // namespace
