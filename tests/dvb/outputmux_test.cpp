#include "dvb/outputmux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <set>

#include "net/linux_pf_packet/ethlinuxif.h"
#include "orm/attributenames.h"
#include "psisi_test_support.h"
#include "tspacketpool.h"

namespace {

using psisi_test::LogCapture;

PmtEsPayload es(int pid, int stream_type, EsClass es_class) {
    PmtEsPayload e;
    e.pid = pid;
    e.stream_type = stream_type;
    e.es_class = es_class;
    e.raw = {static_cast<unsigned char>(stream_type), static_cast<unsigned char>(0xE0 | (pid >> 8)),
             static_cast<unsigned char>(pid), 0xF0, 0x00};
    return e;
}

// What an input demultiplexer knows about program `program` of input `sid` once its PMT was seen.
ProgramInformation info(uint32_t sid, int program, int pmt_pid, int pcr_pid,
                        std::vector<PmtEsPayload> streams, int version = 0) {
    ProgramInformation r;
    r.sid = sid;
    r.program_number = program;
    r.pmt_pid = pmt_pid;
    r.pmt_version = version;
    r.pcr_pid = pcr_pid;
    r.pmt_program_number = program;
    for (PmtEsPayload& e : streams) {
        r.streams[e.pid] = e;
    }
    return r;
}

class OutputMuxTest : public ::testing::Test {
  protected:
    void SetUp() override { psisi_test::initCrc(); }
};

TEST_F(OutputMuxTest, CandidatesGetTheirOwnProgramNumbers) {
    OutputMux out(256);
    LogCapture log;
    EXPECT_EQ(out.addProgram({1, 1}), 1);
    EXPECT_EQ(out.addProgram({2, 1}), 2);
    EXPECT_EQ(out.addProgram({3, 2}), 3);
    EXPECT_EQ(out.addProgram({3, 9}), 9);
    EXPECT_EQ(log.count("OM 256 add program (2:1) as program 2"), 1);
    EXPECT_EQ(out.addProgram({2, 1}), -1);
    EXPECT_EQ(out.getProgramForInput({3, 2}), 3);
    EXPECT_EQ(out.getProgramForInput({3, 3}), -1);
    EXPECT_EQ(out.programs.at(2).sid, 2u);

    for (int i = 4; out.programs.size() < OutputMux::MAX_PROGRAMS; ++i) {
        ASSERT_GT(out.addProgram({4, 100 + i}), 0);
    }
    EXPECT_EQ(out.addProgram({5, 1}), -1);
    EXPECT_EQ(log.count("OM 256 maximum number of programs reached"), 1);
    EXPECT_EQ(out.programs.size(), 255u);
}

TEST_F(OutputMuxTest, UnregisteredCandidatesAreRefused) {
    OutputMux out(257);
    LogCapture log(google::GLOG_WARNING);
    const StreamProgram sp{7, 3};
    EXPECT_EQ(out.activateProgram(sp, false), -1);
    EXPECT_EQ(out.deactivateProgram(sp), -1);
    EXPECT_EQ(out.deactivateProgram(3), -1);
    EXPECT_EQ(out.deleteProgram(sp), -1);
    EXPECT_EQ(out.updateProgramAttributes(sp, RemuxProperties{}), -1);
    EXPECT_EQ(out.updateProgramInformation(info(7, 3, 0x100, 0x101, {})), 0);
    EXPECT_TRUE(out.selectSingleElementaryStream(3, ES_AUDIO, 0x101));
    for (const char* line : {"OM 257 activateProgram(): nonexisting program (7:3)",
                             "OM 257 deactivateProgram(): nonexisting program (7:3)",
                             "OM 257 deleteProgram(): nonexisting program (7:3)",
                             "OM 257 updateProgramAttributes(): nonexisting program (7:3)",
                             "OM 257 updateProgramInformation called for non-registered input (7:3)",
                             "OM 257 selectSingleElementaryStream(): nonexisting program 3"}) {
        EXPECT_EQ(log.count(line), 1) << line;
    }
    EXPECT_TRUE(out.programs.empty());
    EXPECT_TRUE(out.remux_properties.empty());
}

TEST_F(OutputMuxTest, PatAndSdtGoOutEvenWithNothingOnAir) {
    OutputMux out(258);
    TsPacketPool pool;
    pool.init(8);
    auto allocate = fastdelegate::MakeDelegate<&TsPacketPool::alloc>(&pool);
    std::deque<TsPacket*> queue;
    EXPECT_EQ(out.output(0, &queue, allocate), std::numeric_limits<uint64_t>::max());
    out.init();
    const uint64_t pat_interval = psisi_test::intervalUs(0x00);
    const uint64_t sdt_interval = psisi_test::intervalUs(0x42);
    std::multiset<int> pids;
    uint64_t next = 0;
    for (uint64_t t = 1000000; t < 3000000; t += 10000) {
        queue.clear();
        next = out.output(t, &queue, allocate);
        EXPECT_LE(next, std::min(pat_interval, sdt_interval));
        for (TsPacket* p : queue) {
            EXPECT_EQ(p->sid, 258u);
            pids.insert(static_cast<int>(p->pid()));
            pool.free(p);
        }
    }
    // Both at once, then once per interval, during 2 s.
    EXPECT_EQ(pids.count(0x00), (2000000 + pat_interval - 1) / pat_interval);
    EXPECT_EQ(pids.count(0x11), (2000000 + sdt_interval - 1) / sdt_interval);
    EXPECT_EQ(pids.size(), pids.count(0x00) + pids.count(0x11));
}

TEST_F(OutputMuxTest, PcrPidFollowsTheInputUnlessConfigured) {
    EthLinuxIf& engine = EthLinuxIf::getInstance();
    OutputMux out(259);
    out.init();
    const StreamProgram sp{13, 1};
    out.addProgram(sp);
    out.updateProgramInformation(
        info(13, 1, 0x1000, 0x100,
             {es(0x100, 0x02, ES_VIDEO), es(0x101, 0x03, ES_AUDIO), es(0x1FF, 0x06, ES_OTHER)}));
    ASSERT_EQ(out.activateProgram(sp, false), 1);
    EXPECT_EQ(engine.getPcrPid(259), 0x100);
    EXPECT_EQ(out.programs.at(1).out_pcr_pid, 0x100);

    RemuxProperties p;
    p.attributes[PCR_SYNC] = 0x1FF;
    out.updateProgramAttributes(sp, p);
    EXPECT_EQ(engine.getPcrPid(259), 0x1FF);
    EXPECT_EQ(out.programs.at(1).out_pcr_pid, 0x1FF);
    // A new input PMT keeps the configured PCR PID.
    out.updateProgramInformation(
        info(13, 1, 0x1000, 0x101,
             {es(0x100, 0x02, ES_VIDEO), es(0x101, 0x03, ES_AUDIO), es(0x1FF, 0x06, ES_OTHER)}, 1));
    EXPECT_EQ(engine.getPcrPid(259), 0x1FF);
    // -1 goes back to the input's PCR PID.
    p.attributes[PCR_SYNC] = -1;
    out.updateProgramAttributes(sp, p);
    EXPECT_EQ(engine.getPcrPid(259), 0x101);
    // Versions: on air 1, configured PCR PID 2, back to the input's 3; the new input PMT in
    // between changed nothing that the output PMT says.
    EXPECT_EQ(out.generatorVersion(0x1000), 3);
}

// A failover to a program with another PMT PID and back: the PMT on the first PID carries on
// with the next continuity counter and a new version, as a receiver that saw it before expects.
TEST_F(OutputMuxTest, ProgramBackOnItsPmtPidContinuesCounterAndVersion) {
    OutputMux out(260);
    out.init();
    TsPacketPool pool;
    pool.init(64);
    auto allocate = fastdelegate::MakeDelegate<&TsPacketPool::alloc>(&pool);
    const StreamProgram primary{17, 1};
    const StreamProgram backup{18, 2};
    ASSERT_EQ(out.addProgram(primary), 1);
    ASSERT_EQ(out.addProgram(backup), 2);
    out.updateProgramInformation(info(17, 1, 0x1000, 0x100, {es(0x100, 0x02, ES_VIDEO)}));
    out.updateProgramInformation(info(18, 2, 0x1101, 0x200, {es(0x200, 0x02, ES_VIDEO)}));

    uint64_t now = 1000000;
    // Polls for one second and returns the (continuity counter, version) of each PMT packet.
    auto pmtPackets = [&] {
        std::vector<std::pair<int, int>> seen;
        for (const uint64_t end = now + 1000000; now < end; now += 10000) {
            std::deque<TsPacket*> queue;
            out.output(now, &queue, allocate);
            for (TsPacket* p : queue) {
                if (p->pid() == 0x1000) {
                    seen.emplace_back(p->data[3] & 0x0F, (p->data[10] >> 1) & 0x1F);
                }
                pool.free(p);
            }
        }
        return seen;
    };
    ASSERT_EQ(out.activateProgram(primary, false), 1);
    const auto first = pmtPackets();
    ASSERT_GE(first.size(), 2u);
    ASSERT_EQ(out.activateProgram(backup, true), 2);
    EXPECT_TRUE(pmtPackets().empty());
    ASSERT_EQ(out.activateProgram(primary, true), 1);
    const auto again = pmtPackets();
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.front().first, (first.back().first + 1) % 16);
    EXPECT_NE(again.front().second, first.back().second);
    EXPECT_EQ(out.generatorVersion(0x1000), again.front().second);
}

TEST_F(OutputMuxTest, DestroyedOutputLeavesNoRoute) {
    EthLinuxIf& engine = EthLinuxIf::getInstance();
    {
        OutputMux out(259);
        out.init();
        out.addProgram({14, 1});
        out.updateProgramInformation(info(14, 1, 0x1000, 0x100, {es(0x100, 0x02, ES_VIDEO)}));
        ASSERT_EQ(out.activateProgram({14, 1}, false), 1);
        EXPECT_EQ(engine.getPidAction(14, 0x100), 1u << 3);
        // Deactivating by output program number.
        EXPECT_EQ(out.deactivateProgram(1), 1);
        EXPECT_EQ(engine.getPidAction(14, 0x100), 0u);
        EXPECT_EQ(out.activateProgram({14, 1}, false), 1);
    }
    EXPECT_EQ(engine.getPidAction(14, 0x100), 0u);
}

// A PCR on a PID of its own (PCR-only packets), or on a stream the selection drops, still goes
// to the output, and the output PMT names it; taking the program off air withdraws it.
TEST_F(OutputMuxTest, ThePcrPidIsRoutedWhetherOrNotItIsAStreamOnAir) {
    EthLinuxIf& engine = EthLinuxIf::getInstance();
    OutputMux out(261);
    out.init();
    const StreamProgram own{15, 1};
    const StreamProgram dropped{16, 1};
    out.addProgram(own);
    out.addProgram(dropped);
    out.updateProgramInformation(
        info(15, 1, 0x1000, 0x1F0, {es(0x100, 0x02, ES_VIDEO), es(0x101, 0x03, ES_AUDIO)}));
    out.updateProgramInformation(
        info(16, 1, 0x1000, 0x102,
             {es(0x100, 0x02, ES_VIDEO), es(0x101, 0x03, ES_AUDIO), es(0x102, 0x03, ES_AUDIO)}));
    const unsigned bit = 1u << (261 % 32);

    ASSERT_EQ(out.activateProgram(own, false), 1);
    EXPECT_EQ(engine.getPcrPid(261), 0x1F0);
    EXPECT_EQ(engine.getPidAction(15, 0x1F0), bit);
    EXPECT_EQ(out.programs.at(1).outputPmt()->pcr_pid, 0x1F0);
    EXPECT_EQ(out.programs.at(1).outputPmt()->streams.count(0x1F0), 0u);

    // The audio selection keeps 0x101 and drops 0x102, which carries the PCR.
    RemuxProperties p;
    p.attributes[AUDIO_STREAM_PID] = 0x101;
    out.updateProgramAttributes(dropped, p);
    ASSERT_EQ(out.activateProgram(dropped, false), 2);
    EXPECT_EQ(engine.getPidAction(15, 0x1F0), 0u);
    EXPECT_EQ(engine.getPcrPid(261), 0x102);
    EXPECT_EQ(engine.getPidAction(16, 0x102), bit);
    EXPECT_EQ(out.programs.at(2).out_streams.count(0x102), 0u);

    EXPECT_EQ(out.deactivateProgram(dropped), 2);
    for (int pid : {0x100, 0x101, 0x102}) {
        EXPECT_EQ(engine.getPidAction(16, pid), 0u) << pid;
    }
}

// Updates of the program on air: a repetition or a new version that says the same changes no
// route and no version; a real change changes what it changes and nothing else.
TEST_F(OutputMuxTest, UpdatesOnAirChangeOnlyWhatChanged) {
    EthLinuxIf& engine = EthLinuxIf::getInstance();
    OutputMux out(262);
    out.init();
    const StreamProgram sp{17, 4};
    out.addProgram(sp);
    auto facts = [](int version, int audio_pid, const std::string& name) {
        ProgramInformation r =
            info(17, 4, 0x1000, 0x100, {es(0x100, 0x02, ES_VIDEO), es(audio_pid, 0x03, ES_AUDIO)}, version);
        r.service_version = version;
        r.service_spare = 0;
        r.service_attributes[SERVICE_NAME] = name;
        return r;
    };
    out.updateProgramInformation(facts(0, 0x101, "Four"));
    ASSERT_EQ(out.activateProgram(sp, false), 4);
    const int pat_v = out.generatorVersion(0x00);
    const int sdt_v = out.generatorVersion(0x11);
    const int pmt_v = out.generatorVersion(0x1000);
    const unsigned bit = 1u << (262 % 32);

    struct Case {
        const char* what;
        ProgramInformation facts;
        int pat, sdt, pmt;
        std::vector<int> routed, unrouted;
    };
    const std::vector<Case> cases = {
        {"repetition", facts(0, 0x101, "Four"), 0, 0, 0, {0x100, 0x101}, {}},
        {"new versions, same content", facts(5, 0x101, "Four"), 0, 0, 0, {0x100, 0x101}, {}},
        {"new name", facts(6, 0x101, "Four HD"), 0, 1, 0, {0x100, 0x101}, {}},
        {"new audio PID", facts(7, 0x102, "Four HD"), 0, 1, 1, {0x100, 0x102}, {0x101}},
    };
    for (const Case& c : cases) {
        out.updateProgramInformation(c.facts);
        EXPECT_EQ(out.generatorVersion(0x00), pat_v + c.pat) << c.what;
        EXPECT_EQ(out.generatorVersion(0x11), sdt_v + c.sdt) << c.what;
        EXPECT_EQ(out.generatorVersion(0x1000), pmt_v + c.pmt) << c.what;
        for (int pid : c.routed) {
            EXPECT_EQ(engine.getPidAction(17, pid), bit) << c.what << " " << pid;
        }
        for (int pid : c.unrouted) {
            EXPECT_EQ(engine.getPidAction(17, pid), 0u) << c.what << " " << pid;
        }
    }
    EXPECT_EQ(out.sdt.services.at(4).attributes.at(SERVICE_NAME).get<std::string>(), "Four HD");
}

// An output with a stable identity: whichever candidate is on air, the PAT lists the one program
// on the one PMT PID, the PMT lists the preferred candidate's PIDs, the service is the
// preferred candidate's, and a switch between equivalent candidates changes no table version.
TEST_F(OutputMuxTest, StableIdentityKeepsProgramPidsAndVersionsAcrossSwitches) {
    EthLinuxIf& engine = EthLinuxIf::getInstance();
    const unsigned sid = 263;
    const unsigned bit = 1u << (sid % 32);
    OutputMux out(sid);
    ASSERT_FALSE(out.setStableIdentity(0, -1));
    ASSERT_FALSE(out.setStableIdentity(7, 0x11));
    ASSERT_TRUE(out.setStableIdentity(7, -1));
    EXPECT_EQ(out.stablePmtPid(), 0x1000);
    out.init();
    const StreamProgram primary{19, 2};
    const StreamProgram backup{20, 1};
    out.addProgram(primary);
    out.addProgram(backup);
    RemuxProperties first;
    first.priority = 1;
    RemuxProperties second;
    second.priority = 2;
    out.updateProgramAttributes(primary, first);
    out.updateProgramAttributes(backup, second);
    auto withLanguage = [](PmtEsPayload e, const char* language) {
        e.attributes[ISO_639_LANGUAGE_CODE] = std::string(language);
        return e;
    };
    auto facts = [&](uint32_t in, int program, int pmt, int video, int audio, int video_type,
                     const char* name) {
        ProgramInformation r =
            info(in, program, pmt, video,
                 {es(video, video_type, ES_VIDEO), withLanguage(es(audio, 0x03, ES_AUDIO), "eng"),
                  withLanguage(es(audio + 1, 0x03, ES_AUDIO), "fra")});
        r.streams.at(video).loop_index = 0;
        r.streams.at(audio).loop_index = 1;
        r.streams.at(audio + 1).loop_index = 2;
        r.service_version = 0;
        r.service_spare = 0;
        r.service_attributes[SERVICE_NAME] = std::string(name);
        return r;
    };
    out.updateProgramInformation(facts(19, 2, 0x1100, 0x100, 0x101, 0x02, "Main"));
    // The backup has its French audio on 0x203 and nothing where the primary has it.
    ProgramInformation backup_facts = facts(20, 1, 0x1200, 0x200, 0x201, 0x02, "Backup");
    backup_facts.streams.erase(0x202);
    PmtEsPayload spanish = withLanguage(es(0x203, 0x03, ES_AUDIO), "spa");
    spanish.loop_index = 2;
    backup_facts.streams[0x203] = spanish;
    out.updateProgramInformation(backup_facts);

    // What a receiver sees: the PAT, the PMT and the service, and what the engine carries.
    auto expectOnAir = [&](const char* what, const StreamProgram& sp, std::map<int, int> pids) {
        EXPECT_EQ(out.pat.programs, (std::unordered_map<int, int>{{7, 0x1000}})) << what;
        ASSERT_EQ(out.sdt.services.size(), 1u) << what;
        EXPECT_EQ(out.sdt.services.at(7).attributes.at(SERVICE_NAME).get<std::string>(), "Main") << what;
        for (const auto& [in_pid, out_pid] : pids) {
            EXPECT_EQ(engine.getPidAction(sp.sid, in_pid), bit) << what << " " << in_pid;
            EXPECT_EQ(engine.getTxRing(sid % 256).getRewriter().mapped(in_pid), out_pid)
                << what << " " << in_pid;
        }
        EXPECT_EQ(engine.getPcrPid(sid), pids.begin()->first) << what;
    };
    ASSERT_EQ(out.activateProgram(backup, false), 1);
    expectOnAir("backup", backup, {{0x200, 0x100}, {0x201, 0x101}});
    EXPECT_EQ(engine.getPidAction(20, 0x203), 0u);
    EXPECT_EQ(out.unmatchedComponents(1), "0x0203 audio spa");
    EXPECT_EQ(out.unmatchedComponents(2), "");
    const int pat_v = out.generatorVersion(0x00);
    const int sdt_v = out.generatorVersion(0x11);
    const int pmt_v = out.generatorVersion(0x1000);
    EXPECT_EQ(out.generatorVersion(0x1100), -1);
    EXPECT_EQ(out.generatorVersion(0x1200), -1);

    struct Step {
        const char* what;
        const StreamProgram& sp;
        std::map<int, int> pids;
        int pmt_change;
    };
    // The backup lists two streams, the primary three: its PMT says more.
    const std::vector<Step> steps = {
        {"to the primary", primary, {{0x100, 0x100}, {0x101, 0x101}, {0x102, 0x102}}, 1},
        {"back to the backup", backup, {{0x200, 0x100}, {0x201, 0x101}}, 2},
        {"repeated backup facts", backup, {{0x200, 0x100}, {0x201, 0x101}}, 2},
    };
    for (const Step& step : steps) {
        if (std::string(step.what) == "repeated backup facts") {
            out.updateProgramInformation(backup_facts);
        } else {
            ASSERT_GE(out.activateProgram(step.sp, true), 1) << step.what;
        }
        expectOnAir(step.what, step.sp, step.pids);
        EXPECT_EQ(out.generatorVersion(0x00), pat_v) << step.what;
        EXPECT_EQ(out.generatorVersion(0x11), sdt_v) << step.what;
        EXPECT_EQ(out.generatorVersion(0x1000), (pmt_v + step.pmt_change) % 32) << step.what;
    }
    // The program that went off air routes nothing.
    EXPECT_EQ(engine.getPidAction(19, 0x100), 0u);
    EXPECT_EQ(engine.getPidAction(19, 0x102), 0u);
    EXPECT_EQ(out.programs.at(1).out_streams.count(0x203), 0u);

    // Between equivalent candidates (the backup made like the primary), no version moves.
    out.updateProgramInformation(facts(20, 1, 0x1200, 0x200, 0x201, 0x02, "Backup"));
    const int equal_v = out.generatorVersion(0x1000);
    EXPECT_EQ(equal_v, (pmt_v + 3) % 32);
    ASSERT_EQ(out.activateProgram(primary, true), 2);
    ASSERT_EQ(out.activateProgram(backup, true), 1);
    EXPECT_EQ(out.generatorVersion(0x1000), equal_v);

    // Nothing on air: the program leaves the PAT.
    EXPECT_EQ(out.deactivateProgram(backup), 1);
    EXPECT_TRUE(out.pat.programs.empty());
    EXPECT_EQ(engine.getPidAction(20, 0x200), 0u);

    // The ring rewrites while an output with an identity lives on it, and not after.
    const PidRewriter& rewriter = engine.getTxRing(264 % 256).getRewriter();
    {
        OutputMux other(264);
        ASSERT_TRUE(other.setStableIdentity(5, 0x30));
        other.init();
        EXPECT_TRUE(rewriter.enabled());
    }
    EXPECT_FALSE(rewriter.enabled());
}

}  // namespace
