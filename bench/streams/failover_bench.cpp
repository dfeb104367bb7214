// Failover figures of the real daemon on the network test bed: five times the preferred source
// stops and comes back, with the switching rules as configured (PAT supervision only) and with
// "mux_input_silence_ms" at 200. From the captures on both sides of the device: the time from the
// failed source's last packet in to the backup's first packet out, from the preferred source's
// first packet back in to its first packet out, how soon the output's tables name the new
// program, and the continuity errors around each switch; from the daemon's log: the time from a
// committed configuration edit to its stream being made, and the time of each housekeeping pass.
// Needs root; run it alone (scripts/measure-failover), the engine thread spins on a CPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "capture.h"
#include "daemonbed.h"
#include "switchtimes.h"

namespace {

using daemonbed::Bed;
using daemonbed::lines;
using daemonbed::readFile;
using daemonbed::realtimeNs;

constexpr int CYCLES = 5;

struct Figures {
    std::vector<double> failover_s;
    std::vector<double> back_s;
    std::vector<double> tables_s;
    std::vector<int> cc_errors;
    std::vector<double> reload_s;
    std::vector<double> pass_ms;
};

void summary(const char* what, std::vector<double> v, const char* unit) {
    if (v.empty()) {
        printf("  %-44s no samples\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    printf("  %-44s median %8.3f %s, worst %8.3f %s (n=%zu)\n", what, v[v.size() / 2], unit, v.back(), unit,
           v.size());
}

int tsharkCount(const std::string& pcap, const std::string& filter, uint64_t from, uint64_t to) {
    std::string text;
    testbed::run("tshark -r '" + pcap + "' -d udp.port==1234,mp2t -Y '" + filter +
                     "' -T fields -e frame.time_epoch 2>/dev/null",
                 &text);
    int n = 0;
    for (const std::string& line : lines(text)) {
        const uint64_t ns = static_cast<uint64_t>(std::stod(line) * 1e9);
        n += ns >= from && ns < to;
    }
    return n;
}

// First PAT naming `program` at or after `from`.
uint64_t firstPat(const std::string& pcap, int program, uint64_t from) {
    std::string text;
    testbed::run("tshark -r '" + pcap + "' -d udp.port==1234,mp2t -Y 'mpeg_pat.prog_num == " +
                     std::to_string(program) + "' -T fields -e frame.time_epoch 2>/dev/null",
                 &text);
    for (const std::string& line : lines(text)) {
        const uint64_t ns = static_cast<uint64_t>(std::stod(line) * 1e9);
        if (ns >= from)
            return ns;
    }
    return 0;
}

Figures measure(int silence_ms) {
    Figures f;
    Bed bed;
    bed.configure(0, 3, 1, silence_ms);
    bed.startCaptures();
    bed.startDaemon("--vmodule=housekeeper=1");
    bed.startSource(bed.a);
    bed.startSource(bed.b);
    if (Bed::waitUntil([&] { return bed.activeSource() == Bed::IN_A; }, 20) == 0) {
        ADD_FAILURE() << "source A never on air";
        return f;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::vector<uint64_t> stops, restarts;
    for (int cycle = 0; cycle < CYCLES; ++cycle) {
        stops.push_back(realtimeNs());
        bed.stopSource(bed.a);
        if (Bed::waitUntil([&] { return bed.activeSource() == Bed::IN_B; }, 15) == 0)
            ADD_FAILURE() << "no failover in cycle " << cycle;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        restarts.push_back(realtimeNs());
        bed.startSource(bed.a);
        if (Bed::waitUntil([&] { return bed.activeSource() == Bed::IN_A; }, 20) == 0)
            ADD_FAILURE() << "no switch back in cycle " << cycle;
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    // Configuration reloads: the backup's port edited back and forth.
    for (int i = 0; i < 3; ++i) {
        const uint64_t edit = realtimeNs();
        bed.attribute(Bed::IN_B, "mcast_port", std::to_string(i % 2 ? 5002 : 5004));
        const uint64_t made = Bed::waitUntil(
            [&] { return daemonbed::logged(readFile(bed.log), "created and initialized", edit) != 0; }, 5);
        if (made != 0)
            f.reload_s.push_back(
                static_cast<double>(daemonbed::logged(readFile(bed.log), "created and initialized", edit) -
                                    edit) /
                1e9);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    bed.stopCaptures();

    const std::string out_pcap = bed.dir + "/out.pcap";
    const auto out = testbed::udpTsPackets(testbed::readPcap(out_pcap));
    const auto in_a = testbed::udpTsPackets(testbed::readPcap(bed.dir + "/in.pcap"), 5000);
    for (int cycle = 0; cycle < CYCLES; ++cycle) {
        const testbed::SwitchSeen over = testbed::failoverSeen(in_a, out, stops[cycle], {0x200});
        if (over.found()) {
            const uint64_t first_b = over.out_ns;
            f.failover_s.push_back(over.seconds());
            const uint64_t pat = firstPat(out_pcap, 2, first_b - 1000000000ull);
            if (pat)
                f.tables_s.push_back((static_cast<double>(pat) - static_cast<double>(first_b)) / 1e9);
            f.cc_errors.push_back(
                tsharkCount(out_pcap, "mp2t.cc.drop", first_b - 1000000000ull, first_b + 1000000000ull));
        }
        const testbed::SwitchSeen back = testbed::switchBackSeen(in_a, out, restarts[cycle], {0x100});
        if (back.found())
            f.back_s.push_back(back.seconds());
    }
    for (const std::string& line : lines(readFile(bed.log))) {
        const size_t at = line.find("pass took ");
        if (at != std::string::npos)
            f.pass_ms.push_back(std::stod(line.substr(at + 10)) / 1000.0);
    }
    bed.keepFiles(::testing::Test::HasFailure());
    return f;
}

void print(const char* mode, const Figures& f) {
    printf("%s\n", mode);
    summary("failover (last packet in -> backup out)", f.failover_s, "s");
    summary("switch back (first packet in -> out)", f.back_s, "s");
    summary("PAT of the backup after its first packet", f.tables_s, "s");
    std::string cc;
    for (int n : f.cc_errors)
        cc += std::to_string(n) + " ";
    printf("  %-44s %s\n", "continuity errors within 1 s of each failover", cc.c_str());
    summary("configuration edit -> stream made", f.reload_s, "s");
    summary("housekeeping pass (sync, interfaces, status)", f.pass_ms, "ms");
}

TEST(FailoverFigures, PatSupervisionAndSilenceDetection) {
    const Figures plain = measure(0);
    const Figures fast = measure(200);
    print("PAT supervision only (mux_input_silence_ms absent):", plain);
    print("mux_input_silence_ms = 200:", fast);
    EXPECT_EQ(plain.failover_s.size(), static_cast<size_t>(CYCLES));
    EXPECT_EQ(fast.failover_s.size(), static_cast<size_t>(CYCLES));
}

}  // namespace
