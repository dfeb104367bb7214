// Constant-bitrate outputs of the real daemon, as a modulator takes them. An ffmpeg source of about
// 2 Mbit/s goes to two outputs made through the configuration database, seven packets per
// datagram: one at a constant 4 Mbit/s, one at 1 Mbit/s, below its program. The capture of the
// first says that every datagram is full, that they leave a grid period apart, that every PCR is
// where its byte position puts it at 4 Mbit/s, and that every elementary-stream packet went out
// once and in order; ffprobe decodes it and tsinfo --monitor finds no first-priority error. The
// second shows its overflow in the status database.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "daemonbed.h"
#include "forwarding.h"
#include "net/linux_pf_packet/tspcr.h"

namespace {

using daemonbed::Bed;
using daemonbed::readFile;
using testbed::CapturedFrame;
using testbed::CapturedTs;

constexpr int VIDEO = 0x100;
constexpr int AUDIO = 0x101;
constexpr int CBR = 21;
constexpr int SMALL = 22;
constexpr int CBR_PORT = 1234;
constexpr int SMALL_PORT = 1236;
constexpr uint64_t RATE = 4000000;

unsigned get16(const testbed::Bytes& b, size_t at) {
    return static_cast<unsigned>(b[at]) << 8 | b[at + 1];
}

size_t nulls(const std::vector<CapturedTs>& packets) {
    return static_cast<size_t>(
        std::count_if(packets.begin(), packets.end(), [](const CapturedTs& p) { return p.pid() == 0x1FFF; }));
}

// The capture of a constant-rate output of `rate` bit/s in datagrams of seven, judged: every
// datagram full; on the grid over the capture, exactly the rate, and so in every second of it;
// between neighbours, the period give or take what the machine and the capture add (a stalled
// engine sends what fell due meanwhile at once); every PCR of `pcr_pid` where its byte position
// puts it. The figures are printed; the TS packets are returned.
std::vector<CapturedTs> judgeGrid(const std::vector<CapturedFrame>& mine, uint64_t rate, int pcr_pid) {
    const double datagram_us = 7 * 1504 * 1e6 / static_cast<double>(rate);
    size_t short_datagrams = 0;
    for (const CapturedFrame& f : mine)
        short_datagrams += f.bytes.size() != 42 + 7 * 188;
    EXPECT_EQ(short_datagrams, 0u);

    const double span_us = static_cast<double>(mine.back().ns - mine.front().ns) / 1000.0;
    const double mean_us = span_us / static_cast<double>(mine.size() - 1);
    std::vector<double> gaps;
    for (size_t i = 1; i < mine.size(); ++i)
        gaps.push_back(static_cast<double>(mine[i].ns - mine[i - 1].ns) / 1000.0);
    std::sort(gaps.begin(), gaps.end());
    const double median = gaps[gaps.size() / 2];
    size_t near = 0;
    for (double g : gaps)
        near += std::fabs(g - datagram_us) < 500.0;
    size_t fewest = SIZE_MAX, most = 0;
    for (size_t first = 0, next = 0; first < mine.size(); first = next) {
        while (next < mine.size() && mine[next].ns < mine[first].ns + 1000000000ull)
            ++next;
        if (next == mine.size())
            break;
        fewest = std::min(fewest, next - first);
        most = std::max(most, next - first);
    }
    printf(
        "datagram spacing: mean %.2f us, median %.2f us, within 0.5 ms of %.0f us: %.2f %%; "
        "datagrams per second %zu to %zu (%.1f expected)\n",
        mean_us, median, datagram_us, 100.0 * static_cast<double>(near) / static_cast<double>(gaps.size()),
        fewest, most, 1e6 / datagram_us);
    // The grid runs on the program's clock, which the source keeps within a few hundred ppm.
    EXPECT_NEAR(mean_us, datagram_us, datagram_us * 0.002);
    EXPECT_NEAR(median, datagram_us, 100.0);
    EXPECT_GE(static_cast<double>(fewest), 0.9e6 / datagram_us);
    EXPECT_LE(static_cast<double>(most), 1.1e6 / datagram_us);

    // The PCRs against their byte positions in the constant-rate stream. A PCR with the
    // discontinuity indicator starts over: the daemon sets it where the grid's labels had to move
    // (the transmit delay stepped up).
    const std::vector<CapturedTs> packets = testbed::udpTsPackets(mine);
    constexpr uint64_t PCR_RANGE = (uint64_t{1} << 33) * 300;
    size_t pcrs = 0, flagged = 0;
    std::vector<int64_t> errors;
    bool anchored = false;
    uint64_t pcr0 = 0;
    size_t index0 = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        const CapturedTs& p = packets[i];
        if (p.pid() != pcr_pid || !p.hasPcr())
            continue;
        const uint64_t pcr = tspcr::readPcr(p.bytes.data());
        if (!anchored || tspcr::discontinuity(p.bytes.data())) {
            flagged += anchored;
            anchored = true;
            pcr0 = pcr;
            index0 = i;
            continue;
        }
        // 1504 bits per packet, in 27 MHz units, rounded.
        const unsigned __int128 twice =
            static_cast<unsigned __int128>(i - index0) * 2 * 1504 * 27000000 / rate;
        const int64_t expected = static_cast<int64_t>((twice + 1) / 2);
        const int64_t got = static_cast<int64_t>((pcr + PCR_RANGE - pcr0) % PCR_RANGE);
        errors.push_back(std::llabs(got - expected));
        ++pcrs;
    }
    std::sort(errors.begin(), errors.end());
    const int64_t worst = errors.empty() ? 0 : errors.back();
    const int64_t p999 = errors.empty() ? 0 : errors[errors.size() * 999 / 1000];
    printf(
        "%zu PCRs (%zu restarts), error from byte position: max %.1f ns, p99.9 %.1f ns; null packets %.1f "
        "%%\n",
        pcrs, flagged, static_cast<double>(worst) * 1000.0 / 27.0, static_cast<double>(p999) * 1000.0 / 27.0,
        100.0 * static_cast<double>(nulls(packets)) / static_cast<double>(packets.size()));
    EXPECT_GT(pcrs, 100u);
    // +-500 ns is 13.5 units of 27 MHz.
    EXPECT_LE(worst * 1000, 500 * 27);
    return packets;
}

class DaemonCbr : public ::testing::Test {
  protected:
    ~DaemonCbr() override { bed.keepFiles(HasFailure()); }

    std::string outputStatus(int output, const std::string& name) {
        const std::vector<std::string> rows =
            Bed::query(bed.status,
                       "SELECT a.attr_value FROM stream_status s JOIN stream_status_attribute a ON "
                       "a.node_id = s.id AND a.attr_id = '" +
                           name + "' WHERE s.config_id = " + std::to_string(output));
        return rows.size() == 1 ? rows[0] : "";
    }
    bool onAir(int output) {
        return Bed::queryInt(
                   bed.status,
                   "SELECT count(*) FROM stream_status s JOIN stream_status p ON s.parent_id = p.id "
                   "AND p.config_id = " +
                       std::to_string(output) +
                       " JOIN stream_status_attribute a ON a.node_id = s.id AND a.attr_id = "
                       "'active' AND a.attr_value = '1'") == 1;
    }

    // The frames of the constant-rate output (UDP to CBR_PORT) captured from `from_ns` on.
    std::vector<CapturedFrame> outputFrames(uint64_t from_ns) const {
        std::vector<CapturedFrame> frames;
        for (const CapturedFrame& f : testbed::readPcap(bed.dir + "/out.pcap")) {
            if (f.bytes.size() >= 42 && f.bytes[23] == 17 &&
                get16(f.bytes, 36) == static_cast<unsigned>(CBR_PORT) && f.ns >= from_ns)
                frames.push_back(f);
        }
        return frames;
    }
    // tsinfo --monitor's JSON report on that output in `capture` (discarded when unreadable).
    static nlohmann::json monitor(const std::string& capture) {
        std::string report;
        testbed::run(std::string(TSINFO_BINARY) + " --monitor --json --dst 239.2.2.2:" +
                         std::to_string(CBR_PORT) + " '" + capture + "'",
                     &report);
        return nlohmann::json::parse(report, nullptr, false);
    }

    Bed bed;
};

TEST_F(DaemonCbr, ConstantFourMegabitsFromTwo) {
    bed.sql("INSERT INTO stream_config (id, node_type) VALUES (11, 0), (21, 0), (22, 0);");
    bed.stream(Bed::IN_A, 0, bed.a.group, bed.a.port, bed.in.b);
    bed.stream(CBR, 1, "239.2.2.2", CBR_PORT, bed.out.a);
    bed.stream(SMALL, 1, "239.2.2.3", SMALL_PORT, bed.out.a);
    for (const auto& [id, rate] : {std::make_pair(CBR, RATE), std::make_pair(SMALL, uint64_t{1000000})}) {
        bed.attribute(id, "ts_per_datagram", "7");
        bed.attribute(id, "output_bitrate", std::to_string(rate));
        const std::string route = std::to_string(id - 20);
        bed.sql("INSERT INTO remux_config (id, src_id, src_service_name, dst_id, priority) VALUES (" + route +
                ", 11, 'Alpha', " + std::to_string(id) +
                ", 1); INSERT INTO remux_config_attribute (node_id, attr_id, attr_value) VALUES (" + route +
                ", 'audio_stream_pid', '-1');");
    }
    bed.startCaptures();
    // ORREL_CBR_SECONDS makes a longer run for the figures (bench/cbr-figures).
    const char* seconds_text = getenv("ORREL_CBR_SECONDS");
    const int seconds = seconds_text != nullptr ? std::max(6, atoi(seconds_text)) : 6;
    bed.source_seconds = std::max(bed.source_seconds, seconds + 60);
    bed.startDaemon();
    // 1.8 Mbit/s of video, audio and tables: about 2 Mbit/s of TS.
    bed.startSource(bed.a, 1800);
    ASSERT_NE(Bed::waitUntil([&] { return onAir(CBR); }, 20), 0u) << readFile(bed.log);
    const uint64_t on_air_ns = daemonbed::realtimeNs();
    // The small output reports its overflow within a few seconds of its program going on air.
    ASSERT_NE(Bed::waitUntil([&] { return outputStatus(SMALL, "output_bitrate_exceeded") == "1"; }, 15), 0u)
        << readFile(bed.log);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    EXPECT_EQ(outputStatus(CBR, "output_bitrate"), std::to_string(RATE));
    EXPECT_EQ(outputStatus(CBR, "output_bitrate_exceeded"), "0");
    EXPECT_EQ(outputStatus(CBR, "output_bitrate_dropped"), "0");
    const uint64_t small_peak = std::stoull("0" + outputStatus(SMALL, "output_peak_bitrate"));
    EXPECT_GT(small_peak, 1500000u);
    EXPECT_LT(small_peak, 3500000u);
    EXPECT_GT(std::stoull("0" + outputStatus(SMALL, "output_bitrate_dropped")), 0u);
    EXPECT_GE(Bed::occurrences(readFile(bed.log), "output bitrate exceeded"), 1u);
    bed.stopSource(bed.a);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    bed.stopCaptures();
    bed.finish(bed.daemon);

    const std::vector<CapturedFrame> mine = outputFrames(on_air_ns);
    ASSERT_GT(mine.size(), 2000u);

    const std::vector<CapturedTs> out_packets = judgeGrid(mine, RATE, VIDEO);
    // About half of 4 Mbit/s is the program.
    EXPECT_GT(nulls(out_packets) * 10, out_packets.size() * 3);
    EXPECT_LT(nulls(out_packets) * 10, out_packets.size() * 7);

    // Every elementary-stream packet of the program once and in order, PCRs aside.
    const std::vector<CapturedTs> in_packets =
        testbed::udpTsPackets(testbed::readPcap(bed.dir + "/in.pcap"), static_cast<uint16_t>(bed.a.port));
    const testbed::Forwarding forwarding(in_packets, out_packets, {VIDEO, AUDIO}, true);
    for (const std::string& fault : forwarding.faults())
        ADD_FAILURE() << fault;

    // What a receiver makes of it.
    const std::string capture = bed.dir + "/output_cbr.pcap";
    ASSERT_TRUE(testbed::writePcap(capture, mine));
    const std::string ts = bed.dir + "/output_cbr.ts";
    {
        std::ofstream out(ts, std::ios::binary);
        for (const CapturedFrame& f : mine)
            out.write(reinterpret_cast<const char*>(f.bytes.data() + 42),
                      static_cast<std::streamsize>(f.bytes.size() - 42));
    }
    std::string probe;
    testbed::run(
        "ffprobe -hide_banner -loglevel error -show_programs -of compact=p=1:nk=0 '" + ts + "' 2>/dev/null",
        &probe);
    EXPECT_NE(probe.find("codec_name=mpeg2video"), std::string::npos) << probe;
    EXPECT_NE(probe.find("codec_name=mp2"), std::string::npos) << probe;

    // tshark's continuity analysis (it leaves the null PID alone, whose counter means nothing).
    std::string drops;
    testbed::run("tshark -r '" + capture + "' -d udp.port==" + std::to_string(CBR_PORT) + ",mp2t -Y '" +
                     std::string(testbed::CONTINUITY_ERRORS) + "' -T fields -e mp2t.pid 2>/dev/null",
                 &drops);
    EXPECT_TRUE(drops.empty()) << drops;

    const nlohmann::json j = monitor(capture);
    ASSERT_FALSE(j.is_discarded());
    EXPECT_EQ(j["first_priority_errors"], 0) << j["events"].dump(1);
    // The monitor's own reading of the PCRs against byte position, and of the rate.
    EXPECT_EQ(j["errors"]["PCR_accuracy_error"], 0) << j["events"].dump(1);
    ASSERT_TRUE(j["pcr_accuracy_max_ns"].is_number()) << j.dump(1);
    EXPECT_LE(j["pcr_accuracy_max_ns"].get<double>(), 500.0);
    EXPECT_NEAR(j["pcr_rate_bps"].get<double>(), static_cast<double>(RATE), RATE * 0.002);
    printf(
        "tsinfo --monitor: PCR accuracy max %.1f ns, p99.9 %.1f ns; PCR rate %.0f bit/s; 1 s windows "
        "%.0f-%.0f "
        "bit/s (%.3f %%); nulls %.1f %%\n",
        j["pcr_accuracy_max_ns"].get<double>(), j["pcr_accuracy_p999_ns"].get<double>(),
        j["pcr_rate_bps"].get<double>(), j["rate_window_min_bps"].get<double>(),
        j["rate_window_max_bps"].get<double>(), j["rate_constancy_percent"].get<double>(),
        j["null_percent"].get<double>());
}

// A plant's stream (plantsend: packed and multi-section tables, null packets, program 12 "Delta"
// with its PCR on a PID of its own that carries nothing else) to a constant 2 Mbit/s output:
// the PCR-only PID is paced and restamped like any PCR, the program's packets go out once and
// in order, and the monitor finds no first-priority error.
TEST_F(DaemonCbr, PlantProgramWithItsPcrOnAPidOfItsOwn) {
    constexpr uint64_t rate = 2000000;
    constexpr int DELTA_VIDEO = 0xC01, DELTA_AUDIO = 0xC02, DELTA_PCR = 0xC0F;
    bed.sql("INSERT INTO stream_config (id, node_type) VALUES (11, 0), (21, 0);");
    bed.stream(Bed::IN_A, 0, bed.a.group, bed.a.port, bed.in.b);
    bed.stream(CBR, 1, "239.2.2.2", CBR_PORT, bed.out.a);
    bed.attribute(CBR, "ts_per_datagram", "7");
    bed.attribute(CBR, "output_bitrate", std::to_string(rate));
    bed.sql(
        "INSERT INTO remux_config (id, src_id, src_service_name, dst_id, priority) VALUES (1, 11, 'Delta', "
        "21, "
        "1); INSERT INTO remux_config_attribute (node_id, attr_id, attr_value) VALUES (1, "
        "'audio_stream_pid', "
        "'-1');");
    bed.startCaptures();
    bed.startDaemon();
    bed.start(bed.src, std::string("exec nice -n -10 taskset -c 0 ") + PLANTSEND + " --group " + bed.a.group +
                           " --port " + std::to_string(bed.a.port) +
                           " --ifaddr 198.18.1.1 --bitrate 4000000 --seconds 600 >>" + bed.dir +
                           "/plantsend.log 2>&1");
    ASSERT_NE(Bed::waitUntil([&] { return onAir(CBR); }, 20), 0u) << readFile(bed.log);
    const uint64_t on_air_ns = daemonbed::realtimeNs();
    std::this_thread::sleep_for(std::chrono::seconds(6));
    EXPECT_EQ(outputStatus(CBR, "output_bitrate_exceeded"), "0");
    bed.stopCaptures();
    bed.finish(bed.daemon);

    const std::vector<CapturedFrame> mine = outputFrames(on_air_ns);
    ASSERT_GT(mine.size(), 800u);
    const std::vector<CapturedTs> out_packets = judgeGrid(mine, rate, DELTA_PCR);
    const std::vector<CapturedTs> in_packets =
        testbed::udpTsPackets(testbed::readPcap(bed.dir + "/in.pcap"), static_cast<uint16_t>(bed.a.port));
    // The packets of the PCR PID differ in nothing but the PCR (no payload, so no counter either):
    // once restamped, one is as good a match as another, so they are judged by their PCRs above.
    const testbed::Forwarding forwarding(in_packets, out_packets, {DELTA_VIDEO, DELTA_AUDIO}, true);
    for (const std::string& fault : forwarding.faults())
        ADD_FAILURE() << fault;
    EXPECT_EQ(forwarding.runs().count(DELTA_VIDEO), 1u);

    const std::string capture = bed.dir + "/output_plant.pcap";
    ASSERT_TRUE(testbed::writePcap(capture, mine));
    const nlohmann::json j = monitor(capture);
    ASSERT_FALSE(j.is_discarded());
    EXPECT_EQ(j["first_priority_errors"], 0) << j["events"].dump(1);
    EXPECT_EQ(j["errors"]["PCR_accuracy_error"], 0) << j["events"].dump(1);
}

}  // namespace
