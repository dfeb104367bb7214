// Real transport streams made by ffmpeg, fed packet by packet through the input demultiplexer,
// carried by output multiplexers, and the output checked in the engine's PID action table, in
// the regenerated tables and, written to a file, by ffprobe.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "dvb/inputmux.h"
#include "dvb/outputmux.h"
#include "dvb/psisi/codecfactory.h"
#include "net/linux_pf_packet/ethlinuxif.h"
#include "orm/attributenames.h"
#include "psisi_test_support.h"
#include "ts_fixture.h"
#include "tspacketpool.h"

namespace {

using psisi_test::Bytes;
using psisi_test::LogCapture;
using ts_fixture::Packet;

// getPidAction returns this value for PIDs whose packets go to the demultiplexer's own parsers.
// Output routing is checked instead against single ring bits (bit 4 for output 260, 5 for 261, 6
// for 262).
constexpr uint32_t MUXER = 0x80000000u;

// This one shared instance holds the PID action table and PCR PIDs for all tests. Each test
// therefore gives its inputs a sid no other test uses, so their entries never mix.
EthLinuxIf& engine() {
    return EthLinuxIf::getInstance();
}

// Feeds packets to the demultiplexer as the Muxer's receive thread does; `keep` may leave PIDs out.
template <typename Keep>
void feed(InputMux& mux, const std::vector<Packet>& packets, Keep keep) {
    // One buffer and one TsPacket serve every call. Each input() sees the same pointer, with its
    // contents overwritten by the next packet.
    alignas(64) unsigned char buffer[TS_BUFFER_SIZE];
    TsPacket p;
    p.sid = mux.sid;
    p.data = buffer;
    for (const Packet& packet : packets) {
        // The PID is read from the fixture packet's header. A rejected PID never reaches the
        // demultiplexer, as if the stream did not carry it.
        if (!keep(ts_fixture::pidOf(packet.data()))) {
            continue;
        }
        memcpy(buffer, packet.data(), packet.size());
        mux.input(&p);
    }
}
void feed(InputMux& mux, const std::vector<Packet>& packets) {
    feed(mux, packets, [](int) { return true; });
}
// Sends a section on a PID, continuing the continuity counter of what the PID carried so far.
void feedSection(InputMux& mux, const Bytes& section, int pid) {
    // When the PID's parser has already seen a packet (last_cc ≥ 0), the section continues its
    // continuity counter. For example, last_cc 15 gives first_cc 0. A PID without a parser, or one
    // that has seen nothing, starts at 0.
    int first_cc = 0;
    auto it = mux.parsers.find(pid);
    if (it != mux.parsers.end() && it->second.parser->last_cc >= 0) {
        first_cc = (it->second.parser->last_cc + 1) % 16;
    }
    std::vector<Packet> packets;
    // packetise splits the section into TS packets with counters counting up from first_cc. Each
    // packet is copied into a fixed-size Packet so feed can take it.
    for (const Bytes& b : psisi_test::packetise(section, pid, first_cc)) {
        Packet p;
        std::copy(b.begin(), b.end(), p.begin());
        packets.push_back(p);
    }
    feed(mux, packets);
}

// Returns the PIDs that have a parser right now, as an ordered set, so comparisons do not depend
// on the map's order.
std::set<int> parserPids(InputMux& mux) {
    std::set<int> pids;
    for (const auto& entry : mux.parsers) {
        pids.insert(entry.first);
    }
    return pids;
}

template <typename Map>
std::set<int> keys(const Map& m) {
    std::set<int> k;
    for (const auto& e : m) {
        k.insert(e.first);
    }
    return k;
}

std::string text(const AttributeMap& attributes, const std::string& name) {
    auto it = attributes.find(name);
    return it == attributes.end() ? "<none>" : it->second.toString();
}

// SetUp sets up the CRC table the sections need. It stops the test early when either ffmpeg-made
// fixture stream came out empty.
class RemuxScenario : public ::testing::Test {
  protected:
    void SetUp() override {
        psisi_test::initCrc();
        ASSERT_FALSE(ts_fixture::twoPrograms().packets.empty()) << "ffmpeg could not make the test stream";
        ASSERT_FALSE(ts_fixture::otherInput().packets.empty()) << "ffmpeg could not make the test stream";
    }
    const std::vector<Packet>& two() { return ts_fixture::twoPrograms().packets; }
    const std::vector<Packet>& other() { return ts_fixture::otherInput().packets; }
};

TEST_F(RemuxScenario, InputTakesOverWhatFfprobeSeesInTheStream) {
    InputMux in(1);
    // Before any packet arrives, restart gives the input parsers only for the PAT (0x00) and SDT
    // (0x11) PIDs. PMT parsers are added from the PAT's program loop.
    in.restart();
    EXPECT_EQ(parserPids(in), (std::set<int>{0x00, 0x11}));
    feed(in, two());

    // The guard holds in.lock for the rest of the test while the members are read directly. Being
    // recursive, it lets the calls on in below lock it again from this thread.
    std::lock_guard<std::recursive_mutex> guard(in.lock);
    EXPECT_TRUE(in.alarm.empty());
    ASSERT_EQ(in.pats.size(), 1u);
    EXPECT_EQ(in.pats[0].transport_stream_id, 0x1234);
    EXPECT_EQ(in.pats[0].programs, (std::unordered_map<int, int>{{1, 0x1000}, {2, 0x1001}}));
    ASSERT_EQ(in.sdts.size(), 1u);
    EXPECT_EQ(parserPids(in), (std::set<int>{0x00, 0x11, 0x1000, 0x1001}));
    for (int pid : {0x00, 0x11, 0x1000, 0x1001}) {
        EXPECT_EQ(engine().getPidAction(1, pid), MUXER) << pid;
    }
    // Elementary stream PIDs get no action until an output claims their program.
    for (int pid : {0x100, 0x101, 0x103}) {
        EXPECT_EQ(engine().getPidAction(1, pid), 0u) << pid;
    }

    // ffprobe reads the same file that was fed in, so every program and stream fact it reports
    // must match what the demultiplexer built.
    const ts_fixture::Probe probe = ts_fixture::ffprobe(ts_fixture::twoPrograms().path);
    ASSERT_EQ(probe.programs.size(), 2u);
    ASSERT_EQ(in.programs.size(), 2u);
    for (const auto& [number, fields] : probe.programs) {
        SCOPED_TRACE(number);
        ASSERT_EQ(in.programs.count(number), 1u);
        const ProgramInformation& r = in.programs.at(number);
        EXPECT_EQ(r.sid, 1u);
        EXPECT_EQ(r.program_number, number);
        EXPECT_EQ(r.pmt_pid, std::stoi(fields.at("pmt_pid")));
        EXPECT_EQ(r.pcr_pid, std::stoi(fields.at("pcr_pid")));
        EXPECT_EQ(r.pmt_version, 0);
        EXPECT_EQ(r.service_version, 0);
        EXPECT_EQ(text(r.service_attributes, SERVICE_NAME), fields.at("tag:service_name"));
        EXPECT_EQ(text(r.service_attributes, PROVIDER_NAME), fields.at("tag:service_provider"));
        EXPECT_TRUE(in.isProgramConsistent(number));
    }
    size_t streams = 0;
    for (const auto& [pid, fields] : probe.streams) {
        SCOPED_TRACE(pid);
        const ProgramInformation& r = in.programs.at(probe.stream_program.at(pid));
        ASSERT_EQ(r.streams.count(pid), 1u);
        // ffprobe prints codec_tag in hex, such as "0x0002", so it is parsed in base 16 to compare
        // with stream_type.
        EXPECT_EQ(r.streams.at(pid).stream_type, std::stoi(fields.at("codec_tag"), nullptr, 16));
        EXPECT_EQ(r.streams.at(pid).es_class, fields.at("codec_type") == "video" ? ES_VIDEO : ES_AUDIO);
        EXPECT_EQ(in.getProgramNumberForPid(pid), probe.stream_program.at(pid));
        ++streams;
    }
    EXPECT_EQ(streams, 5u);

    // A name resolves either through the SDT service name or, when it consists of digits only, as
    // a program number that must exist. So "02" gives 2, while "7" and "2 " give -1.
    EXPECT_EQ(in.getProgramNumberForName("Beta Two"), 2);
    EXPECT_EQ(in.getProgramNumberForName("Alpha One"), 1);
    EXPECT_EQ(in.getProgramNumberForName("2"), 2);
    EXPECT_EQ(in.getProgramNumberForName("7"), -1);
    // Only a name of digits alone stands for a program number, never a name's leading digits.
    EXPECT_EQ(in.getProgramNumberForName("2 Rivers TV"), -1);
    EXPECT_EQ(in.getProgramNumberForName("02"), 2);
    EXPECT_EQ(in.getProgramNumberForName("2 "), -1);
    EXPECT_EQ(in.getProgramNumberForName("Gamma"), -1);

    // The description joins the stream type name with the language when the PMT has one. A PID in
    // no program gives an empty string.
    EXPECT_EQ(in.getElementaryStreamTypeDescription(0x100), "MPEG-2 Video");
    EXPECT_EQ(in.getElementaryStreamTypeDescription(0x101), "MPEG-1 Audio, eng");
    EXPECT_EQ(in.getElementaryStreamTypeDescription(0x102), "MPEG-1 Audio, deu");
    EXPECT_EQ(in.getElementaryStreamTypeDescription(0x1FFF), "");

    // stop drops all parsers, programs and PATs, and every PID this input had claimed goes back to
    // action 0.
    in.stop();
    EXPECT_TRUE(in.parsers.empty());
    EXPECT_TRUE(in.programs.empty());
    EXPECT_TRUE(in.pats.empty());
    for (int pid : {0x00, 0x11, 0x1000, 0x1001}) {
        EXPECT_EQ(engine().getPidAction(1, pid), 0u) << pid;
    }
}

TEST_F(RemuxScenario, PatAlarmAfterTwoSecondsOfSilenceAndItsClearing) {
    // The clock starts one hour past steady_clock's epoch and moves only when the test adds to
    // now. Both inputs see the same time through setClock.
    auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    auto clock = [&now] { return now; };
    // silent never receives a packet, so it shows that the PAT alarm also fires when no PAT was
    // ever seen.
    InputMux fed(2);
    InputMux silent(3);
    fed.setClock(clock);
    silent.setClock(clock);
    fed.restart();
    silent.restart();
    feed(fed, two());
    ASSERT_EQ(fed.pats.size(), 1u);

    LogCapture log(google::GLOG_ERROR);
    // input(nullptr) is a heartbeat without a packet. At exactly 2000 ms since the PAT the alarm
    // stays off, so the limit must be exceeded, not just reached.
    now += std::chrono::milliseconds(2000);
    fed.input(nullptr);
    EXPECT_TRUE(fed.alarm.empty());
    now += std::chrono::milliseconds(500);
    fed.input(nullptr);
    silent.input(nullptr);
    fed.input(nullptr);
    silent.input(nullptr);
    // fed gets three heartbeats in all, and the two after the 2500 ms mark yield only one log line
    // per input. So an outage is logged once, not on every heartbeat.
    EXPECT_EQ(fed.heartbeats, 3u);
    EXPECT_EQ(fed.alarm, "PAT repetition interval exceeded 2s");
    EXPECT_EQ(silent.alarm, "PAT repetition interval exceeded 2s");
    EXPECT_EQ(log.count("IM 2 no PAT for 2500"), 1);
    EXPECT_EQ(log.count("IM 3 no PAT for 2500"), 1);
    // On loss the stored PAT version is replaced by pat_lost_version, so a returning PAT with its
    // old version 0 differs from it.
    EXPECT_EQ(fed.pats[0].version, fed.pat_lost_version);

    // The PAT comes back with the same version: it counts as new and clears the alarm.
    LogCapture info;
    // The test relies on the first 100 fixture packets including a complete PAT.
    feed(fed, std::vector<Packet>(two().begin(), two().begin() + 100));
    EXPECT_TRUE(fed.alarm.empty());
    EXPECT_EQ(info.count("IM 2 PAT section 0/0, version 42 -> 0"), 1);
    EXPECT_EQ(fed.pats[0].version, 0);
    // Programs and their parsers were kept through the outage.
    EXPECT_EQ(parserPids(fed), (std::set<int>{0x00, 0x11, 0x1000, 0x1001}));
    EXPECT_EQ(fed.programs.at(1).pmt_version, 0);

    // restart clears the alarm even though no PAT has arrived.
    silent.restart();
    EXPECT_TRUE(silent.alarm.empty());
}

// PAT version 1 of the stream: program 1 moves its PMT to 0x1010, program 2 stays.
Bytes patMovingProgramOne(int version) {
    // Each program entry is a 2-byte number and then a 13-bit PID under three reserved bits.
    // 0xF010 gives program 1 PID 0x1010, and 0xF001 gives program 2 PID 0x1001.
    return psisi_test::longSection(0x00, 0x1234, version, {0x00, 0x01, 0xF0, 0x10, 0x00, 0x02, 0xF0, 0x01});
}

TEST_F(RemuxScenario, PmtPidChangeMovesTheParserAndTakesTheNextPmtAsNew) {
    InputMux in(4);
    in.restart();
    feed(in, two());
    OutputMux out(257);
    // addProgram returns the output's own index for the input program, here 1.
    // setOutputMuxForProgram then hands it the input's record with the three streams of program 1.
    ASSERT_EQ(out.addProgram({4, 1}), 1);
    in.setOutputMuxForProgram(1, &out);
    ASSERT_EQ(out.programs.at(1).streams.size(), 3u);

    LogCapture log;
    // The log states PIDs in decimal: 4096 is 0x1000 and 4112 is 0x1010.
    feedSection(in, patMovingProgramOne(1), 0x00);
    EXPECT_EQ(log.count("IM 4 program 1 PMT PID changed from 4096 to 4112"), 1);
    EXPECT_EQ(parserPids(in), (std::set<int>{0x00, 0x11, 0x1001, 0x1010}));
    EXPECT_EQ(engine().getPidAction(4, 0x1000), 0u);
    EXPECT_EQ(engine().getPidAction(4, 0x1010), MUXER);
    // The moved program's PMT version is reset to -1, so the program counts as inconsistent until
    // a PMT arrives on the new PID. Program 2 keeps its version.
    EXPECT_EQ(in.programs.at(1).pmt_version, -1);
    EXPECT_FALSE(in.isProgramConsistent(1));
    EXPECT_EQ(in.programs.at(2).pmt_version, 0);

    // The next PMT is taken over although it has the version of the one before.
    const Bytes pmt =
        psisi_test::longSection(0x02, 1, 0, {0xE1, 0x00, 0xF0, 0x00, 0x02, 0xE1, 0x00, 0xF0, 0x00});
    // The PMT names PCR PID 0x100 (0xE100 under the reserved bits), no program descriptors, and
    // one stream of type 0x02 on 0x100. The output's copy of the program follows the input.
    feedSection(in, pmt, 0x1010);
    EXPECT_EQ(log.count("IM 4 PMT section 0/0, version -1 -> 0 for program 1"), 1);
    EXPECT_EQ(in.programs.at(1).pmt_version, 0);
    EXPECT_EQ(keys(in.programs.at(1).streams), (std::set<int>{0x100}));
    EXPECT_EQ(keys(out.programs.at(1).streams), (std::set<int>{0x100}));
    // A PMT still arriving on the old PID is not parsed any more.
    feed(in, two(), [](int pid) { return pid == 0x1000; });
    EXPECT_EQ(keys(in.programs.at(1).streams), (std::set<int>{0x100}));
}

TEST_F(RemuxScenario, ProgramLeavingThePat) {
    InputMux in(5);
    in.restart();
    feed(in, two());
    OutputMux a(258);
    OutputMux b(259);
    // Outputs a and b both register for program 1, and only a registers for program 2. This covers
    // one program that feeds two outputs.
    a.addProgram({5, 1});
    b.addProgram({5, 1});
    a.addProgram({5, 2});
    in.setOutputMuxForProgram(1, &a);
    in.setOutputMuxForProgram(1, &b);
    in.setOutputMuxForProgram(2, &a);

    LogCapture log;
    // The new PAT lists only program 2 at PMT PID 0x1001.
    feedSection(in, psisi_test::longSection(0x00, 0x1234, 1, {0x00, 0x02, 0xF0, 0x01}), 0x00);
    EXPECT_EQ(log.count("IM 5 program 1 PMT PID 4096 not found in new PAT"), 1);
    EXPECT_EQ(parserPids(in), (std::set<int>{0x00, 0x11, 0x1001}));
    EXPECT_EQ(engine().getPidAction(5, 0x1000), 0u);
    EXPECT_EQ(in.programs.count(1), 0u);
    // The program record is gone, but the outputs registered for program 1 stay in in.outputs.
    EXPECT_EQ(in.outputs.count(1), 1u);
    EXPECT_EQ(in.outputs.count(2), 1u);
    EXPECT_EQ(in.programs.at(2).pmt_version, 0);
    EXPECT_EQ(engine().getPidAction(5, 0x1001), MUXER);
    // Name lookup goes through the current programs, so the removed program's name no longer
    // resolves.
    EXPECT_EQ(in.getProgramNumberForName("Alpha One"), -1);
    EXPECT_EQ(in.getProgramNumberForName("Beta Two"), 2);
}

// An output may register for a program before its input has seen the PAT: the record handed
// over then must still name the candidate, and the facts follow as the tables arrive.
TEST_F(RemuxScenario, RegistrationBeforeThePat) {
    InputMux in(15);
    in.restart();
    OutputMux out(266);
    out.init();
    // The output registers for input 15 before that input has seen a PAT.
    ASSERT_EQ(out.addProgram({15, 2}), 2);
    LogCapture log(google::GLOG_WARNING);
    in.setOutputMuxForProgram(2, &out);
    EXPECT_EQ(log.count("non-registered input"), 0);
    // Before any SDT has arrived, the record handed over already carries a placeholder service
    // name.
    EXPECT_EQ(text(out.programs.at(2).service_attributes, SERVICE_NAME), "Program 11");
    feed(in, two());
    EXPECT_EQ(log.count("non-registered input"), 0);
    const ProgramInformation& r = out.programs.at(2);
    EXPECT_EQ(r.pmt_pid, 0x1001);
    EXPECT_EQ(r.pmt_version, 0);
    EXPECT_EQ(keys(r.streams), (std::set<int>{0x103, 0x104}));
    EXPECT_EQ(text(r.service_attributes, SERVICE_NAME), "Beta Two");
    // Once the tables have arrived, activation succeeds and returns the output's index for the
    // program.
    EXPECT_EQ(out.activateProgram({15, 2}, false), 2);
}

// A PAT naming the PAT or SDT PID as a PMT or network PID must not make the demultiplexer
// destroy the parser that is delivering that very PAT.
TEST_F(RemuxScenario, PatNamingItsOwnPidIsHarmless) {
    InputMux in(12);
    in.restart();
    feed(in, two());
    // The program loop gives program 0 PID 0x00, program 1 PID 0x00 and program 2 PID 0x11. Each
    // of these collides with the PAT or the SDT PID.
    feedSection(
        in,
        psisi_test::longSection(0x00, 0x1234, 3,
                                {0x00, 0x00, 0xE0, 0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x02, 0xE0, 0x11}),
        0x00);
    EXPECT_EQ(in.pats[0].version, 3);
    // Program 0 is absent from the map, while programs 1 and 2 keep the colliding PIDs.
    EXPECT_EQ(in.pats[0].programs, (std::unordered_map<int, int>{{1, 0x00}, {2, 0x11}}));
    // No PMT parser is created on 0x00 or 0x11, and the parsers for 0x1000 and 0x1001 are gone.
    // The PID action for 0x00 still sends the PAT to the demultiplexer.
    EXPECT_EQ(parserPids(in), (std::set<int>{0x00, 0x11}));
    EXPECT_EQ(engine().getPidAction(12, 0x00), MUXER);
    // The PAT parser is still alive and takes the next version.
    feedSection(in, patMovingProgramOne(4), 0x00);
    EXPECT_EQ(in.pats[0].version, 4);
    EXPECT_EQ(parserPids(in), (std::set<int>{0x00, 0x11, 0x1001, 0x1010}));
    // An output does not put such a program on air: its PMT would collide with the PAT.
    OutputMux out(263);
    out.init();
    out.addProgram({12, 7});
    ProgramInformation info;
    info.sid = 12;
    info.program_number = 7;
    info.pmt_pid = 0x11;
    out.updateProgramInformation(info);
    // Activation refuses a program whose PMT PID equals the SDT PID: it returns -1 and leaves no
    // active program.
    EXPECT_EQ(out.activateProgram({12, 7}, false), -1);
    EXPECT_EQ(out.active, -1);
    // The SDT generator's version stays at the 1 it got from init, so the refused program never
    // reached the tables.
    EXPECT_EQ(out.generatorVersion(0x11), 1);
}

// The first section the output's generators emit per PID during one second from `from_us`.
std::map<int, Bytes> emittedSections(OutputMux& out, uint64_t from_us) {
    // The pool of 16 packets is refilled after every poll, because each packet is freed as soon as
    // it is read.
    TsPacketPool pool;
    pool.init(16);
    auto allocate = fastdelegate::MakeDelegate<&TsPacketPool::alloc>(&pool);
    std::map<int, Bytes> sections;
    // The output is polled 100 times, every 10 ms, across one second, enough for each table's
    // repetition interval to come due.
    for (uint64_t t = from_us; t < from_us + 1000000; t += 10000) {
        std::deque<TsPacket*> queue;
        out.output(t, &queue, allocate);
        for (TsPacket* p : queue) {
            const int pid = static_cast<int>(p->pid());
            // Only packets with payload_unit_start_indicator (0x40 in byte 1) open a section. The
            // payload starts after the 4-byte header, the pointer byte at data[4] and that many
            // bytes more. An adaptation field is assumed absent.
            if ((p->data[1] & 0x40) != 0 && sections.count(pid) == 0) {
                sections[pid].assign(p->data + 5 + p->data[4], p->data + TS_PACKET_SIZE);
            }
            pool.free(p);
        }
    }
    // Each section is cut to 3 + section_length. For example, section_length 0x020 keeps 35 bytes
    // and drops the stuffing. This only works for sections that fit in one packet.
    for (auto& [pid, s] : sections) {
        s.resize(3 + (((s[1] & 0x0F) << 8) | s[2]));
    }
    return sections;
}

// The output's tables as a decoder reads them.
std::map<int, std::unique_ptr<Section>> emittedTables(OutputMux& out, uint64_t from_us) {
    std::map<int, std::unique_ptr<Section>> tables;
    for (auto& [pid, s] : emittedSections(out, from_us)) {
        SectionData sd = psisi_test::sectionData(s);
        EXPECT_TRUE(sd.checkCrc32()) << pid;
        // The codec is chosen by table_id, the section's first byte. An unknown table_id makes
        // at() throw.
        tables[pid] = CodecFactory::getInstance().codecs.at(s[0])->decodeSection(&sd);
    }
    return tables;
}

// The ES loop of a PMT section: everything between program_info and the CRC.
Bytes esLoop(const Bytes& pmt) {
    // program_info_length sits in the low 12 bits of bytes 10–11. With a length of 0 the loop
    // starts at byte 12, and it always ends before the 4-byte CRC.
    const size_t from = 12 + (((pmt[10] & 0x0F) << 8) | pmt[11]);
    return Bytes(pmt.begin() + static_cast<long>(from), pmt.end() - 4);
}

// Receivers take the first audio stream of a PMT as the default language: the output PMT lists
// the streams in the order of the source's PMT, which here is not the order of their PIDs.
TEST_F(RemuxScenario, OutputPmtListsTheStreamsInTheSourceOrder) {
    InputMux in(16);
    in.restart();
    feedSection(in, psisi_test::patSection(0, {{1, 0x1000}}, 0x1234), 0x00);
    // The source lists its streams as 0x102, 0x100, 0x101, so sorting by PID would change the
    // order.
    const Bytes source = psisi_test::pmtSection(1, 0, 0x100, {{0x04, 0x102}, {0x02, 0x100}, {0x04, 0x101}});
    feedSection(in, source, 0x1000);
    ASSERT_TRUE(in.isProgramConsistent(1));
    OutputMux out(267);
    out.init();
    const StreamProgram sp{16, 1};
    out.addProgram(sp);
    in.setOutputMuxForProgram(1, &out);
    ASSERT_EQ(out.activateProgram(sp, false), 1);
    // Both ES loops must match byte for byte, including stream order, types and descriptors.
    EXPECT_EQ(esLoop(emittedSections(out, 1000000).at(0x1000)), esLoop(source));

    // With one audio stream selected the rest keep their order.
    RemuxProperties p;
    // Choosing audio PID 0x101 drops the other audio stream 0x102 but leaves the remaining streams
    // in the source's order.
    p.attributes[AUDIO_STREAM_PID] = 0x101;
    out.updateProgramAttributes(sp, p);
    const Bytes selected = psisi_test::pmtSection(1, 0, 0x100, {{0x02, 0x100}, {0x04, 0x101}});
    EXPECT_EQ(esLoop(emittedSections(out, 3000000).at(0x1000)), esLoop(selected));
}

TEST_F(RemuxScenario, ActivationAndSwitchingBetweenTwoInputs) {
    InputMux in1(6);
    InputMux in2(7);
    in1.restart();
    in2.restart();
    feed(in1, two());
    feed(in2, other());

    OutputMux out(260);
    // init returns 0 and starts the PAT and SDT generators at version 1, before any program is on
    // air.
    ASSERT_EQ(out.init(), 0);
    EXPECT_EQ(out.generatorVersion(0x00), 1);
    EXPECT_EQ(out.generatorVersion(0x11), 1);
    const StreamProgram a{6, 1};
    const StreamProgram b{7, 1};
    ASSERT_EQ(out.addProgram(a), 1);
    ASSERT_EQ(out.addProgram(b), 2);
    in1.setOutputMuxForProgram(1, &out);
    in2.setOutputMuxForProgram(1, &out);
    // Output 260 is expected to route its elementary streams through bit 4 of the PID action.
    const uint32_t ring = 1u << 4;

    LogCapture log;
    ASSERT_EQ(out.activateProgram(a, false), 1);
    EXPECT_EQ(log.count("OM 260 activate  (6:1) -> 1"), 1);
    for (int pid : {0x100, 0x101, 0x102}) {
        EXPECT_EQ(engine().getPidAction(6, pid), ring) << pid;
    }
    EXPECT_EQ(engine().getPidAction(6, 0x103), 0u);
    EXPECT_EQ(engine().getPidAction(6, 0x1000), MUXER);  // the input PMT is regenerated, not routed
    EXPECT_EQ(engine().getPcrPid(260), 0x100);
    // The output program number is the output's index for the program (1), not the input's program
    // number.
    EXPECT_EQ(out.pat.programs, (std::unordered_map<int, int>{{1, 0x1000}}));
    ASSERT_EQ(keys(out.sdt.services), (std::set<int>{1}));
    EXPECT_EQ(text(out.sdt.services.at(1).attributes, SERVICE_NAME), "Alpha One");
    EXPECT_EQ(text(out.sdt.services.at(1).attributes, PROVIDER_NAME), "Tavrel");
    EXPECT_EQ(text(out.sdt.services.at(1).attributes, SERVICE_TYPE), "1");
    // Putting a program on air increases the PAT and SDT versions by one each. It also creates a
    // PMT generator at the input's PMT PID with version 1.
    EXPECT_EQ(out.generatorVersion(0x00), 2);
    EXPECT_EQ(out.generatorVersion(0x11), 2);
    EXPECT_EQ(out.generatorVersion(0x1000), 1);
    EXPECT_EQ(out.programs.at(1).out_version, 0);
    EXPECT_EQ(out.programs.at(1).out_program_number, 1);

    // Activating the program that is already on air is logged and changes no version.
    EXPECT_EQ(out.activateProgram(a, false), 1);
    EXPECT_EQ(log.count("OM 260 (6:1) -> 1 already active"), 1);
    EXPECT_EQ(out.generatorVersion(0x00), 2);

    // The switch drops the old program's routes and PMT generator, and routes input 7 instead. The
    // new PMT PID is 0x1100, the output program number is 2, and the PAT and SDT versions rise to
    // 3.
    ASSERT_EQ(out.activateProgram(b, false), 2);
    EXPECT_EQ(log.count("OM 260 switch to (7:1) -> 2"), 1);
    EXPECT_EQ(log.count("delete PMT generator at PID 4096"), 1);
    for (int pid : {0x100, 0x101, 0x102}) {
        EXPECT_EQ(engine().getPidAction(6, pid), 0u) << pid;
    }
    for (int pid : {0x200, 0x201}) {
        EXPECT_EQ(engine().getPidAction(7, pid), ring) << pid;
    }
    EXPECT_EQ(engine().getPcrPid(260), 0x200);
    // generatorVersion returns -1 for a PID with no generator.
    EXPECT_EQ(out.generatorVersion(0x1000), -1);
    EXPECT_EQ(out.generatorVersion(0x1100), 1);
    EXPECT_EQ(out.pat.programs, (std::unordered_map<int, int>{{2, 0x1100}}));
    ASSERT_EQ(keys(out.sdt.services), (std::set<int>{2}));
    EXPECT_EQ(text(out.sdt.services.at(2).attributes, SERVICE_NAME), "Gamma");
    EXPECT_EQ(text(out.sdt.services.at(2).attributes, PROVIDER_NAME), "Tavrel");
    EXPECT_EQ(out.generatorVersion(0x00), 3);
    EXPECT_EQ(out.generatorVersion(0x11), 3);
    EXPECT_EQ(out.programs.at(1).out_version, -1);
    EXPECT_EQ(out.active, 2);
    // What goes out on the wire after the switch.
    auto tables = emittedTables(out, 3000000);
    ASSERT_EQ(keys(tables), (std::set<int>{0x00, 0x11, 0x1100}));
    const PAT& pat = static_cast<const PAT&>(*tables.at(0x00));
    EXPECT_EQ(pat.payload.programs, (std::unordered_map<int, int>{{2, 0x1100}}));
    EXPECT_EQ(pat.version_number, 3);
    const SDT& sdt = static_cast<const SDT&>(*tables.at(0x11));
    ASSERT_EQ(keys(sdt.payload.services), (std::set<int>{2}));
    EXPECT_EQ(text(sdt.payload.services.at(2).attributes, SERVICE_NAME), "Gamma");
    const PMT& pmt = static_cast<const PMT&>(*tables.at(0x1100));
    EXPECT_EQ(pmt.program_number, 2);
    EXPECT_EQ(pmt.pcr_pid, 0x200);
    EXPECT_EQ(pmt.version_number, 1);
    EXPECT_EQ(keys(pmt.streams), (std::set<int>{0x200, 0x201}));

    // Deactivating the program removes its routes and PMT generator and empties the PAT and SDT.
    // The PAT version then rises to 4.
    ASSERT_EQ(out.deactivateProgram(b), 2);
    for (int pid : {0x200, 0x201}) {
        EXPECT_EQ(engine().getPidAction(7, pid), 0u) << pid;
    }
    EXPECT_TRUE(out.pat.programs.empty());
    EXPECT_TRUE(out.sdt.services.empty());
    EXPECT_EQ(out.generatorVersion(0x1100), -1);
    EXPECT_EQ(out.generatorVersion(0x00), 4);
    EXPECT_EQ(out.active, -1);

    // deleteProgram frees index 1 for input a, while b keeps index 2.
    ASSERT_EQ(out.deleteProgram(a), 1);
    EXPECT_EQ(out.getProgramForInput(a), -1);
    EXPECT_EQ(out.programs.count(1), 0u);
    EXPECT_EQ(out.getProgramForInput(b), 2);
}

TEST_F(RemuxScenario, AudioSelectionDropsTheOtherAudioPid) {
    InputMux in(8);
    in.restart();
    feed(in, two());
    OutputMux out(261);
    out.init();
    const StreamProgram a{8, 1};
    out.addProgram(a);
    in.setOutputMuxForProgram(1, &out);
    ASSERT_EQ(out.activateProgram(a, false), 1);
    // Output 261 is expected to route its elementary streams through bit 5 of the PID action.
    const uint32_t ring = 1u << 5;
    EXPECT_EQ(engine().getPidAction(8, 0x101), ring);

    LogCapture log;
    RemuxProperties p;
    p.active = 1;
    // With audio PID 0x102 chosen, 0x101 (257 in the log) is dropped, and the log states the
    // chosen PID as 258.
    p.attributes[AUDIO_STREAM_PID] = 0x102;
    EXPECT_EQ(out.updateProgramAttributes(a, p), 1);
    EXPECT_EQ(log.count(" drop pid 257"), 1);
    EXPECT_EQ(log.count("OM 261 es type 2 PID set to 258"), 1);
    EXPECT_EQ(keys(out.programs.at(1).out_streams), (std::set<int>{0x100, 0x102}));
    EXPECT_EQ(engine().getPidAction(8, 0x101), 0u);
    EXPECT_EQ(engine().getPidAction(8, 0x102), ring);
    EXPECT_EQ(engine().getPidAction(8, 0x100), ring);
    // The PMT changed on the same PID: its version moves on, so receivers take the change.
    EXPECT_EQ(out.generatorVersion(0x1000), 2);
    auto tables = emittedTables(out, 5000000);
    ASSERT_EQ(tables.count(0x1000), 1u);
    const PMT& pmt = static_cast<const PMT&>(*tables.at(0x1000));
    EXPECT_EQ(pmt.version_number, 2);
    EXPECT_EQ(keys(pmt.streams), (std::set<int>{0x100, 0x102}));
    EXPECT_EQ(pmt.pcr_pid, 0x100);

    // The same settings again change nothing.
    out.updateProgramAttributes(a, p);
    // Settings that change nothing leave the PMT version at 2.
    EXPECT_EQ(out.generatorVersion(0x1000), 2);

    // -1 returns to the default, which puts every audio stream of the input PMT back and bumps the
    // PMT version to 3.
    p.attributes[AUDIO_STREAM_PID] = -1;
    out.updateProgramAttributes(a, p);
    EXPECT_EQ(log.count("OM 261 es type 2 PID set to default"), 1);
    EXPECT_EQ(keys(out.programs.at(1).out_streams), (std::set<int>{0x100, 0x101, 0x102}));
    EXPECT_EQ(engine().getPidAction(8, 0x101), ring);
    EXPECT_EQ(out.generatorVersion(0x1000), 3);

    // A new input PMT version of the program on air reaches the output PMT.
    feedSection(
        in,
        psisi_test::longSection(
            0x02, 1, 5, {0xE1, 0x01, 0xF0, 0x00, 0x02, 0xE1, 0x00, 0xF0, 0x00, 0x03, 0xE1, 0x01, 0xF0, 0x00}),
        0x1000);
    // The new input PMT, version 5, has PCR PID 0x101 and the streams 0x100 (type 0x02) and 0x101
    // (type 0x03). The output drops 0x102, moves the PCR PID and bumps the PMT version to 4.
    EXPECT_EQ(keys(out.programs.at(1).out_streams), (std::set<int>{0x100, 0x101}));
    EXPECT_EQ(engine().getPidAction(8, 0x102), 0u);
    EXPECT_EQ(engine().getPcrPid(261), 0x101);
    EXPECT_EQ(out.generatorVersion(0x1000), 4);
}

TEST_F(RemuxScenario, ProgramWithoutServiceGetsTheDefaults) {
    InputMux in(9);
    in.restart();
    // Leaving out PID 0x11 keeps the SDT from reaching the input, so the program's service_version
    // stays -1.
    feed(in, two(), [](int pid) { return pid != 0x11; });
    ASSERT_EQ(in.programs.at(1).service_version, -1);
    OutputMux out(260);
    out.init();
    out.addProgram({9, 1});
    in.setOutputMuxForProgram(1, &out);
    // Even without a service record, activation fills the output SDT with a default service type,
    // a placeholder name and a provider.
    ASSERT_EQ(out.activateProgram({9, 1}, false), 1);
    const AttributeMap& service = out.sdt.services.at(1).attributes;
    EXPECT_EQ(text(service, SERVICE_TYPE), "22");
    EXPECT_EQ(text(service, SERVICE_NAME), "Program 5");
    EXPECT_EQ(text(service, PROVIDER_NAME), "Tavrel");
    auto tables = emittedTables(out, 1000000);
    ASSERT_EQ(tables.count(0x11), 1u);
    const SDT& sdt = static_cast<const SDT&>(*tables.at(0x11));
    ASSERT_EQ(sdt.payload.services.count(1), 1u);
    EXPECT_EQ(text(sdt.payload.services.at(1).attributes, SERVICE_NAME), "Program 5");
    EXPECT_EQ(text(sdt.payload.services.at(1).attributes, PROVIDER_NAME), "Tavrel");
}

// The generators' output of an active output, together with the elementary-stream packets the
// PID action table routes to it, written to a TS file: ffprobe must find one program with the
// output program number, the input's PIDs and the service name.
TEST_F(RemuxScenario, GeneratedOutputIsOneProgramForFfprobe) {
    InputMux in1(10);
    InputMux in2(11);
    in1.restart();
    in2.restart();
    feed(in1, two());
    feed(in2, other());
    OutputMux out(262);
    out.init();
    const StreamProgram gamma{11, 1};
    const StreamProgram alpha{10, 1};
    ASSERT_EQ(out.addProgram(gamma), 1);
    ASSERT_EQ(out.addProgram(alpha), 2);
    in2.setOutputMuxForProgram(1, &out);
    in1.setOutputMuxForProgram(1, &out);
    ASSERT_EQ(out.activateProgram(alpha, false), 2);

    // The loop interleaves generated tables with the input packets the engine would route to this
    // output, the way the wire would carry them.
    TsPacketPool pool;
    pool.init(16);
    auto allocate = fastdelegate::MakeDelegate<&TsPacketPool::alloc>(&pool);
    // Output 262 is expected to route its elementary streams through bit 6 of the PID action.
    const uint32_t ring = 1u << 6;
    const std::vector<Packet>& input = two();
    std::vector<Packet> wire;
    // For each generated PID this keeps when each packet was sent and its continuity counter, the
    // low four bits of byte 3.
    std::map<int, std::vector<std::pair<uint64_t, int>>> psi;  // PID -> (time, CC)
    const uint64_t start = 7000000;
    for (size_t i = 0; i < input.size(); ++i) {
        // The input lasts 2 s; its packets are spread evenly over that time.
        const uint64_t t = start + i * 2000000 / input.size();
        // Every input packet also counts as one output poll at time t, so the output is polled
        // about every 2 s / N.
        std::deque<TsPacket*> queue;
        out.output(t, &queue, allocate);
        for (TsPacket* p : queue) {
            Packet copy;
            memcpy(copy.data(), p->data, copy.size());
            wire.push_back(copy);
            psi[static_cast<int>(p->pid())].push_back({t, p->data[3] & 0x0F});
            pool.free(p);
        }
        // Only packets whose action carries this output's ring bit go out. The input's PAT, SDT
        // and PMT have only MUXER and are left out, so the file holds the generated tables alone.
        if ((engine().getPidAction(10, ts_fixture::pidOf(input[i].data())) & ring) != 0) {
            wire.push_back(input[i]);
        }
    }
    const std::string path = ts_fixture::tempDir().path() + "/output_262.ts";
    ts_fixture::writeFile(path, wire);

    const ts_fixture::Probe probe = ts_fixture::ffprobe(path);
    ASSERT_EQ(probe.programs.size(), 1u);
    // ffprobe sees the output program number 2, the output's index for the alpha program, not the
    // input's program number 1.
    ASSERT_EQ(probe.programs.count(2), 1u);
    const auto& program = probe.programs.at(2);
    EXPECT_EQ(program.at("pmt_pid"), "4096");
    EXPECT_EQ(program.at("pcr_pid"), "256");
    EXPECT_EQ(program.at("tag:service_name"), "Alpha One");
    EXPECT_EQ(program.at("tag:service_provider"), "Tavrel");
    EXPECT_EQ(keys(probe.streams), (std::set<int>{0x100, 0x101, 0x102}));
    EXPECT_EQ(probe.streams.at(0x100).at("codec_tag"), "0x0002");
    EXPECT_EQ(probe.streams.at(0x101).at("codec_tag"), "0x0003");
    EXPECT_EQ(probe.streams.at(0x102).at("codec_tag"), "0x0003");

    // Each table is one packet: repeated once per interval of its kind (polled once per input
    // packet), continuity counters without a gap.
    EXPECT_EQ(keys(psi), (std::set<int>{0x00, 0x11, 0x1000}));
    const std::map<int, uint64_t> interval = {{0x00, psisi_test::intervalUs(0x00)},
                                              {0x11, psisi_test::intervalUs(0x42)},
                                              {0x1000, psisi_test::intervalUs(0x02)}};
    // This bounds the step between two polls from above. The + 1 covers the rounding down when 2 s
    // is divided by the packet count.
    const uint64_t poll = 2000000 / input.size() + 1;
    for (const auto& [pid, sent] : psi) {
        SCOPED_TRACE(pid);
        const uint64_t i = interval.at(pid);
        // A table due every i µs is sent on the first poll at or after its due time. Over 2 s that
        // gives between 2 000 000 / (i + poll) and ceil(2 000 000 / i) sends. For example, i = 100
        // 000 and poll = 1 000 give between 19 and 20.
        ASSERT_GE(sent.size(), 2000000 / (i + poll));
        ASSERT_LE(sent.size(), (2000000 + i - 1) / i);
        for (size_t k = 1; k < sent.size(); ++k) {
            const uint64_t gap = sent[k].first - sent[k - 1].first;
            EXPECT_GE(gap, i);
            EXPECT_LT(gap, i + poll);
            EXPECT_EQ(sent[k].second, (sent[k - 1].second + 1) % 16);
        }
    }
}

}  // namespace
