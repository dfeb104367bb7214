// One program on three outputs at once, as plants take it: one TS packet per UDP datagram, seven
// per datagram, and seven behind an RTP header. ffmpeg sends a two-program TS at a rate that
// fills seven-packet datagrams within their 2 ms; the engine driver remultiplexes program 1 onto
// the three outputs; a sink captures them. tshark (RTP, then MPEG-2 TS inside it), ffprobe and
// our probe (tsinfo --monitor) judge each output, and the capture of the device's input says
// that every elementary-stream packet went out once and in order on each.
#include <gtest/gtest.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "enginebed.h"
#include "forwarding.h"
#include "net/netutils.h"

namespace {

using testbed::Bytes;
using testbed::CapturedFrame;
using testbed::CapturedTs;
using testbed::EngineBed;

struct Output {
    const char* name;
    const char* group;
    int port;
    unsigned per_datagram;
    bool rtp;
};

const Output OUTPUTS[] = {
    {"udp x 1", "239.2.2.2", 1234, 1, false},
    {"udp x 7", "239.2.2.3", 1236, 7, false},
    {"rtp x 7", "239.2.2.4", 1238, 7, true},
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty())
            out.push_back(line);
    }
    return out;
}

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out(1);
    for (char c : line) {
        if (c == ';')
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

uint64_t realtimeNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

unsigned get16(const Bytes& b, size_t at) {
    return static_cast<unsigned>(b[at]) << 8 | b[at + 1];
}

bool checksumValid(const Bytes& frame) {
    unsigned short words[10];
    memcpy(words, frame.data() + 14, 20);
    return net::ipHeaderChecksum(words, 10) == 0;
}

class EngineEncap : public ::testing::Test {
  protected:
    EngineEncap() : bed(ENGINE_DRIVER) {}
    ~EngineEncap() override {
        if (HasFailure()) {
            bed.keepFiles();
            printf("test bed files kept in %s\n", bed.dir().c_str());
        }
    }

    // tshark's rows for the capture of one output, its port decoded as `protocol`.
    std::vector<std::vector<std::string>> tshark(const Output& o, const std::string& capture,
                                                 const std::string& protocol, const std::string& filter,
                                                 const std::string& columns) {
        std::string text;
        testbed::run("tshark -r '" + capture + "' -d udp.port==" + std::to_string(o.port) + "," + protocol +
                         " -Y 'ip.dst==" + o.group + " && " + filter + "' -T fields -E separator=';' " +
                         columns + " 2>/dev/null",
                     &text);
        std::vector<std::vector<std::string>> rows;
        for (const std::string& line : lines(text))
            rows.push_back(fields(line));
        return rows;
    }
    std::string ffprobe(const std::string& ts) {
        std::string text;
        testbed::run("ffprobe -hide_banner -loglevel error -show_programs -of compact=p=1:nk=0 '" + ts +
                         "' 2>/dev/null",
                     &text);
        return text;
    }

    EngineBed bed;
};

TEST_F(EngineEncap, OneSevenAndRtpSevenSideBySide) {
    ASSERT_TRUE(bed.startCaptures());
    std::string outputs;
    for (const Output& o : OUTPUTS) {
        outputs += (outputs.empty() ? "" : ",") + std::string(o.group) + ":" + std::to_string(o.port) + "/" +
                   std::to_string(o.per_datagram) + "/" + (o.rtp ? "rtp" : "udp");
    }
    ASSERT_TRUE(bed.startDriver("--outputs=" + outputs)) << bed.driverLog();
    // 5 Mbit/s of video per program: packets about 0.3 ms apart on the output.
    ASSERT_TRUE(bed.startSource(20, 5000)) << bed.driverLog();
    const uint64_t on_air_ns = realtimeNs();
    std::this_thread::sleep_for(std::chrono::seconds(12));
    bed.stopSource();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    bed.stopCaptures();
    bed.stopDriver();
    for (const char* capture : {"tcpdump_in.log", "tcpdump_out.log"}) {
        const std::string stats = testbed::readFile(bed.path(capture));
        EXPECT_TRUE(stats.rfind("\n0 packets dropped by kernel") != std::string::npos ||
                    stats.rfind("0 packets dropped by kernel", 0) == 0)
            << capture << ":\n"
            << stats;
    }

    const std::vector<CapturedFrame> frames = testbed::readPcap(bed.path("out.pcap"));
    const std::vector<CapturedTs> in_packets =
        testbed::udpTsPackets(testbed::readPcap(bed.path("in.pcap")), EngineBed::INPUT_PORT);
    ASSERT_GT(in_packets.size(), 10000u);
    std::map<std::string, std::string> p99;
    for (const Output& o : OUTPUTS) {
        SCOPED_TRACE(o.name);
        std::vector<CapturedFrame> mine;
        for (const CapturedFrame& f : frames) {
            if (f.bytes.size() >= 42 && get16(f.bytes, 36) == static_cast<unsigned>(o.port))
                mine.push_back(f);
        }
        ASSERT_GT(mine.size(), 1000u);
        const std::string capture = bed.path(std::string("output_") + std::to_string(o.port) + "_all.pcap");
        ASSERT_TRUE(testbed::writePcap(capture, mine));

        // Headers: the output's address and ports, lengths of what the frame carries, a valid
        // checksum; the payload whole TS packets after RTP version 2, type 33, one SSRC.
        const unsigned rtp = o.rtp ? 12 : 0;
        std::map<unsigned, size_t> by_count;
        size_t bad = 0;
        for (const CapturedFrame& f : mine) {
            const Bytes& b = f.bytes;
            const size_t payload = b.size() - 42 - rtp;
            const bool ok =
                b.size() > 42 + rtp && payload % 188 == 0 && payload / 188 >= 1 &&
                payload / 188 <= o.per_datagram && get16(b, 16) == b.size() - 14 &&
                get16(b, 38) == b.size() - 34 && get16(b, 34) == 1234 && checksumValid(b) &&
                (!o.rtp || (b[42] == 0x80 && b[43] == 33 && memcmp(&b[50], &mine[0].bytes[50], 4) == 0));
            bad += !ok;
            if (ok)
                ++by_count[static_cast<unsigned>(payload / 188)];
        }
        EXPECT_EQ(bad, 0u);
        size_t packets = 0;
        for (const auto& [count, n] : by_count)
            packets += count * n;
        printf("%s: %zu datagrams, %zu TS packets, %.2f per datagram\n", o.name, mine.size(), packets,
               static_cast<double>(packets) / static_cast<double>(mine.size()));
        // At this rate the datagrams are full but for the few around gaps in the stream.
        EXPECT_GE(by_count[o.per_datagram] * o.per_datagram * 10, packets * 9);

        // Every elementary-stream packet of the program once and in order.
        const std::vector<CapturedTs> out_packets = testbed::udpTsPackets(mine);
        EXPECT_EQ(out_packets.size(), packets);
        const testbed::Forwarding forwarding(in_packets, out_packets,
                                             {EngineBed::P1_VIDEO, EngineBed::P1_AUDIO});
        for (const std::string& fault : forwarding.faults())
            ADD_FAILURE() << fault;
        // 12 s of 5 Mbit/s video and 96 kbit/s audio.
        for (const auto& [pid, least] :
             {std::make_pair(EngineBed::P1_VIDEO, 30000u), std::make_pair(EngineBed::P1_AUDIO, 600u)}) {
            ASSERT_EQ(forwarding.runs().count(pid), 1u) << pid;
            EXPECT_GT(forwarding.runs().at(pid).packets, least) << pid;
        }

        // A real decoder's view, through RTP where there is one.
        const std::string protocol = o.rtp ? "rtp" : "mp2t";
        if (o.rtp) {
            const auto rows = tshark(o, capture, protocol, "rtp", "-e rtp.seq -e rtp.p_type -e rtp.ssrc");
            ASSERT_EQ(rows.size(), mine.size());
            size_t gaps = 0;
            for (size_t i = 0; i < rows.size(); ++i) {
                ASSERT_EQ(rows[i].size(), 3u);
                EXPECT_EQ(rows[i][1], "33");
                EXPECT_EQ(rows[i][2], rows[0][2]);
                if (i > 0 && (std::stoul(rows[i - 1][0]) + 1) % 65536 != std::stoul(rows[i][0]))
                    ++gaps;
            }
            EXPECT_EQ(gaps, 0u);
        }
        const auto pats =
            tshark(o, capture, protocol, "mpeg_pat", "-e mpeg_pat.prog_num -e mpeg_pat.prog_map_pid");
        EXPECT_GE(pats.size(), 20u);
        const auto pmts = tshark(o, capture, protocol, "mpeg_pmt", "-e mpeg_pmt.pg_num -e mpeg_pmt.pcr_pid");
        EXPECT_GE(pmts.size(), 20u);
        for (const auto& row : pmts) {
            ASSERT_EQ(row.size(), 2u);
            EXPECT_EQ(std::stoi(row[0], nullptr, 0), 1);
            EXPECT_EQ(std::stoi(row[1], nullptr, 0), EngineBed::P1_VIDEO);
        }
        EXPECT_TRUE(tshark(o, capture, protocol, "mp2t.cc.drop", "-e mp2t.pid").empty());

        // ffprobe on the TS as a receiver takes it: the UDP payloads, or the RTP payloads that
        // tshark extracts.
        const std::string ts = bed.path(std::string("output_") + std::to_string(o.port) + ".ts");
        {
            std::ofstream out(ts, std::ios::binary);
            if (o.rtp) {
                for (const auto& row : tshark(o, capture, protocol, "rtp", "-e rtp.payload")) {
                    std::string hex;
                    for (char c : row[0]) {
                        if (c != ':')
                            hex += c;
                    }
                    for (size_t i = 0; i + 1 < hex.size(); i += 2)
                        out.put(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
                }
            } else {
                for (const CapturedFrame& f : mine)
                    out.write(reinterpret_cast<const char*>(f.bytes.data() + 42),
                              static_cast<std::streamsize>(f.bytes.size() - 42));
            }
        }
        const std::string probe = ffprobe(ts);
        EXPECT_NE(probe.find("program_num=1|"), std::string::npos) << probe;
        EXPECT_NE(probe.find("pmt_pid=" + std::to_string(EngineBed::P1_PMT) + "|"), std::string::npos)
            << probe;
        EXPECT_NE(probe.find("codec_name=mpeg2video"), std::string::npos) << probe;
        EXPECT_NE(probe.find("codec_name=mp2"), std::string::npos) << probe;

        // Our probe, on the output once its program is on air (until then its tables are those
        // of an output without a program): no first-priority error, and the output PCR
        // residual for the figures.
        std::vector<CapturedFrame> on_air;
        for (const CapturedFrame& f : mine) {
            if (f.ns >= on_air_ns + 600000000ull)
                on_air.push_back(f);
        }
        const std::string part = bed.path(std::string("output_") + std::to_string(o.port) + ".pcap");
        ASSERT_TRUE(testbed::writePcap(part, on_air));
        std::string report;
        testbed::run(std::string(TSINFO_BINARY) + " --monitor --json --dst " + o.group + ":" +
                         std::to_string(o.port) + " '" + part + "'",
                     &report);
        const nlohmann::json j = nlohmann::json::parse(report, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << report;
        EXPECT_EQ(j["first_priority_errors"], 0) << j["events"].dump(1);
        EXPECT_EQ(j["datagrams"]["rtp"].get<uint64_t>() != 0, o.rtp);
        ASSERT_EQ(j["programs"].size(), 1u);
        const nlohmann::json& timing = j["programs"][0]["pcr_timing"];
        ASSERT_TRUE(timing.is_object()) << j["programs"].dump(1);
        char figures[96];
        snprintf(figures, sizeof(figures), "p50 %.3f ms, p99 %.3f ms", timing["p50_ms"].get<double>(),
                 timing["p99_ms"].get<double>());
        p99[o.name] = figures;
    }
    printf("output PCR residual (tsinfo --monitor, arrival - PCR with the line removed):\n");
    for (const Output& o : OUTPUTS)
        printf("  %-8s %s\n", o.name, p99[o.name].c_str());
}

}  // namespace
