// The engine end to end on the test bed: ffmpeg sends a two-program TS as multicast into the
// device namespace, where the engine and the Muxer (set up by the driver as the stream manager
// will) remultiplex one program onto an output stream that a sink captures, and switch to the
// other program halfway. tshark and ffprobe judge what arrives; the captures on both sides of
// the device and the engine's log give what was forwarded and when.
//
// The machine is shared and the source is live, so what is asserted holds however the machine
// stalls the engine or the source: every packet forwarded once and in order, valid tables often
// enough, and no PCR packet leaving before its line plus the delay. How closely the output
// follows its schedule is printed here and measured by bench/net/engine_pacing_bench.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "enginebed.h"
#include "forwarding.h"
#include "net/netutils.h"
#include "pcrtiming.h"
#include "stallwatch.h"

namespace {

using testbed::Bytes;
using testbed::CapturedFrame;
using testbed::CapturedTs;
using testbed::EngineBed;

constexpr int P1_VIDEO = EngineBed::P1_VIDEO, P1_AUDIO = EngineBed::P1_AUDIO, P1_PMT = EngineBed::P1_PMT;
constexpr int P2_VIDEO = EngineBed::P2_VIDEO, P2_AUDIO = EngineBed::P2_AUDIO, P2_PMT = EngineBed::P2_PMT;
constexpr unsigned OUTPUT_SID = 256;

uint64_t realtimeNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty())
            out.push_back(line);
    }
    return out;
}

class EngineRemux : public ::testing::Test {
  protected:
    EngineRemux() : bed(ENGINE_DRIVER) {}
    ~EngineRemux() override {
        if (HasFailure()) {
            bed.keepFiles();
            printf("test bed files kept in %s\n", bed.dir().c_str());
        }
    }

    // Malformed datagrams to the input's address, sent from the source namespace.
    void sendMalformed() {
        testbed::EnterNamespace enter(bed.src);
        const int sock = socket(AF_PACKET, SOCK_RAW, 0);
        ASSERT_GE(sock, 0);
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = net::getIfIndex(bed.in.a);
        to.sll_halen = 6;
        auto frame = [&](unsigned payload, int broken_sync) {
            Bytes f(42 + payload, 0xEE);
            EXPECT_EQ(net::makeUdpHeader(bed.in.a, EngineBed::INPUT_GROUP, payload, f.data()), 42);
            f[36] = EngineBed::INPUT_PORT >> 8;
            f[37] = EngineBed::INPUT_PORT & 0xFF;
            for (size_t o = 42; o + 188 <= f.size(); o += 188) {
                f[o] = 0x47;
                f[o + 1] = P1_VIDEO >> 8;
                f[o + 2] = P1_VIDEO & 0xFF;
                f[o + 3] = 0x10;
            }
            if (broken_sync >= 0)
                f[42 + 188 * static_cast<unsigned>(broken_sync)] = 0x00;
            return f;
        };
        const Bytes frames[] = {frame(187, -1), frame(958, -1), frame(7 * 188, 2), frame(8 * 188, -1)};
        for (const Bytes& f : frames) {
            memcpy(to.sll_addr, f.data(), 6);
            EXPECT_EQ(sendto(sock, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
                      static_cast<ssize_t>(f.size()));
        }
        close(sock);
    }
    std::vector<std::vector<std::string>> tshark(const std::string& filter, const std::string& fields) {
        std::string text;
        testbed::run("tshark -r '" + bed.path("out.pcap") +
                         "' -d udp.port==" + std::to_string(EngineBed::OUTPUT_PORT) + ",mp2t -Y '" + filter +
                         "' -T fields -E separator=';' -E aggregator=, " + fields + " 2>/dev/null",
                     &text);
        std::vector<std::vector<std::string>> rows;
        for (const std::string& line : lines(text))
            rows.push_back(testbed::split(line, ';'));
        return rows;
    }
    // The TS of the output's frames captured in [from, to), as a file, and what ffprobe says.
    std::string ffprobe(const std::vector<CapturedFrame>& frames, uint64_t from, uint64_t to,
                        const std::string& name) {
        const std::string path = bed.path(name);
        std::ofstream ts(path, std::ios::binary);
        for (const CapturedFrame& f : frames) {
            if (f.ns >= from && f.ns < to && f.bytes.size() == 230)
                ts.write(reinterpret_cast<const char*>(f.bytes.data() + 42), 188);
        }
        ts.close();
        std::string text;
        testbed::run(
            "ffprobe -hide_banner -loglevel error -show_programs -of compact=p=1:nk=0 '" + path + "'", &text);
        return text;
    }

    EngineBed bed;
};

TEST_F(EngineRemux, ProgramReceivedRegeneratedAndPacedOnTheWire) {
    testbed::StallWatch stalls;
    ASSERT_TRUE(bed.startCaptures());
    ASSERT_TRUE(bed.startDriver("--unbuilt_output=not.an.address")) << bed.driverLog();
    ASSERT_TRUE(bed.startSource(40)) << bed.driverLog();
    const auto on_air = std::chrono::steady_clock::now();
    const uint64_t on_air_ns = realtimeNs();

    std::this_thread::sleep_until(on_air + std::chrono::seconds(8));
    sendMalformed();
    std::this_thread::sleep_until(on_air + std::chrono::seconds(12));
    const uint64_t switch_ns = realtimeNs();
    ASSERT_TRUE(bed.switchProgram());
    std::this_thread::sleep_until(on_air + std::chrono::milliseconds(15500));
    bed.stopSource();
    // Everything queued leaves within the delay, however far it has grown (0.55 s at most).
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    bed.stopCaptures();
    bed.stopDriver();
    stalls.stop();
    const std::string driver_log = bed.driverLog();
    uint64_t longest_stall = 0;
    for (const testbed::StallWatch::Stall& s : stalls.stalls())
        longest_stall = std::max(longest_stall, s.to_ns - s.from_ns);
    printf("the machine stood still %zu times (%s watchers), at most %.1f ms\n", stalls.stalls().size(),
           stalls.realTime() ? "real-time" : "ordinary", static_cast<double>(longest_stall) / 1e6);

    // What follows judges the engine by the captures: they must hold every frame.
    for (const char* capture : {"tcpdump_in.log", "tcpdump_out.log"}) {
        const std::string stats = testbed::readFile(bed.path(capture));
        EXPECT_TRUE(stats.rfind("\n0 packets dropped by kernel") != std::string::npos ||
                    stats.rfind("0 packets dropped by kernel", 0) == 0)
            << capture << ":\n"
            << stats;
    }

    // Every frame on the output link is one TS packet behind the output's header; the output
    // whose header could not be built sent nothing.
    unsigned char header[42];
    {
        testbed::EnterNamespace enter(bed.dut);
        ASSERT_EQ(net::makeUdpHeader(bed.out.a, EngineBed::OUTPUT_GROUP, 188, header), 42);
    }
    const std::vector<CapturedFrame> frames = testbed::readPcap(bed.path("out.pcap"));
    ASSERT_GT(frames.size(), 1000u);
    size_t bad_frames = 0;
    for (const CapturedFrame& f : frames)
        bad_frames += f.bytes.size() != 230 || memcmp(f.bytes.data(), header, 42) != 0;
    EXPECT_EQ(bad_frames, 0u);
    EXPECT_NE(driver_log.find("SID 257 has no output header, PSI/SI packet not sent"), std::string::npos);
    EXPECT_EQ(driver_log.find("SID 256 has no output header"), std::string::npos);

    // Tables as tshark decodes them, before and after the switch.
    struct Phase {
        const char* name;
        uint64_t from, to;
        int program, pmt_pid, pcr_pid;
        std::string streams, service;
    };
    const Phase phases[] = {
        // Until it is on air the output's tables are empty.
        {"program 1", on_air_ns + 600000000ull, switch_ns, 1, P1_PMT, P1_VIDEO, "256,257", "Alpha One"},
        {"program 2", switch_ns + 500000000ull, UINT64_MAX, 2, P2_PMT, P2_VIDEO, "258,259", "Beta Two"},
    };
    auto inPhase = [](const std::string& epoch, const Phase& p) {
        const uint64_t ns = static_cast<uint64_t>(std::stod(epoch) * 1e9);
        return ns >= p.from && ns < p.to;
    };
    std::set<int> pat_versions[2];
    for (int i = 0; i < 2; ++i) {
        const Phase& p = phases[i];
        SCOPED_TRACE(p.name);
        size_t pats = 0, pmts = 0, sdts = 0;
        for (const auto& row : tshark("mpeg_pat",
                                      "-e frame.time_epoch -e mpeg_pat.version -e mpeg_pat.prog_num "
                                      "-e mpeg_pat.prog_map_pid")) {
            ASSERT_EQ(row.size(), 4u);
            if (!inPhase(row[0], p))
                continue;
            ++pats;
            pat_versions[i].insert(std::stoi(row[1], nullptr, 0));
            EXPECT_EQ(std::stoi(row[2], nullptr, 0), p.program);
            EXPECT_EQ(std::stoi(row[3], nullptr, 0), p.pmt_pid);
        }
        for (const auto& row : tshark("mpeg_pmt",
                                      "-e frame.time_epoch -e mp2t.pid -e mpeg_pmt.pg_num "
                                      "-e mpeg_pmt.pcr_pid -e mpeg_pmt.stream.elementary_pid")) {
            ASSERT_EQ(row.size(), 5u);
            if (!inPhase(row[0], p))
                continue;
            ++pmts;
            EXPECT_EQ(std::stoi(row[1], nullptr, 0), p.pmt_pid);
            EXPECT_EQ(std::stoi(row[2], nullptr, 0), p.program);
            EXPECT_EQ(std::stoi(row[3], nullptr, 0), p.pcr_pid);
            std::vector<int> pids;
            for (const std::string& s : testbed::split(row[4], ','))
                pids.push_back(std::stoi(s, nullptr, 0));
            std::sort(pids.begin(), pids.end());
            std::string joined;
            for (int pid : pids)
                joined += (joined.empty() ? "" : ",") + std::to_string(pid);
            EXPECT_EQ(joined, p.streams);
        }
        for (const auto& row : tshark("dvb_sdt",
                                      "-e frame.time_epoch -e dvb_sdt.svc.id "
                                      "-e mpeg_descr.svc.provider_name -e mpeg_descr.svc.svc_name")) {
            ASSERT_EQ(row.size(), 4u);
            if (!inPhase(row[0], p))
                continue;
            ++sdts;
            EXPECT_EQ(std::stoi(row[1], nullptr, 0), p.program);
            EXPECT_EQ(row[2], "Tavrel");
            EXPECT_EQ(row[3], p.service);
        }
        // Each phase lasts seconds: the tables recur.
        EXPECT_GE(pats, 4u);
        EXPECT_GE(pmts, 4u);
        EXPECT_GE(sdts, 4u);
    }
    ASSERT_EQ(pat_versions[0].size(), 1u);
    ASSERT_EQ(pat_versions[1].size(), 1u);
    EXPECT_NE(*pat_versions[0].begin(), *pat_versions[1].begin());

    // No packet lost or repeated on any output PID.
    EXPECT_TRUE(tshark(testbed::CONTINUITY_ERRORS, "-e mp2t.pid").empty());

    // Tables as often as monitoring probes demand: PAT and PMT sections at most 0.5 s apart, SDT
    // at most 2 s, over the whole capture, across the switch too. Time the machine itself stood
    // still is beyond any margin the transmit thread can keep, and is not counted.
    const std::vector<CapturedTs> out_packets = testbed::udpTsPackets(frames);
    for (const auto& [pid, limit_ms] :
         std::vector<std::pair<int, double>>{{0x00, 500}, {P1_PMT, 500}, {P2_PMT, 500}, {0x11, 2000}}) {
        const testbed::Repetition r = testbed::sectionRepetition(out_packets, pid);
        double longest_ms = 0;
        for (size_t k = 1; k < r.starts.size(); ++k) {
            const uint64_t stalled = stalls.stalledWithin(r.starts[k - 1], r.starts[k]);
            longest_ms =
                std::max(longest_ms, static_cast<double>(r.starts[k] - r.starts[k - 1] - stalled) / 1e6);
        }
        printf("PID 0x%04x: %zu sections, at most %.1f ms apart, %.1f ms without the machine's stalls\n", pid,
               r.sections, r.longest_ms, longest_ms);
        EXPECT_GE(r.sections, 5u) << pid;
        EXPECT_LT(longest_ms, limit_ms) << pid;
    }

    // ffprobe finds exactly the program on air, with its video and audio.
    for (const Phase& p : phases) {
        SCOPED_TRACE(p.name);
        const std::string probe = ffprobe(frames, p.from, p.to, std::string("output_") + p.name[8] + ".ts");
        size_t programs = 0;
        for (const std::string& line : lines(probe))
            programs += line.rfind("program|", 0) == 0;
        EXPECT_EQ(programs, 1u) << probe;
        EXPECT_NE(probe.find("program_num=" + std::to_string(p.program) + "|"), std::string::npos) << probe;
        EXPECT_NE(probe.find("pmt_pid=" + std::to_string(p.pmt_pid) + "|"), std::string::npos) << probe;
        EXPECT_NE(probe.find("codec_name=mpeg2video"), std::string::npos) << probe;
        EXPECT_NE(probe.find("codec_name=mp2"), std::string::npos) << probe;
    }

    // Routes follow the program on air: each phase carries only its program's streams.
    std::map<int, size_t> pids_before, pids_after;
    for (const CapturedTs& p : out_packets) {
        if (p.ns < switch_ns)
            ++pids_before[p.pid()];
        else if (p.ns >= phases[1].from)
            ++pids_after[p.pid()];
    }
    for (int pid : {P1_VIDEO, P1_AUDIO, P1_PMT}) {
        EXPECT_GT(pids_before[pid], 0u) << pid;
        EXPECT_EQ(pids_after[pid], 0u) << pid;
    }
    for (int pid : {P2_VIDEO, P2_AUDIO, P2_PMT}) {
        EXPECT_EQ(pids_before[pid], 0u) << pid;
        EXPECT_GT(pids_after[pid], 0u) << pid;
    }

    // Malformed input frames were reported and dropped.
    for (const char* line : {"229 bytes RAW frame - too short", "1000 bytes RAW frame - no divisible by 188",
                             "at 418 found 0x00 expected 0x47", "8 TS per UDP not supported"})
        EXPECT_NE(driver_log.find(line), std::string::npos) << line;

    // Every elementary-stream packet of the program on air went out once, unchanged and in the
    // order it came, none of the malformed frames' packets among them; the second program's
    // run reaches the source's last packet.
    const std::vector<CapturedTs> in_packets =
        testbed::udpTsPackets(testbed::readPcap(bed.path("in.pcap")), EngineBed::INPUT_PORT);
    ASSERT_GT(in_packets.size(), 1000u);
    const testbed::Forwarding forwarding(in_packets, out_packets, {P1_VIDEO, P1_AUDIO, P2_VIDEO, P2_AUDIO});
    for (const std::string& fault : forwarding.faults())
        ADD_FAILURE() << fault;
    for (int pid : {P1_VIDEO, P1_AUDIO, P2_VIDEO, P2_AUDIO}) {
        ASSERT_EQ(forwarding.runs().count(pid), 1u) << pid;
        const testbed::Forwarding::Run& run = forwarding.runs().at(pid);
        printf("PID 0x%04x: input packets %zu to %zu of %zu forwarded\n", pid, run.first, run.last,
               run.input_total);
        EXPECT_GT(run.packets, 100u) << pid;
        if (pid == P2_VIDEO || pid == P2_AUDIO) {
            EXPECT_EQ(run.last + 1, run.input_total) << pid;
        }
    }

    // Timing. The transmit ring may restart its schedule and grow its delay when the source
    // stalls (designed reactions, read from the log); whatever the machine and the source do, no
    // PCR packet leaves before the line of its segment's fastest arrivals plus the delay in
    // force (less 1 ms for stamps taken by different sockets). The first program's last PCR
    // packets may have been handled after its PCR PID was replaced, and timed as ordinary
    // packets: those of its last 250 ms are not judged.
    const testbed::PcrTiming timing(in_packets, out_packets, driver_log, OUTPUT_SID,
                                    {{P1_VIDEO, 0, switch_ns}, {P2_VIDEO, switch_ns, UINT64_MAX}});
    printf("PCR timing, by segment of the transmit schedule:\n%s", timing.describe().c_str());
    for (const std::string& fault : timing.faults())
        ADD_FAILURE() << fault;
    ASSERT_GE(timing.segments().size(), 2u);
    EXPECT_EQ(timing.segments()[0].pid, P1_VIDEO);
    EXPECT_EQ(timing.segments().back().pid, P2_VIDEO);
    ASSERT_GT(timing.samples().size(), 200u);
    size_t early = 0;
    for (const testbed::PcrTiming::Sample& s : timing.samples()) {
        const testbed::PcrTiming::Segment& seg = timing.segments()[s.segment];
        if (s.exempt || s.leadNs(seg) >= -1000000 ||
            (seg.pid == P1_VIDEO && s.in_ns + 250000000ull >= switch_ns))
            continue;
        if (early++ < 5)
            ADD_FAILURE() << "PCR packet arrived at " << s.in_ns << " left at " << s.out_ns << ", "
                          << static_cast<double>(-s.leadNs(seg)) / 1e6 << " ms before its line plus "
                          << static_cast<double>(seg.delay_ns) / 1e6 << " ms";
    }
    EXPECT_EQ(early, 0u);
}

}  // namespace
