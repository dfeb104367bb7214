// One program on three outputs of the real daemon at once, as plants take it: one TS packet per
// UDP datagram, seven per datagram, and seven behind an RTP header, all three made through the
// configuration database. An ffmpeg source sends at a rate that fills seven-packet datagrams
// within their 2 ms; a sink captures the outputs. tshark (RTP, then MPEG-2 TS inside it), ffprobe
// and our probe (tsinfo --monitor) judge each output, and the capture of the daemon's input says
// that every elementary-stream packet went out once and in order on each.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "daemonbed.h"
#include "forwarding.h"
#include "net/netutils.h"

namespace {

using daemonbed::Bed;
using daemonbed::lines;
using daemonbed::readFile;
using testbed::Bytes;
using testbed::CapturedFrame;
using testbed::CapturedTs;

struct Output {
    int id;
    const char* name;
    const char* group;
    int port;
    unsigned per_datagram;
    bool rtp;
};

// Output 21 keeps the defaults: no packing attributes at all.
const Output OUTPUTS[] = {
    {21, "udp x 1", "239.2.2.2", 1234, 1, false},
    {22, "udp x 7", "239.2.2.3", 1236, 7, false},
    {23, "rtp x 7", "239.2.2.4", 1238, 7, true},
};

constexpr int VIDEO = 0x100;
constexpr int AUDIO = 0x101;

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

unsigned get16(const Bytes& b, size_t at) {
    return static_cast<unsigned>(b[at]) << 8 | b[at + 1];
}

bool checksumValid(const Bytes& frame) {
    unsigned short words[10];
    memcpy(words, frame.data() + 14, 20);
    return net::ipHeaderChecksum(words, 10) == 0;
}

class DaemonEncap : public ::testing::Test {
  protected:
    ~DaemonEncap() override { bed.keepFiles(HasFailure()); }

    // tshark's rows for the capture of one output, its port decoded as `protocol`.
    static std::vector<std::vector<std::string>> tshark(const Output& o, const std::string& capture,
                                                        const std::string& protocol,
                                                        const std::string& filter,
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
    static std::string ffprobe(const std::string& ts) {
        std::string text;
        testbed::run("ffprobe -hide_banner -loglevel error -show_programs -of compact=p=1:nk=0 '" + ts +
                         "' 2>/dev/null",
                     &text);
        return text;
    }
    // A status attribute of an output's stream node ("" when there is none).
    std::string outputStatus(int output, const std::string& name) {
        const std::vector<std::string> rows =
            Bed::query(bed.status,
                       "SELECT a.attr_value FROM stream_status s JOIN stream_status_attribute a ON "
                       "a.node_id = s.id AND a.attr_id = '" +
                           name + "' WHERE s.config_id = " + std::to_string(output));
        return rows.size() == 1 ? rows[0] : "";
    }
    // A status attribute of an input's stream node ("" when there is none).
    std::string inputStatus(int input, const std::string& name) { return outputStatus(input, name); }
    bool onAir(int output) {
        return Bed::queryInt(
                   bed.status,
                   "SELECT count(*) FROM stream_status s JOIN stream_status p ON s.parent_id = p.id "
                   "AND p.config_id = " +
                       std::to_string(output) +
                       " JOIN stream_status_attribute a ON a.node_id = s.id AND a.attr_id = "
                       "'active' AND a.attr_value = '1'") == 1;
    }

    Bed bed;
};

TEST_F(DaemonEncap, OneSevenAndRtpSevenSideBySide) {
    bed.sql("INSERT INTO stream_config (id, node_type) VALUES (11, 0), (21, 0), (22, 0), (23, 0);");
    bed.stream(Bed::IN_A, 0, bed.a.group, bed.a.port, bed.in.b);
    for (const Output& o : OUTPUTS) {
        bed.stream(o.id, 1, o.group, o.port, bed.out.a);
        if (o.per_datagram != 1)
            bed.attribute(o.id, "ts_per_datagram", std::to_string(o.per_datagram));
        if (o.rtp)
            bed.attribute(o.id, "encapsulation", "rtp");
        const std::string route = std::to_string(o.id - 20);
        bed.sql("INSERT INTO remux_config (id, src_id, src_service_name, dst_id, priority) VALUES (" + route +
                ", 11, 'Alpha', " + std::to_string(o.id) +
                ", 1); INSERT INTO remux_config_attribute (node_id, "
                "attr_id, attr_value) VALUES (" +
                route + ", 'audio_stream_pid', '-1');");
    }
    bed.startCaptures();
    bed.startDaemon();
    // 5 Mbit/s of video: packets about 0.3 ms apart on each output.
    bed.startSource(bed.a, 5000);
    for (const Output& o : OUTPUTS)
        ASSERT_NE(Bed::waitUntil([&] { return onAir(o.id); }, 20), 0u) << o.name << "\n" << readFile(bed.log);
    const uint64_t on_air_ns = daemonbed::realtimeNs();
    for (const Output& o : OUTPUTS) {
        SCOPED_TRACE(o.name);
        EXPECT_EQ(outputStatus(o.id, "ts_per_datagram"), std::to_string(o.per_datagram));
        EXPECT_EQ(outputStatus(o.id, "encapsulation"), o.rtp ? "rtp" : "udp");
        // The configured 150 ms and its spread, or more after an underrun on a busy machine.
        const std::string delay = outputStatus(o.id, "tx_delay_us");
        ASSERT_FALSE(delay.empty());
        EXPECT_GE(std::stoll(delay), 150000);
        EXPECT_LE(std::stoll(delay), 500500);
    }
    std::this_thread::sleep_for(std::chrono::seconds(10));
    bed.stopSource(bed.a);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    bed.stopCaptures();
    // Its engine spins on a core: the judging below would crawl beside it.
    bed.finish(bed.daemon);
    for (const char* capture : {"tcpdump_in.log", "tcpdump_out.log"}) {
        const std::string stats = readFile(bed.dir + "/" + capture);
        EXPECT_TRUE(stats.rfind("\n0 packets dropped by kernel") != std::string::npos ||
                    stats.rfind("0 packets dropped by kernel", 0) == 0)
            << capture << ":\n"
            << stats;
    }

    const std::vector<CapturedFrame> frames = testbed::readPcap(bed.dir + "/out.pcap");
    const std::vector<CapturedTs> in_packets =
        testbed::udpTsPackets(testbed::readPcap(bed.dir + "/in.pcap"), static_cast<uint16_t>(bed.a.port));
    ASSERT_GT(in_packets.size(), 10000u);
    std::map<std::string, std::string> residual;
    for (const Output& o : OUTPUTS) {
        SCOPED_TRACE(o.name);
        std::vector<CapturedFrame> mine;
        for (const CapturedFrame& f : frames) {
            if (f.bytes.size() >= 42 && f.bytes[23] == 17 &&
                get16(f.bytes, 36) == static_cast<unsigned>(o.port))
                mine.push_back(f);
        }
        ASSERT_GT(mine.size(), 1000u);
        const std::string capture = bed.dir + "/output_" + std::to_string(o.port) + "_all.pcap";
        ASSERT_TRUE(testbed::writePcap(capture, mine));

        // Headers: lengths of what the frame carries, a valid checksum; the payload whole TS
        // packets after RTP version 2, type 33, one SSRC.
        const unsigned rtp = o.rtp ? 12 : 0;
        std::map<unsigned, size_t> by_count;
        size_t bad = 0;
        for (const CapturedFrame& f : mine) {
            const Bytes& b = f.bytes;
            const size_t payload = b.size() - 42 - rtp;
            const bool ok =
                b.size() > 42 + rtp && payload % 188 == 0 && payload / 188 >= 1 &&
                payload / 188 <= o.per_datagram && get16(b, 16) == b.size() - 14 &&
                get16(b, 38) == b.size() - 34 && checksumValid(b) &&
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
        const testbed::Forwarding forwarding(in_packets, out_packets, {VIDEO, AUDIO});
        for (const std::string& fault : forwarding.faults())
            ADD_FAILURE() << fault;
        // 10 s of 5 Mbit/s video and 96 kbit/s audio.
        for (const auto& [pid, least] : {std::make_pair(VIDEO, 25000u), std::make_pair(AUDIO, 500u)}) {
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
        EXPECT_GE(tshark(o, capture, protocol, "mpeg_pat", "-e mpeg_pat.prog_num").size(), 20u);
        const auto pmts = tshark(o, capture, protocol, "mpeg_pmt", "-e mpeg_pmt.pcr_pid");
        EXPECT_GE(pmts.size(), 20u);
        for (const auto& row : pmts)
            EXPECT_EQ(std::stoi(row.at(0), nullptr, 0), VIDEO);
        EXPECT_TRUE(tshark(o, capture, protocol, testbed::CONTINUITY_ERRORS, "-e mp2t.pid").empty());

        // ffprobe on the TS as a receiver takes it: the UDP payloads, or the RTP payloads that
        // tshark extracts.
        const std::string ts = bed.dir + "/output_" + std::to_string(o.port) + ".ts";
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
        EXPECT_NE(probe.find("program_num="), std::string::npos) << probe;
        EXPECT_NE(probe.find("codec_name=mpeg2video"), std::string::npos) << probe;
        EXPECT_NE(probe.find("codec_name=mp2"), std::string::npos) << probe;

        // Our probe, on the output once its program is on air: no first-priority error, and the
        // output PCR residual for the figures.
        std::vector<CapturedFrame> on_air;
        for (const CapturedFrame& f : mine) {
            if (f.ns >= on_air_ns + 600000000ull)
                on_air.push_back(f);
        }
        const std::string part = bed.dir + "/output_" + std::to_string(o.port) + ".pcap";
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
        residual[o.name] = figures;
    }
    printf("output PCR residual (tsinfo --monitor, arrival - PCR with the line removed):\n");
    for (const Output& o : OUTPUTS)
        printf("  %-8s %s\n", o.name, residual[o.name].c_str());
}

// ffmpeg's RTP muxer as the source (RFC 2250, seven packets behind a 12-byte header): the input
// is taken as RTP, its program goes on air, the output carries the source's streams, and the
// input's status says how the datagrams come and that none was lost or refused.
TEST_F(DaemonEncap, AnRtpSourceFromFfmpegGoesOnAir) {
    const Output& o = OUTPUTS[1];
    bed.sql("INSERT INTO stream_config (id, node_type) VALUES (11, 0), (22, 0);");
    bed.stream(Bed::IN_A, 0, bed.a.group, bed.a.port, bed.in.b);
    bed.stream(o.id, 1, o.group, o.port, bed.out.a);
    bed.attribute(o.id, "ts_per_datagram", "7");
    // ffmpeg's RTP muxer names the service "Service01" whatever it is told: the route names the
    // program by its number, as a management application that configures by number writes it.
    bed.sql(
        "INSERT INTO remux_config (id, src_id, src_service_name, dst_id, priority) VALUES (1, 11, '1', 22, "
        "1); INSERT INTO remux_config_attribute (node_id, attr_id, attr_value) VALUES (1, "
        "'audio_stream_pid', "
        "'-1');");
    bed.startCaptures();
    bed.startDaemon();
    bed.startSource(bed.a, 0, true);
    ASSERT_NE(Bed::waitUntil([&] { return onAir(o.id); }, 20), 0u) << readFile(bed.log);
    const uint64_t on_air_ns = daemonbed::realtimeNs();
    ASSERT_NE(Bed::waitUntil([&] { return inputStatus(Bed::IN_A, "encapsulation") == "rtp"; }, 5), 0u);
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_EQ(inputStatus(Bed::IN_A, "ts_per_datagram"), "7");
    EXPECT_EQ(inputStatus(Bed::IN_A, "refused_datagrams"), "0");
    EXPECT_EQ(inputStatus(Bed::IN_A, "rtp_duplicated"), "0");
    EXPECT_EQ(inputStatus(Bed::IN_A, "refusal"), "");
    bed.stopSource(bed.a);
    bed.stopCaptures();
    bed.finish(bed.daemon);

    // The input really was RTP on the wire, and the output carries the program's streams.
    std::vector<CapturedFrame> in_frames;
    for (const CapturedFrame& f : testbed::readPcap(bed.dir + "/in.pcap")) {
        if (f.bytes.size() == 42 + 12 + 7 * 188 && get16(f.bytes, 36) == static_cast<unsigned>(bed.a.port))
            in_frames.push_back(f);
    }
    ASSERT_GT(in_frames.size(), 100u);
    EXPECT_EQ(in_frames[0].bytes[42] >> 6, 2);
    EXPECT_EQ(in_frames[0].bytes[43] & 0x7F, 33);
    std::vector<CapturedFrame> mine;
    for (const CapturedFrame& f : testbed::readPcap(bed.dir + "/out.pcap")) {
        if (f.ns >= on_air_ns && f.bytes.size() >= 42 && get16(f.bytes, 36) == static_cast<unsigned>(o.port))
            mine.push_back(f);
    }
    ASSERT_GT(mine.size(), 100u);
    const std::string capture = bed.dir + "/output_rtp_source.pcap";
    ASSERT_TRUE(testbed::writePcap(capture, mine));
    std::map<int, size_t> pids;
    for (const auto& row : tshark(o, capture, "mp2t", "mp2t", "-e mp2t.pid")) {
        for (const std::string& pid : row) {
            std::string one;
            for (char c : pid + ",") {
                if (c == ',') {
                    if (!one.empty())
                        ++pids[std::stoi(one, nullptr, 0)];
                    one.clear();
                } else {
                    one += c;
                }
            }
        }
    }
    EXPECT_GT(pids[VIDEO], 100u);
    EXPECT_GT(pids[AUDIO], 10u);
    EXPECT_GT(pids[0], 0u);
}

}  // namespace
