// What a receiver downstream sees across a failover and the switch back, on the real daemon: two
// ffmpeg sources with different program numbers, PMT PIDs and elementary-stream PIDs. With a
// stable identity the output keeps its program, PMT PID, service and PIDs and shows no
// continuity error; on every output the first PCR of each new source carries the
// discontinuity indicator. Without it the output changes program at each switch, and the
// continuity errors that costs are printed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

#include "daemonbed.h"

namespace {

using daemonbed::Bed;
using daemonbed::lines;
using daemonbed::readFile;
using daemonbed::realtimeNs;
using daemonbed::tshark;

constexpr uint64_t S = 1000000000ull;
constexpr int PROGRAM = 100;
constexpr int PMT_PID = 0x1020;

struct Timeline {
    uint64_t a_on = 0;     // A seen on air
    uint64_t a_stop = 0;   // A stopped
    uint64_t b_on = 0;     // B seen on air
    uint64_t a_again = 0;  // A started again
    uint64_t a_back = 0;   // A seen on air again
    uint64_t end = 0;
};

class Identity : public ::testing::Test {
  protected:
    ~Identity() override { bed.keepFiles(HasFailure()); }

    uint64_t expectOnAir(int source, double seconds) {
        const uint64_t at = Bed::waitUntil([&] { return bed.activeSource() == source; }, seconds);
        EXPECT_NE(at, 0u) << "source " << source << " not on air within " << seconds << " s";
        return at;
    }

    // A on air, A fails, B on air, A back after the 2 s switch-back time.
    Timeline failoverAndBack(bool stable) {
        Timeline t;
        bed.configure(0, 2, 1);
        if (stable) {
            bed.attribute(Bed::OUT, "output_program_number", std::to_string(PROGRAM));
            bed.attribute(Bed::OUT, "output_pmt_pid", std::to_string(PMT_PID));
        }
        bed.startCaptures(false);
        bed.startDaemon();
        bed.startSource(bed.a);
        bed.startSource(bed.b);
        t.a_on = expectOnAir(Bed::IN_A, 20);
        if (t.a_on == 0)
            return t;
        std::this_thread::sleep_for(std::chrono::seconds(4));
        t.a_stop = realtimeNs();
        bed.stopSource(bed.a);
        t.b_on = expectOnAir(Bed::IN_B, 15);
        std::this_thread::sleep_for(std::chrono::seconds(4));
        t.a_again = realtimeNs();
        bed.startSource(bed.a);
        t.a_back = expectOnAir(Bed::IN_A, 20);
        std::this_thread::sleep_for(std::chrono::seconds(4));
        t.end = realtimeNs();
        bed.stopCaptures();
        return t;
    }

    // Output times (realtime ns) of the PCR packets that carry the discontinuity indicator, and
    // of all PCR packets.
    static void pcrs(const std::vector<daemonbed::PacketAt>& packets, std::vector<uint64_t>* flagged,
                     std::vector<uint64_t>* all) {
        for (const auto& p : packets) {
            const auto& b = p.bytes;
            if ((b[3] & 0x20) == 0 || b[4] == 0 || (b[5] & 0x10) == 0)
                continue;
            all->push_back(p.ns);
            if (b[5] & 0x80)
                flagged->push_back(p.ns);
        }
    }

    // Continuity errors tshark finds on the output after `from`.
    std::vector<std::string> continuityErrors(uint64_t from) {
        std::vector<std::string> errors;
        for (const auto& row :
             tshark(bed.dir + "/out.pcap", testbed::CONTINUITY_ERRORS, "-e frame.time_epoch -e mp2t.pid")) {
            if (row.size() == 2 && static_cast<uint64_t>(std::stod(row[0]) * 1e9) >= from)
                errors.push_back(row[1] + " at " + row[0]);
        }
        return errors;
    }

    // The first PCR of each source carries the flag: the first one on air, the backup's first
    // after the failure and A's first after its return; no other PCR does. (The sources' own
    // PCRs carry no flag.)
    void expectDiscontinuityAtEachSwitch(const Timeline& t) {
        std::vector<uint64_t> flagged, all;
        pcrs(daemonbed::tsPackets(daemonbed::readPcap(bed.dir + "/out.pcap")), &flagged, &all);
        ASSERT_EQ(flagged.size(), 3u);
        EXPECT_EQ(flagged[0], all.front());
        EXPECT_GT(flagged[1], t.a_stop);
        EXPECT_LT(flagged[1], t.b_on + S);
        EXPECT_GT(flagged[2], t.a_again);
        EXPECT_LT(flagged[2], t.a_back + S);
    }

    Bed bed;
};

TEST_F(Identity, StableIdentityAcrossFailoverAndBack) {
    const Timeline t = failoverAndBack(true);
    ASSERT_NE(t.a_back, 0u) << readFile(bed.log);
    const std::string pcap = bed.dir + "/out.pcap";
    struct Phase {
        const char* name;
        uint64_t from, to;
    };
    const std::vector<Phase> phases = {
        {"A", t.a_on + S, t.a_stop}, {"B", t.b_on + S, t.a_again}, {"A again", t.a_back + S, t.end}};
    auto inPhase = [](const std::string& epoch, const Phase& p) {
        const uint64_t ns = static_cast<uint64_t>(std::stod(epoch) * 1e9);
        return ns >= p.from && ns < p.to;
    };
    const auto pats =
        tshark(pcap, "mpeg_pat", "-e frame.time_epoch -e mpeg_pat.prog_num -e mpeg_pat.prog_map_pid");
    const auto pmts = tshark(pcap, "mpeg_pmt",
                             "-e frame.time_epoch -e mpeg_pmt.pg_num -e mpeg_pmt.pcr_pid -e "
                             "mpeg_pmt.stream.elementary_pid");
    const auto sdts = tshark(pcap, "dvb_sdt",
                             "-e frame.time_epoch -e dvb_sdt.svc.id -e mpeg_descr.svc.svc_name -e "
                             "mpeg_descr.svc.provider_name -e mp2t.pid");
    const auto frames = daemonbed::readPcap(pcap);
    for (const Phase& p : phases) {
        SCOPED_TRACE(p.name);
        ASSERT_LT(p.from, p.to);
        size_t seen = 0;
        for (const auto& row : pats) {
            if (row.size() == 3 && inPhase(row[0], p)) {
                ++seen;
                EXPECT_EQ(std::stoi(row[1], nullptr, 0), PROGRAM);
                EXPECT_EQ(std::stoi(row[2], nullptr, 0), PMT_PID);
            }
        }
        EXPECT_GE(seen, 2u);
        seen = 0;
        for (const auto& row : pmts) {
            if (row.size() == 4 && inPhase(row[0], p)) {
                ++seen;
                EXPECT_EQ(std::stoi(row[1], nullptr, 0), PROGRAM);
                // A's PIDs, whichever source is on air.
                EXPECT_EQ(std::stoi(row[2], nullptr, 0), 0x100);
                std::set<int> pids;
                for (const std::string& pid : testbed::split(row[3], ','))
                    pids.insert(std::stoi(pid, nullptr, 0));
                EXPECT_EQ(pids, (std::set<int>{0x100, 0x101}));
            }
        }
        EXPECT_GE(seen, 2u);
        seen = 0;
        for (const auto& row : sdts) {
            if (row.size() == 5 && inPhase(row[0], p)) {
                ++seen;
                EXPECT_EQ(std::stoi(row[1], nullptr, 0), PROGRAM);
                EXPECT_EQ(row[2], "Alpha");
                EXPECT_EQ(row[3], "Tavrel");
            }
        }
        EXPECT_GE(seen, 2u);
        // Only the output's PIDs: the tables and A's elementary streams.
        std::set<int> pids;
        for (const auto& packet : daemonbed::tsPackets(frames))
            if (packet.ns >= p.from && packet.ns < p.to)
                pids.insert(packet.pid());
        EXPECT_EQ(pids, (std::set<int>{0x00, 0x11, PMT_PID, 0x100, 0x101}));

        const std::string probe = daemonbed::ffprobe(
            frames, p.from, p.to, bed.dir + "/phase_" + std::to_string(&p - phases.data()) + ".ts");
        EXPECT_NE(probe.find("program_num=" + std::to_string(PROGRAM) + "|"), std::string::npos) << probe;
        EXPECT_NE(probe.find("codec_name=mpeg2video"), std::string::npos) << probe;
        EXPECT_NE(probe.find("codec_name=mp2"), std::string::npos) << probe;
    }

    // Across both switches: no continuity error, by tshark and by our probe.
    EXPECT_EQ(continuityErrors(t.a_on), std::vector<std::string>{});
    std::string report;
    testbed::run(
        std::string(TSINFO_BINARY) + " --monitor --json --dst " + Bed::OUTPUT_GROUP + ":1234 '" + pcap + "'",
        &report);
    const nlohmann::json j = nlohmann::json::parse(report, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << report;
    EXPECT_EQ(j["errors"]["Continuity_count_error"], 0) << j["events"].dump(1);
    ASSERT_EQ(j["programs"].size(), 1u) << j["programs"].dump(1);
    EXPECT_EQ(j["programs"][0]["program_number"], PROGRAM);
    expectDiscontinuityAtEachSwitch(t);

    // The status shows the identity's mapping: both sources carry all their components.
    EXPECT_EQ(bed.candidateValue(Bed::IN_B, "unmatched_components"), "");
    printf("stable identity: 0 continuity errors over 2 switches\n");
}

// Without the identity each source is a program of its own: the program changes at each
// switch, its first PCR is flagged all the same, and the continuity errors are the figure.
TEST_F(Identity, DefaultOutputMarksEachNewSource) {
    const Timeline t = failoverAndBack(false);
    ASSERT_NE(t.a_back, 0u) << readFile(bed.log);
    expectDiscontinuityAtEachSwitch(t);
    const std::vector<std::string> errors = continuityErrors(t.a_on);
    printf("default identity: %zu continuity errors over 2 switches (%.1f per switch)\n", errors.size(),
           static_cast<double>(errors.size()) / 2);
    for (const std::string& e : errors)
        printf("  PID %s\n", e.c_str());
}

}  // namespace
