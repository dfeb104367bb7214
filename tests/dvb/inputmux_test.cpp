#include "dvb/inputmux.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

#include "net/linux_pf_packet/ethlinuxif.h"
#include "orm/attributenames.h"
#include "psisi_test_support.h"
#include "utils.h"

namespace {

using psisi_test::Bytes;
using psisi_test::LogCapture;

std::unique_ptr<Section> pat(int version, int tsid, std::unordered_map<int, int> programs, int section = 0,
                             int last = 0) {
    auto p = std::make_unique<PAT>(ST_PAT);
    p->version_number = p->payload.version = version;
    p->table_id_extension = p->payload.transport_stream_id = tsid;
    p->section_number = section;
    p->last_section_number = last;
    p->payload.programs = std::move(programs);
    return p;
}

std::unique_ptr<Section> pmt(int program, int version) {
    auto p = std::make_unique<PMT>(ST_PMT);
    p->version_number = p->version = version;
    p->table_id_extension = p->program_number = program;
    return p;
}

std::unique_ptr<Section> sdt(int version, int tsid, const std::string& name, int section = 0, int last = 0) {
    auto s = std::make_unique<SDT>(ST_SDT);
    s->version_number = s->payload.version = version;
    s->table_id_extension = s->payload.transport_stream_id = tsid;
    s->section_number = section;
    s->last_section_number = last;
    s->payload.services[1].version = version;
    s->payload.services[1].attributes = {{SERVICE_NAME, name}};
    return s;
}

std::unique_ptr<Section> nit(int version, int network_id, const std::string& name, int section = 0,
                             int last = 0) {
    auto n = std::make_unique<NIT>(ST_NIT);
    n->version_number = n->payload.version = version;
    n->table_id_extension = n->payload.network_id = network_id;
    n->section_number = section;
    n->last_section_number = last;
    n->payload.attributes = {{NETWORK_NAME, name}};
    n->payload.transport_streams[0x10].transport_stream_id = 0x10;
    return n;
}

// Where each table of these tests comes from: the PAT, SDT and NIT on their PIDs, the PMT of
// program n on PID n * 0x100 as the PATs below have it.
constexpr int PAT_PID = 0x00;
constexpr int NIT_PID = 0x10;
constexpr int SDT_PID = 0x11;
int pmtPid(int program) {
    return program * 0x100;
}

void expectRefusal(InputMux& mux, const std::unique_ptr<Section>& s, int pid, const char* text) {
    try {
        mux.sectionNotify(s, pid);
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), text);
    }
}

TEST(InputMux, FreshStateAndName) {
    InputMux mux(7);
    EXPECT_EQ(mux.sid, 7u);
    EXPECT_TRUE(mux.pats.empty());
    EXPECT_TRUE(mux.sdts.empty());
    EXPECT_TRUE(mux.nits.empty());
    EXPECT_EQ(mux.time_table, nullptr);
    std::ostringstream os;
    os << mux << "," << &mux;
    EXPECT_EQ(os.str(), "IM 7,IM 7");
}

TEST(InputMux, PatSectionsAreKeptPerSectionNumberAndVersion) {
    InputMux mux(5);
    LogCapture log;
    mux.sectionNotify(pat(0, 0x42, {{1, 0x100}}, 0, 1), PAT_PID);
    ASSERT_EQ(mux.pats.size(), 2u);
    EXPECT_EQ(mux.pats[0].version, 0);
    EXPECT_EQ(mux.pats[0].transport_stream_id, 0x42);
    EXPECT_EQ(mux.pats[1].version, -1);
    EXPECT_EQ(mux.pats[1].transport_stream_id, -1);
    EXPECT_EQ(mux.pats[1].nid_pid, -1);
    EXPECT_EQ(log.count("IM 5 PAT section 0/1, version -1 -> 0\n+---"), 1);
    // Half a PAT is not complete.
    expectRefusal(mux, pmt(1, 0), pmtPid(1), "PMT before PAT");
    expectRefusal(mux, sdt(0, 0x42, "A"), SDT_PID, "SDT before PAT");

    mux.sectionNotify(pat(0, 0x42, {{2, 0x200}}, 1, 1), PAT_PID);
    EXPECT_EQ(mux.pats[1].programs.at(2), 0x200);
    mux.sectionNotify(pmt(1, 0), pmtPid(1));
    // A program is known once any section lists it; one that the PAT does not list may come on
    // any PMT PID, and is refused as unknown.
    mux.sectionNotify(pmt(2, 0), pmtPid(2));
    EXPECT_TRUE(mux.isProgramConsistent(2));
    expectRefusal(mux, pmt(3, 0), pmtPid(1), "PMT before PAT");
    EXPECT_EQ(mux.wrong_pid_sections, 0u);

    // A repetition changes nothing and logs nothing; a new version replaces the record.
    log.clear();
    mux.pats[0].programs[9] = 0x900;
    mux.sectionNotify(pat(0, 0x42, {{1, 0x100}}, 0, 1), PAT_PID);
    EXPECT_EQ(mux.pats[0].programs.count(9), 1u);
    EXPECT_TRUE(log.lines().empty());
    mux.sectionNotify(pat(1, 0x42, {{1, 0x101}}, 0, 0), PAT_PID);
    ASSERT_EQ(mux.pats.size(), 1u);
    EXPECT_EQ(mux.pats[0].version, 1);
    EXPECT_EQ(mux.pats[0].programs, (std::unordered_map<int, int>{{1, 0x101}}));
    EXPECT_EQ(log.count("IM 5 PAT section 0/0, version 0 -> 1"), 1);
}

TEST(InputMux, SdtNeedsThePatAndItsTransportStream) {
    InputMux mux(5);
    expectRefusal(mux, sdt(0, 0x42, "A"), SDT_PID, "SDT before PAT");
    mux.sectionNotify(pat(3, 0x42, {{1, 0x100}}), PAT_PID);

    LogCapture log;
    mux.sectionNotify(sdt(0, 0x43, "Other"), SDT_PID);
    EXPECT_TRUE(mux.sdts.empty());
    EXPECT_EQ(log.count("IM 5 sdt_actual transport_stream_id 67 differ from PAT 66"), 1);

    mux.sectionNotify(sdt(0, 0x42, "A"), SDT_PID);
    ASSERT_EQ(mux.sdts.size(), 1u);
    EXPECT_EQ(mux.sdts[0].version, 0);
    EXPECT_EQ(mux.sdts[0].services.at(1).attributes.at(SERVICE_NAME).get<std::string>(), "A");
    EXPECT_EQ(log.count("IM 5 SDT section 0/0, version -1 -> 0\n"), 1);
    mux.sectionNotify(sdt(0, 0x42, "changed, same version"), SDT_PID);
    EXPECT_EQ(mux.sdts[0].services.at(1).attributes.at(SERVICE_NAME).get<std::string>(), "A");
    mux.sectionNotify(sdt(1, 0x42, "B", 1, 1), SDT_PID);
    ASSERT_EQ(mux.sdts.size(), 2u);
    EXPECT_EQ(mux.sdts[1].services.at(1).attributes.at(SERVICE_NAME).get<std::string>(), "B");
    EXPECT_EQ(log.count("IM 5 SDT section 1/1, version -1 -> 1"), 1);
}

TEST(InputMux, NitIsKeptPerSection) {
    InputMux mux(5);
    LogCapture log;
    mux.sectionNotify(nit(2, 0x3001, "Net"), NIT_PID);
    ASSERT_EQ(mux.nits.size(), 1u);
    EXPECT_EQ(mux.nits[0].version, 2);
    EXPECT_EQ(mux.nits[0].network_id, 0x3001);
    EXPECT_EQ(mux.nits[0].attributes.at(NETWORK_NAME).get<std::string>(), "Net");
    EXPECT_EQ(mux.nits[0].transport_streams.size(), 1u);
    EXPECT_EQ(log.count("IM 5 NIT section 0/0, version -1 -> 2"), 1);
    mux.sectionNotify(nit(2, 0x3001, "Same version"), NIT_PID);
    EXPECT_EQ(mux.nits[0].attributes.at(NETWORK_NAME).get<std::string>(), "Net");
    mux.sectionNotify(nit(3, 0x3001, "New"), NIT_PID);
    EXPECT_EQ(mux.nits[0].attributes.at(NETWORK_NAME).get<std::string>(), "New");
}

TEST(InputMux, SectionNumbersBeyondTheLastAreRefused) {
    InputMux mux(5);
    EXPECT_THROW(mux.sectionNotify(pat(0, 1, {{1, 0x100}}, 3, 1), PAT_PID), std::invalid_argument);
    EXPECT_THROW(mux.sectionNotify(nit(0, 1, "N", 2, 0), NIT_PID), std::invalid_argument);
    EXPECT_TRUE(mux.pats.empty());
    EXPECT_TRUE(mux.nits.empty());
    mux.sectionNotify(pat(0, 1, {{1, 0x100}}), PAT_PID);
    EXPECT_THROW(mux.sectionNotify(sdt(0, 1, "S", 1, 0), SDT_PID), std::invalid_argument);
    EXPECT_TRUE(mux.sdts.empty());
}

TEST(InputMux, TimeTablesAreIgnored) {
    InputMux mux(5);
    std::unique_ptr<Section> tdt = std::make_unique<TdtTot>(ST_TDT_TOT);
    mux.sectionNotify(tdt, 0x14);
    EXPECT_EQ(mux.time_table, nullptr);
    EXPECT_TRUE(mux.pats.empty());
}

// Feeds sections to a demultiplexer as packets through input(), the way the Muxer's receive
// thread does, keeping a continuity counter per PID.
class Feeder {
  public:
    explicit Feeder(InputMux& mux) : mux_(mux) {}

    void section(int pid, const Bytes& bytes) {
        int& cc = cc_[pid];
        for (Bytes& p : psisi_test::packetise(bytes, pid, cc)) {
            TsPacket packet;
            packet.sid = mux_.sid;
            packet.data = p.data();
            mux_.input(&packet);
            cc = (cc + 1) & 0x0F;
        }
    }

  private:
    InputMux& mux_;
    std::map<int, int> cc_;
};

std::set<int> parserPids(const InputMux& mux) {
    std::set<int> pids;
    for (const auto& entry : mux.parsers) {
        pids.insert(entry.first);
    }
    return pids;
}

// Everything the demultiplexer holds, as text, so that two states compare in one go.
std::string describe(InputMux& mux) {
    std::lock_guard<std::recursive_mutex> guard(mux.lock);
    std::ostringstream os;
    for (const PatPayload& p : mux.pats) {
        os << "PAT v" << p.version << " ts " << p.transport_stream_id << " nit " << p.nid_pid << ":";
        for (const auto& e : std::map<int, int>(p.programs.begin(), p.programs.end())) {
            os << " " << e.first << "->" << e.second;
        }
        os << "\n";
    }
    for (const SdtPayload& sd : mux.sdts) {
        os << "SDT v" << sd.version << " services " << sd.services.size() << "\n";
    }
    for (const NitPayload& n : mux.nits) {
        os << "NIT v" << n.version << " network " << n.network_id << "\n";
    }
    for (const auto& [number, r] :
         std::map<int, ProgramInformation>(mux.programs.begin(), mux.programs.end())) {
        os << "program " << number << " pmt " << r.pmt_pid << " v" << r.pmt_version << " pcr " << r.pcr_pid
           << " streams " << r.streams.size() << " service v" << r.service_version << "\n";
    }
    os << "parsers:";
    for (int pid : parserPids(mux)) {
        os << " " << pid << (EthLinuxIf::getInstance().getPidAction(mux.sid, pid) != 0 ? "" : "(not routed)");
    }
    os << "\nalarm: " << mux.alarm << "\n";
    return os.str();
}

class InputMuxOnPackets : public ::testing::Test {
  protected:
    void SetUp() override {
        psisi_test::initCrc();
        saved_v_ = FLAGS_v;
        FLAGS_v = 1;
    }
    void TearDown() override { FLAGS_v = saved_v_; }

    // An input that took a PAT naming network PID 0x20 and programs 1 and 2 on PMT PIDs 0x100
    // and 0x200, both PMTs and the SDT.
    void startInput(InputMux& mux, Feeder& feed) {
        mux.restart();
        feed.section(PAT_PID, psisi_test::patSection(0, {{0, 0x20}, {1, 0x100}, {2, 0x200}}));
        feed.section(0x100, psisi_test::pmtSection(1, 0, 0x101, {{0x02, 0x101}, {0x03, 0x102}}));
        feed.section(0x200, psisi_test::pmtSection(2, 0, 0x201, {{0x02, 0x201}}));
        feed.section(SDT_PID, psisi_test::sdtSection(1, 0, 1, "One"));
        feed.section(0x20, psisi_test::nitSection(0x3001, 0));
        ASSERT_EQ(mux.programs.at(1).pmt_version, 0);
        ASSERT_EQ(mux.programs.at(2).pmt_version, 0);
        ASSERT_EQ(mux.sdts.size(), 1u);
        ASSERT_EQ(mux.nits.size(), 1u);
        ASSERT_EQ(parserPids(mux), (std::set<int>{0x00, 0x11, 0x20, 0x100, 0x200}));
    }

    int saved_v_ = 0;
};

// Hand-made streams in which a table comes on a PID that does not carry it. Each once made the
// demultiplexer change its tables (a PAT on a PMT or network PID that drops that PID even freed
// the parser that was delivering it); each must now change nothing and be counted.
TEST_F(InputMuxOnPackets, TablesOnPidsThatDoNotCarryThemChangeNothing) {
    Bytes broken = psisi_test::pmtSection(1, 9, 0x101, {{0x02, 0x101}});
    broken.back() ^= 0xFF;
    struct Case {
        const char* what;
        std::vector<std::pair<int, Bytes>> sections;
        uint64_t refused;
        const char* log_line;
    };
    const Case cases[] = {
        {"PAT on a PMT PID, without the program of that PID",
         {{0x100, psisi_test::patSection(1, {{2, 0x200}})}},
         1,
         "SID 5 PID 256 table_id 0x00 does not belong on this PID"},
        {"PAT on the network PID, naming no network PID",
         {{0x20, psisi_test::patSection(1, {{1, 0x100}, {2, 0x200}})}},
         1,
         "SID 5 PID 32 table_id 0x00 does not belong on this PID"},
        // Then its header repeated, then a section failing its CRC: the PMT parser hands over its
        // last table (the PMT), never the PAT it refused.
        {"PAT on a PMT PID, repeated, then a broken section",
         {{0x100, psisi_test::patSection(7, {{1, 0x100}, {2, 0x200}})},
          {0x100, psisi_test::patSection(7, {{1, 0x100}, {2, 0x200}})},
          {0x100, broken}},
         2,
         "SID 5 PID 256 table_id 0x00 does not belong on this PID"},
        {"SDT on the PAT PID and on a PMT PID",
         {{PAT_PID, psisi_test::sdtSection(1, 1, 1, "Zero")},
          {0x100, psisi_test::sdtSection(1, 2, 1, "PMT")}},
         2,
         "SID 5 PID 0 table_id 0x42 does not belong on this PID"},
        {"PMT on the other program's PMT PID and on the network PID",
         {{0x200, psisi_test::pmtSection(1, 3, 0x1FF, {{0x02, 0x1FF}})},
          {0x20, psisi_test::pmtSection(1, 4, 0x1FF, {{0x02, 0x1FF}})}},
         2,
         "SID 5 PID 512 table_id 0x02 does not belong on this PID"},
        {"PMT of a program the PAT does not list, on a PID that is no PMT PID",
         {{0x20, psisi_test::pmtSection(3, 0, 0x301, {{0x02, 0x301}})}},
         1,
         "SID 5 PID 32 table_id 0x02 does not belong on this PID"},
        {"NIT on a PMT PID",
         {{0x100, psisi_test::nitSection(0x3001, 5)}},
         1,
         "SID 5 PID 256 table_id 0x40 does not belong on this PID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InputMux mux(5);
        Feeder feed(mux);
        startInput(mux, feed);
        const std::string before = describe(mux);
        LogCapture log;
        for (const auto& [pid, bytes] : c.sections) {
            feed.section(pid, bytes);
        }
        EXPECT_EQ(describe(mux), before);
        EXPECT_EQ(mux.wrong_pid_sections, c.refused);
        EXPECT_EQ(log.count("does not belong on this PID"), static_cast<int>(c.refused));
        EXPECT_GE(log.count(c.log_line), 1);
        // The parsers still work: the next PAT version on PID 0 is taken.
        feed.section(PAT_PID, psisi_test::patSection(9, {{0, 0x20}, {2, 0x200}}));
        EXPECT_EQ(mux.pats.at(0).version, 9);
        EXPECT_EQ(parserPids(mux), (std::set<int>{0x00, 0x11, 0x20, 0x200}));
    }
}

// A PMT that a parser kept is handed over again when its PID repeats a header or fails a CRC.
// Once the PAT has moved the program elsewhere that PMT no longer belongs there.
TEST_F(InputMuxOnPackets, KeptPmtIsNotTakenFromAPidItsProgramLeft) {
    InputMux mux(5);
    Feeder feed(mux);
    startInput(mux, feed);
    // Program 1 moves to 0x300; 0x100 stays parsed as the new network PID.
    feed.section(PAT_PID, psisi_test::patSection(1, {{0, 0x100}, {1, 0x300}, {2, 0x200}}));
    ASSERT_EQ(parserPids(mux), (std::set<int>{0x00, 0x11, 0x100, 0x200, 0x300}));
    ASSERT_EQ(mux.programs.at(1).pmt_version, -1);
    Bytes broken = psisi_test::nitSection(0x3001, 3);
    broken.back() ^= 0xFF;
    feed.section(0x100, broken);
    EXPECT_EQ(mux.programs.at(1).pmt_version, -1);
    EXPECT_FALSE(mux.isProgramConsistent(1));
    EXPECT_EQ(mux.wrong_pid_sections, 1u);
    feed.section(0x300, psisi_test::pmtSection(1, 0, 0x301, {{0x02, 0x301}}));
    EXPECT_EQ(mux.programs.at(1).pmt_version, 0);
}

// A table observer that restarts the input removes every parser, the delivering one included,
// and clears the tables under the notification that called it.
TEST_F(InputMuxOnPackets, ParserRemovedWhileItDeliversLivesUntilTheDeliveryReturns) {
    for (SectionType type : {ST_PAT, ST_PMT, ST_SDT, ST_NIT}) {
        SCOPED_TRACE(type);
        InputMux mux(5);
        Feeder feed(mux);
        bool restarted = false;
        mux.setTableObserver([&](const Section& table) {
            if (table.getSectionType() == type && !restarted) {
                restarted = true;
                mux.restart();
            }
        });
        mux.restart();
        feed.section(PAT_PID, psisi_test::patSection(0, {{0, 0x20}, {1, 0x100}}));
        feed.section(0x100, psisi_test::pmtSection(1, 0, 0x101, {{0x02, 0x101}}));
        feed.section(SDT_PID, psisi_test::sdtSection(1, 0, 1, "One"));
        feed.section(0x20, psisi_test::nitSection(0x3001, 0));
        ASSERT_TRUE(restarted);
        EXPECT_EQ(parserPids(mux), (std::set<int>{0x00, 0x11})) << describe(mux);
        // Everything runs on: the PAT and the PMT are taken again.
        feed.section(PAT_PID, psisi_test::patSection(1, {{1, 0x100}}));
        feed.section(0x100, psisi_test::pmtSection(1, 1, 0x101, {{0x02, 0x101}}));
        EXPECT_TRUE(mux.isProgramConsistent(1)) << describe(mux);
    }
}

std::vector<std::pair<int, int>> programsOn(int first, int count, int pid_of_first, int pid_step) {
    std::vector<std::pair<int, int>> programs;
    for (int i = 0; i < count; ++i) {
        programs.push_back({first + i, pid_of_first + i * pid_step});
    }
    return programs;
}

TEST_F(InputMuxOnPackets, OneParserPerPidHoweverManyProgramsShareIt) {
    InputMux mux(6);
    Feeder feed(mux);
    mux.restart();
    EthLinuxIf& engine = EthLinuxIf::getInstance();
    feed.section(PAT_PID, psisi_test::patSection(0, programsOn(1, 3, 0x100, 1)));
    ASSERT_EQ(parserPids(mux), (std::set<int>{0x00, 0x11, 0x100, 0x101, 0x102}));
    // All move onto one PID, which gets one parser and one route.
    feed.section(PAT_PID, psisi_test::patSection(1, programsOn(1, 3, 0x200, 0)));
    EXPECT_EQ(parserPids(mux), (std::set<int>{0x00, 0x11, 0x200}));
    for (int pid : {0x100, 0x101, 0x102}) {
        EXPECT_EQ(engine.getPidAction(6, pid), 0u) << pid;
    }
    EXPECT_EQ(engine.getPidAction(6, 0x200), EthLinuxIf::MUXER_TARGET);
    // The shared PID is parsed while any program is left on it.
    feed.section(PAT_PID, psisi_test::patSection(2, programsOn(2, 2, 0x200, 0)));
    EXPECT_EQ(parserPids(mux), (std::set<int>{0x00, 0x11, 0x200}));
    feed.section(0x200, psisi_test::pmtSection(2, 0, 0x201, {{0x02, 0x201}}));
    feed.section(0x200, psisi_test::pmtSection(3, 0, 0x301, {{0x02, 0x301}}));
    EXPECT_TRUE(mux.isProgramConsistent(2));
    EXPECT_TRUE(mux.isProgramConsistent(3));
    // A program joining the PID starts its parser over, so that its PMT counts as new even
    // when it repeats the header of the last one parsed there.
    feed.section(PAT_PID, psisi_test::patSection(3, {{2, 0x200}, {3, 0x200}, {4, 0x200}}));
    feed.section(0x200, psisi_test::pmtSection(3, 0, 0x301, {{0x02, 0x301}}));
    EXPECT_EQ(mux.programs.at(3).pmt_version, 0);
    feed.section(PAT_PID, psisi_test::patSection(4, {}));
    EXPECT_EQ(parserPids(mux), (std::set<int>{0x00, 0x11}));
    EXPECT_EQ(engine.getPidAction(6, 0x200), 0u);
    EXPECT_TRUE(mux.programs.empty());
}

// A PAT that names the null PID sends us nowhere: its stuffing is not a table.
TEST_F(InputMuxOnPackets, NullPidIsNeverParsed) {
    InputMux mux(6);
    Feeder feed(mux);
    mux.restart();
    feed.section(PAT_PID, psisi_test::patSection(0, {{0, 0x1FFF}, {1, 0x1FFF}}));
    EXPECT_EQ(parserPids(mux), (std::set<int>{0x00, 0x11}));
    EXPECT_EQ(mux.pats.at(0).programs.at(1), 0x1FFF);
}

TEST_F(InputMuxOnPackets, WhatOneInputHoldsIsBounded) {
    InputMux mux(7);
    Feeder feed(mux);
    mux.restart();
    LogCapture log(google::GLOG_WARNING);
    // Five sections of 253 programs, each on a PMT PID of its own: 1265 programs.
    const int per = 253;
    for (int s = 0; s < 5; ++s) {
        feed.section(PAT_PID,
                     psisi_test::patSection(0, programsOn(1 + s * per, per, 0x20 + s * per, 1), 1, s, 4));
    }
    size_t held = 0;
    for (const PatPayload& p : mux.pats) {
        held += p.programs.size();
    }
    EXPECT_EQ(held, InputMux::MAX_PROGRAMS);
    EXPECT_EQ(mux.programs.size(), InputMux::MAX_PROGRAMS);
    EXPECT_EQ(mux.parsers.size(), InputMux::MAX_PROGRAMS + 2);
    EXPECT_EQ(log.count("IM 7 PAT section 4: 241 programs ignored, an input holds 1024"), 1);

    // PMTs of 815 streams (4 KiB sections) until the streams would pass the limit: that PMT is
    // refused and not kept, the others stay.
    std::vector<std::pair<int, int>> streams;
    for (int i = 0; i < 815; ++i) {
        streams.push_back({0x04, 0x1000 + i});
    }
    const size_t fit = InputMux::MAX_STREAMS / streams.size();
    for (int program = 1; program <= static_cast<int>(fit) + 1; ++program) {
        feed.section(0x20 + program - 1, psisi_test::pmtSection(program, 0, 0x1000, streams));
    }
    for (int program = 1; program <= static_cast<int>(fit); ++program) {
        EXPECT_EQ(mux.programs.at(program).streams.size(), streams.size()) << program;
    }
    EXPECT_EQ(mux.programs.at(static_cast<int>(fit) + 1).pmt_version, -1);
    EXPECT_EQ(mux.parsers.at(0x20 + static_cast<int>(fit)).parser->last, nullptr);
    EXPECT_EQ(mux.parsers.at(0x20 + static_cast<int>(fit)).parser->pending, nullptr);
    EXPECT_EQ(log.count(utils::string_format(
                  "IM 7 PMT of program %zu ignored: 815 streams, an input holds 8192", fit + 1)),
              1);

    // Sections beyond the limit are not kept.
    log.clear();
    feed.section(PAT_PID, psisi_test::patSection(1, {{1, 0x20}}, 1, InputMux::MAX_SECTIONS, 200));
    EXPECT_EQ(mux.pats.size(), 5u);
    EXPECT_EQ(log.count("IM 7 PAT section 64 ignored: only 64 sections are kept"), 1);
    feed.section(PAT_PID, psisi_test::patSection(1, {{1, 0x20}}, 1, 0, 200));
    EXPECT_EQ(mux.pats.size(), static_cast<size_t>(InputMux::MAX_SECTIONS));
}

// A PAT with fewer sections than before: the programs of the sections that are gone leave with
// their parsers, as if a new version had dropped them.
TEST_F(InputMuxOnPackets, ProgramsOfVanishedPatSectionsLeave) {
    InputMux mux(8);
    Feeder feed(mux);
    mux.restart();
    feed.section(PAT_PID, psisi_test::patSection(0, {{1, 0x100}}, 1, 0, 1));
    feed.section(PAT_PID, psisi_test::patSection(0, {{0, 0x20}, {2, 0x200}, {3, 0x100}}, 1, 1, 1));
    ASSERT_EQ(parserPids(mux), (std::set<int>{0x00, 0x11, 0x20, 0x100, 0x200}));
    LogCapture log;
    feed.section(PAT_PID, psisi_test::patSection(1, {{1, 0x100}}, 1, 0, 0));
    EXPECT_EQ(mux.pats.size(), 1u);
    EXPECT_EQ(parserPids(mux), (std::set<int>{0x00, 0x11, 0x100}));
    EXPECT_EQ(mux.programs.count(2), 0u);
    EXPECT_EQ(mux.programs.count(3), 0u);
    EXPECT_EQ(mux.programs.count(1), 1u);
    EXPECT_EQ(log.count("IM 8 program 2 PMT PID 512 not found in new PAT"), 1);
}

// PAT supervision against a clock the test steps: nothing before 2 s without a PAT, the alarm
// once after, and cleared by the next PAT.
TEST_F(InputMuxOnPackets, PatAlarmAfterTwoSecondsWithoutPat) {
    InputMux mux(9);
    Feeder feed(mux);
    auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    mux.setClock([&now] { return now; });
    mux.restart();
    feed.section(PAT_PID, psisi_test::patSection(0, {{1, 0x100}}));
    LogCapture log(google::GLOG_ERROR);
    now += std::chrono::milliseconds(2000);
    mux.input(nullptr);
    EXPECT_TRUE(mux.alarm.empty());
    now += std::chrono::microseconds(999);
    mux.input(nullptr);
    EXPECT_TRUE(mux.alarm.empty());
    now += std::chrono::microseconds(1);
    mux.input(nullptr);
    EXPECT_EQ(mux.alarm, "PAT repetition interval exceeded 2s");
    EXPECT_EQ(mux.pats[0].version, mux.pat_lost_version);
    now += std::chrono::seconds(10);
    mux.input(nullptr);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.count("IM 9 no PAT for 2001"), 1);

    // The same PAT again counts as new and clears the alarm; the program stays.
    LogCapture info;
    feed.section(PAT_PID, psisi_test::patSection(0, {{1, 0x100}}));
    EXPECT_TRUE(mux.alarm.empty());
    EXPECT_EQ(info.count("IM 9 PAT section 0/0, version 42 -> 0"), 1);
    EXPECT_EQ(parserPids(mux), (std::set<int>{0x00, 0x11, 0x100}));
    // An input that never had a PAT raises the alarm as well.
    InputMux silent(10);
    silent.setClock([&now] { return now; });
    silent.restart();
    now += std::chrono::milliseconds(2001);
    silent.input(nullptr);
    EXPECT_EQ(silent.alarm, "PAT repetition interval exceeded 2s");
    EXPECT_TRUE(silent.pats.empty());
}

}  // namespace
