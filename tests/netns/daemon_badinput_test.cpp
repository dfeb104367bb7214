// Garbage into a running daemon: while it carries two outputs from two healthy ffmpeg sources,
// a sender of our own floods the same link, as fast as it can for 10 s, with datagrams that no
// well-behaved sender makes (testbed::BadTraffic): to the two inputs on air, to a third input
// that feeds no output and gets a PAT of 200 programs and a PMT of 100 streams, and to groups
// and ports that nobody receives. The daemon must stay up, keep both outputs on the sources they
// had, take over no table from the garbage, pass on none of it, keep its log to a few lines per
// second, and the outputs must stay valid for tsinfo --monitor.
//
// The garbage never uses the elementary-stream PIDs of the sources on air: those packets are
// forwarded unchanged by design, so damage there would be the sender's and would reach any
// receiver. Everything else of those inputs is fair game, their PSI PIDs above all. The big PAT
// goes to an input of its own because a PAT that replaced an on-air input's would rightly change
// the outputs. Traffic to nobody does use those PIDs: taken in, it would break the outputs.
//
// The flood shares the link, and the sender's CPU, with the sources: a packet of theirs lost
// on the way in reaches the output with the same counters. The input link is captured too, and a
// continuity error that the source's streams already had on arrival is not held against the
// daemon.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "badtraffic.h"
#include "daemonbed.h"
#include "stallwatch.h"
#include "tsprobe.h"

namespace {

using daemonbed::Bed;
using daemonbed::readFile;
using daemonbed::realtimeNs;
using testbed::BadTraffic;

constexpr int IN_C = 13;
constexpr int OUT_2 = 22;
constexpr double GARBAGE_SECONDS = 10;
// A message that the garbage can set off many times a second must be rate-limited: over the
// garbage, after the one-off lines of the tables it brings, no more than this many lines a second.
constexpr double LOG_LINES_PER_SECOND = 5;

struct Output {
    int id;
    std::string group;
    int port;
    int source;
    std::set<int> pids;  // all the output may carry
};

// First-priority errors that tsinfo --monitor finds in the capture of one output; those within a
// stall of the machine long enough to explain them, and continuity errors that the source's own
// packets already had on arrival, are listed apart.
struct Verdict {
    nlohmann::json report;
    std::vector<std::string> errors;
    std::vector<std::string> excused;
};

// A continuity error seen on the input link: the PID, what the probe said and when.
struct InputLoss {
    int pid;
    std::string detail;
    uint64_t ns;
};

uint64_t firstDatagramNs(const std::vector<daemonbed::Captured>& frames, const Output& o) {
    in_addr group{};
    inet_pton(AF_INET, o.group.c_str(), &group);
    for (const auto& f : frames) {
        if (f.bytes.size() >= 42 && f.bytes[23] == 17 && memcmp(f.bytes.data() + 30, &group, 4) == 0 &&
            (f.bytes[36] << 8 | f.bytes[37]) == o.port)
            return f.ns;
    }
    return 0;
}

nlohmann::json monitor(const std::string& pcap, const Output& o) {
    std::string text;
    testbed::run(std::string(TSINFO_BINARY) + " --monitor --json --dst " + o.group + ":" +
                     std::to_string(o.port) + " '" + pcap + "'",
                 &text);
    return tsprobe::parse(text);
}

// The continuity errors of a source's elementary streams as they arrived, garbage and all on the
// same group and port: the garbage never uses those PIDs.
std::vector<InputLoss> inputLosses(const std::string& pcap, const std::vector<daemonbed::Captured>& frames,
                                   const Output& source, const std::set<int>& pids) {
    std::vector<InputLoss> out;
    const nlohmann::json report = monitor(pcap, source);
    for (const tsprobe::Error& e : tsprobe::firstPriorityErrors(report, firstDatagramNs(frames, source))) {
        const nlohmann::json j = nlohmann::json::parse(e.text);
        if (e.indicator == "Continuity_count_error" && pids.count(j.value("pid", -1)) != 0)
            out.push_back({j.value("pid", -1), j.value("detail", ""), e.ns});
    }
    return out;
}

Verdict probe(const std::string& pcap, const std::vector<daemonbed::Captured>& frames, const Output& o,
              const testbed::StallWatch& stalls, const std::vector<InputLoss>& arrived_broken) {
    Verdict v;
    v.report = monitor(pcap, o);
    if (v.report.is_discarded()) {
        v.errors.push_back("no report");
        return v;
    }
    for (const tsprobe::Error& e : tsprobe::firstPriorityErrors(v.report, firstDatagramNs(frames, o))) {
        // A table that came late, or packets lost, while the machine itself stood still for a
        // tenth of a second (tables leave every 400 ms and may be 500 ms apart).
        if (e.ns != 0 && stalls.stalledWithin(e.ns - 1000000000ull, e.ns + 1000000ull) >= 100000000ull) {
            v.excused.push_back(e.text);
            continue;
        }
        // Elementary streams go out unchanged: a packet lost before the daemon leaves the same
        // counters on the output, a moment later.
        const nlohmann::json j = nlohmann::json::parse(e.text);
        const bool arrived_so =
            e.indicator == "Continuity_count_error" &&
            std::any_of(arrived_broken.begin(), arrived_broken.end(), [&](const InputLoss& l) {
                return l.pid == j.value("pid", -1) && l.detail == j.value("detail", "") &&
                       e.ns + 1000000000ull >= l.ns && e.ns <= l.ns + 2000000000ull;
            });
        (arrived_so ? v.excused : v.errors).push_back(e.text + (arrived_so ? " (so on arrival)" : ""));
    }
    return v;
}

class BadInput : public ::testing::Test {
  protected:
    ~BadInput() override { bed.keepFiles(HasFailure()); }
    Bed bed;
};

TEST_F(BadInput, GarbageLeavesTheOutputsValidAndTheDaemonUp) {
    bed.inputMtu(9000);
    const daemonbed::Source c{3, -1, -1, "239.1.1.3", 5004};
    bed.input(Bed::IN_A, bed.a);
    bed.input(Bed::IN_B, bed.b);
    bed.input(IN_C, c);
    const Output outputs[] = {
        {Bed::OUT, Bed::OUTPUT_GROUP, 1234, Bed::IN_A, {0x00, 0x11, bed.a.pmt_pid, 0x100, 0x101}},
        {OUT_2, "239.2.2.3", 1236, Bed::IN_B, {0x00, 0x11, bed.b.pmt_pid, 0x200, 0x201}},
    };
    for (const Output& o : outputs)
        bed.output(o.id, o.group, o.port);
    bed.route(1, Bed::IN_A, Bed::OUT, 1);
    bed.route(2, Bed::IN_B, Bed::OUT, 2);
    bed.route(3, Bed::IN_B, OUT_2, 1);
    bed.route(4, Bed::IN_A, OUT_2, 2);
    bed.settings(0, 3, 1);
    bed.startDaemon();
    bed.startSource(bed.a);
    bed.startSource(bed.b);
    ASSERT_NE(
        Bed::waitUntil(
            [&] { return bed.activeSource(Bed::OUT) == Bed::IN_A && bed.activeSource(OUT_2) == Bed::IN_B; },
            30),
        0u)
        << readFile(bed.log);
    // The capture begins once both are on air, so that the probe sees only what the garbage met.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // The input link only for the two healthy sources' datagrams (garbage to them included): the
    // capture must keep up with the garbage.
    bed.startCaptures(true, "udp and ((dst host " + bed.a.group + " and dst port " +
                                std::to_string(bed.a.port) + ") or (dst host " + bed.b.group +
                                " and dst port " + std::to_string(bed.b.port) + "))");
    std::this_thread::sleep_for(std::chrono::seconds(1));

    std::vector<BadTraffic::Target> targets;
    for (const daemonbed::Source* s : {&bed.a, &bed.b}) {
        BadTraffic::Target t;
        t.group = s->group;
        t.port = s->port;
        t.program = s->program;
        t.pmt_pid = s->pmt_pid;
        t.spared = {s->first_pid, s->first_pid + 1};
        targets.push_back(t);
    }
    BadTraffic::Target big;
    big.group = c.group;
    big.port = c.port;
    big.big_tables = true;
    targets.push_back(big);
    const std::vector<BadTraffic::Elsewhere> elsewhere = {{"239.1.1.9", 5000},
                                                          {"239.1.1.1", 5099},
                                                          {"239.1.1.1", 5002},
                                                          {"239.1.1.2", 5000},
                                                          {"198.18.1.2", 5000}};
    const uint32_t seed = static_cast<uint32_t>(realtimeNs());
    const BadTraffic traffic(targets, elsewhere, seed);

    testbed::StallWatch stalls;
    const uint64_t garbage_from = realtimeNs();
    const BadTraffic::Figures sent = traffic.send(bed.src, bed.in.a, GARBAGE_SECONDS, 0);
    const uint64_t garbage_to = realtimeNs();
    // Long enough for a PAT timeout and a switch that the garbage might have caused.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    stalls.stop();

    printf("bad traffic (seed %u): %llu frames in %.1f s, %.0f frames/s, %.1f Mbit/s, %llu refused\n", seed,
           static_cast<unsigned long long>(sent.total_frames), sent.seconds,
           static_cast<double>(sent.total_frames) / sent.seconds,
           static_cast<double>(sent.bytes) * 8 / sent.seconds / 1e6,
           static_cast<unsigned long long>(sent.send_errors));
    for (int k = 0; k < BadTraffic::KINDS; ++k)
        printf("  %-28s %10llu\n", BadTraffic::name(static_cast<BadTraffic::Kind>(k)),
               static_cast<unsigned long long>(sent.frames[k]));
    EXPECT_GT(sent.total_frames, 10000u);
    for (int k = 0; k < BadTraffic::KINDS; ++k)
        EXPECT_GT(sent.frames[k], 0u) << BadTraffic::name(static_cast<BadTraffic::Kind>(k));

    // --- Up, on the same sources, and no switch at all meanwhile.
    EXPECT_TRUE(bed.daemonRunning());
    for (const Output& o : outputs)
        EXPECT_EQ(bed.activeSource(o.id), o.source) << "output " << o.id;
    bed.stopCaptures();

    // --- The log: nothing taken over from the garbage on the inputs on air, the big tables
    // taken over on the third input, and no more than a few lines a second.
    const std::string log = readFile(bed.log);
    std::string big_input;  // "IM <sid>" of the third input
    for (const daemonbed::LogLine& l : daemonbed::timedLog(log)) {
        const size_t at = l.text.find(" new program 200 PMT PID " +
                                      std::to_string(BadTraffic::BIG_PAT_FIRST_PMT_PID + 199));
        if (at != std::string::npos)
            big_input = l.text.substr(l.text.rfind("IM ", at), at - l.text.rfind("IM ", at));
    }
    EXPECT_FALSE(big_input.empty()) << "the PAT of 200 programs was not taken over";
    size_t big_pmt = 0, lines_during = 0, lines_late = 0;
    std::map<std::string, size_t> sites;
    const uint64_t late_from = garbage_from + 3000000000ull;
    for (const daemonbed::LogLine& l : daemonbed::timedLog(log)) {
        if (l.ns < garbage_from)
            continue;
        if (!big_input.empty() &&
            l.text.find(big_input + " PMT section 0/0, version -1 -> 0 for program 1") != std::string::npos)
            ++big_pmt;
        for (const char* table : {" PAT section ", " PMT section ", " SDT section ", " NIT section ",
                                  " no PAT for ", " switch to ", " deactivate ", " activate "}) {
            if (l.text.find(table) != std::string::npos &&
                (big_input.empty() || l.text.find(big_input + " ") == std::string::npos))
                ADD_FAILURE() << "after the garbage began: " << l.text;
        }
        EXPECT_EQ(l.text.find("Check failed"), std::string::npos) << l.text;
        if (l.ns > garbage_to + 1000000000ull)
            continue;
        ++lines_during;
        if (l.ns >= late_from) {
            ++lines_late;
            ++sites[daemonbed::logSite(l.text)];
        }
    }
    EXPECT_EQ(big_pmt, 1u) << "the PMT of 100 streams taken over once";
    const double late_seconds = static_cast<double>(garbage_to + 1000000000ull - late_from) / 1e9;
    printf("daemon log: %zu lines during the garbage, %zu in its last %.1f s (%.1f a second)\n", lines_during,
           lines_late, late_seconds, static_cast<double>(lines_late) / late_seconds);
    for (const auto& [site, n] : sites)
        printf("  %6zu  %s\n", n, site.empty() ? "(continued lines)" : site.c_str());
    EXPECT_LE(static_cast<double>(lines_late) / late_seconds, LOG_LINES_PER_SECOND);

    // --- The outputs as the probe sees them, and nothing of the garbage on them.
    const std::string pcap = bed.dir + "/out.pcap";
    const auto frames = daemonbed::readPcap(pcap);
    const std::string in_pcap = bed.dir + "/in.pcap";
    const auto in_frames = daemonbed::readPcap(in_pcap);
    // Only a capture that lost nothing tells what arrived.
    const bool input_whole =
        readFile(bed.dir + "/tcpdump_in.log").find("\n0 packets dropped by kernel") != std::string::npos;
    printf("input capture: %zu frames, %s\n", in_frames.size(),
           input_whole ? "none dropped" : "some dropped");
    for (const Output& o : outputs) {
        SCOPED_TRACE("output " + std::to_string(o.id));
        const daemonbed::Source& s = o.source == Bed::IN_A ? bed.a : bed.b;
        std::vector<InputLoss> arrived_broken;
        if (input_whole)
            arrived_broken = inputLosses(in_pcap, in_frames, Output{o.source, s.group, s.port, o.source, {}},
                                         {s.first_pid, s.first_pid + 1});
        printf("output %d: %zu continuity errors of its source's streams on arrival\n", o.id,
               arrived_broken.size());
        const Verdict v = probe(pcap, frames, o, stalls, arrived_broken);
        for (const std::string& e : v.excused)
            printf("output %d: excused: %s\n", o.id, e.c_str());
        EXPECT_TRUE(v.errors.empty()) << "first-priority errors:\n"
                                      << [&] {
                                             std::string all;
                                             for (const std::string& e : v.errors)
                                                 all += e + "\n";
                                             return all;
                                         }();
        if (v.report.is_discarded())
            continue;
        EXPECT_GT(v.report["duration_s"].get<double>(), GARBAGE_SECONDS);
        for (const auto& p : v.report["pids"])
            EXPECT_EQ(o.pids.count(p["pid"].get<int>()), 1u) << "PID on the output: " << p.dump();
        ASSERT_EQ(v.report["programs"].size(), 1u) << v.report["programs"].dump();
        EXPECT_EQ(v.report["programs"][0]["pmt_pid"].get<int>(),
                  o.source == Bed::IN_A ? bed.a.pmt_pid : bed.b.pmt_pid);
    }
}

}  // namespace
