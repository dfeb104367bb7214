// Seamless protection on the real daemon: one RTP sender (plantsend) sends every datagram to two
// groups, each path losing 5 % at random (never one datagram on both), the second path 20 ms
// later and stopped for 3 s in the middle, then the first stopped for 2 s. The two inputs are declared legs
// of one; the output must carry every packet of the program as the sender made it, none missing or repeated,
// with no continuity error, and each leg's counts must be what the sender says it did to that path.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "daemonbed.h"
#include "forwarding.h"
#include "plantstream.h"

namespace {

using daemonbed::Bed;
using daemonbed::readFile;
using testbed::CapturedFrame;
using testbed::CapturedTs;

constexpr const char* LEG1_GROUP = "239.1.1.1";
constexpr const char* LEG2_GROUP = "239.1.1.2";
constexpr int PORT = 5000;
constexpr uint64_t BITRATE = 4000000;
constexpr double SECONDS = 20;

class DaemonSeamless : public ::testing::Test {
  protected:
    ~DaemonSeamless() override { bed.keepFiles(HasFailure()); }

    void input(int id, const char* group, const std::string& label) {
        bed.sql("INSERT INTO stream_config (id, node_type) VALUES (" + std::to_string(id) + ", 0);");
        bed.stream(id, 0, group, PORT, bed.in.b);
        bed.attribute(id, "label", label);
    }
    std::string streamStatus(int id, const std::string& name) {
        const std::vector<std::string> rows =
            Bed::query(bed.status,
                       "SELECT a.attr_value FROM stream_status s JOIN stream_status_attribute a ON "
                       "a.node_id = s.id AND a.attr_id = '" +
                           name + "' WHERE s.config_id = " + std::to_string(id));
        return rows.size() == 1 ? rows[0] : "";
    }
    long long number(int id, const std::string& name) {
        const std::string text = streamStatus(id, name);
        return text.empty() ? -1 : std::stoll(text);
    }

    Bed bed;
};

TEST_F(DaemonSeamless, TwoLossyPathsMakeOneWholeStream) {
    const plant::Program program = plant::defaultPrograms()[0];
    input(Bed::IN_A, LEG1_GROUP, "path-1");
    input(Bed::IN_B, LEG2_GROUP, "path-2");
    bed.attribute(Bed::IN_B, "leg_of", "path-1");
    bed.sql("INSERT INTO stream_config (id, node_type) VALUES (" + std::to_string(Bed::OUT) + ", 0);");
    bed.stream(Bed::OUT, 1, Bed::OUTPUT_GROUP, 1234, bed.out.a);
    bed.sql("INSERT INTO remux_config (id, src_id, src_service_name, dst_id, priority) VALUES (1, " +
            std::to_string(Bed::IN_A) + ", '" + program.name + "', " + std::to_string(Bed::OUT) +
            ", 1); INSERT INTO remux_config_attribute (node_id, attr_id, attr_value) VALUES (1, "
            "'audio_stream_pid', '-1');");
    bed.settings(0, 3, 1);
    bed.startCaptures(false);
    bed.startDaemon();
    // About 380 datagrams a second: losses from 4 s on, when both legs have long been joined;
    // the second (later) path stops from 9 to 12 s, the first from 14 to 16 s.
    const std::string log = bed.dir + "/plantsend.log";
    bed.start(bed.src, std::string("exec nice -n -10 taskset -c 0 ") + PLANTSEND + " --group " + LEG1_GROUP +
                           " --second-group " + LEG2_GROUP + " --port " + std::to_string(PORT) +
                           " --ifaddr 198.18.1.1 --bitrate " + std::to_string(BITRATE) + " --seconds " +
                           std::to_string(SECONDS) +
                           " --pack-sdt 0 --rtp --rtp-seq 64000 --leg-loss-percent 5 --leg-loss-from 1500 "
                           "--second-delay-ms 20 --second-pause 9,12 --first-pause 14,16 --seed 23 >" +
                           log + " 2>&1");
    ASSERT_NE(Bed::waitUntil([&] { return bed.activeSource() == Bed::IN_A; }, 15), 0u)
        << "on air: " << bed.activeSource() << "\n"
        << readFile(bed.log);
    const uint64_t on_air_ns = daemonbed::realtimeNs();
    ASSERT_TRUE(bed.waitForText(log, "leg 2", static_cast<int>(SECONDS * 1000) + 10000)) << readFile(log);
    const std::string report = readFile(log);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(report, m,
                                  std::regex(R"(leg 1 (\d+) sent (\d+) lost, leg 2 (\d+) sent (\d+) lost)")))
        << report;
    const long long lost1 = std::stoll(m[2]);
    const long long lost2 = std::stoll(m[4]);
    printf("sender: %s", report.c_str());
    // Everything settled: a window after the last datagram, then a status pass.
    const uint64_t end_ns = daemonbed::realtimeNs();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));

    EXPECT_EQ(streamStatus(Bed::IN_A, "seamless_leg"), "1");
    EXPECT_EQ(streamStatus(Bed::IN_B, "seamless_leg"), "2");
    EXPECT_EQ(number(Bed::IN_A, "leg_lost"), lost1);
    EXPECT_EQ(number(Bed::IN_B, "leg_lost"), lost2);
    EXPECT_EQ(number(Bed::IN_A, "leg_late"), 0);
    EXPECT_EQ(number(Bed::IN_B, "leg_late"), 0);
    EXPECT_EQ(number(Bed::IN_A, "seamless_given_up"), 0);
    // Each input reads its tables: the merged stream on the first, the second path's own on the
    // second, both whole again once the second path is back.
    EXPECT_EQ(streamStatus(Bed::IN_A, "tr101290_error"), "");
    EXPECT_EQ(streamStatus(Bed::IN_B, "tr101290_error"), "");
    EXPECT_GT(Bed::queryInt(bed.status,
                            "SELECT count(*) FROM stream_status s JOIN stream_status p ON "
                            "s.parent_id = p.id AND p.config_id = " +
                                std::to_string(Bed::IN_B)),
              0)
        << "no service on the second leg";
    // Each leg brought what its path carried, but for the first moments, before the daemon had
    // paired the inputs.
    for (const auto& [id, sent] :
         {std::make_pair(Bed::IN_A, std::stoll(m[1])), std::make_pair(Bed::IN_B, std::stoll(m[3]))}) {
        EXPECT_LE(number(id, "leg_received"), sent) << id;
        EXPECT_GE(number(id, "leg_received"), sent - 400) << id;
    }
    const long long behind = number(Bed::IN_B, "leg_behind_us");
    EXPECT_GT(behind, 10000) << "path 2 behind path 1, us";
    EXPECT_LT(behind, 40000) << "path 2 behind path 1, us";
    EXPECT_EQ(number(Bed::IN_A, "leg_behind_us"), -behind);
    printf("path 1: received %lld lost %lld; path 2: received %lld lost %lld, %.1f ms behind\n",
           number(Bed::IN_A, "leg_received"), number(Bed::IN_A, "leg_lost"),
           number(Bed::IN_B, "leg_received"), number(Bed::IN_B, "leg_lost"),
           static_cast<double>(behind) / 1000);
    bed.stopCaptures();
    bed.finish(bed.daemon);

    // The output once the program is on air: every packet of its video and audio as the sender
    // made them, none missing, repeated or out of order.
    std::vector<CapturedFrame> mine;
    for (const CapturedFrame& f : testbed::readPcap(bed.dir + "/out.pcap")) {
        if (f.ns >= on_air_ns + 500000000ull && f.ns <= end_ns && f.bytes.size() >= 42 &&
            (f.bytes[36] << 8 | f.bytes[37]) == 1234)
            mine.push_back(f);
    }
    ASSERT_GT(mine.size(), 1000u);
    const std::vector<CapturedTs> out = testbed::udpTsPackets(mine);
    plant::Options options;
    options.bitrate = BITRATE;
    options.pack_sdt = false;
    plant::PlantStream stream(options);
    std::vector<CapturedTs> sent;
    const auto total = static_cast<size_t>(SECONDS * BITRATE / 1504) + 7;
    for (size_t k = 0; k < total; ++k) {
        const plant::Bytes p = stream.next();
        sent.push_back(CapturedTs{0, testbed::Bytes(p.begin(), p.end())});
    }
    const testbed::Forwarding forwarding(sent, out, {program.video_pid, program.audio_pid});
    for (const std::string& fault : forwarding.faults())
        ADD_FAILURE() << fault;
    ASSERT_EQ(forwarding.runs().count(program.video_pid), 1u);
    EXPECT_GT(forwarding.runs().at(program.video_pid).packets, 5000u);
    printf("output: %zu video, %zu audio packets, each once and in order\n",
           forwarding.runs().at(program.video_pid).packets,
           forwarding.runs().count(program.audio_pid) ? forwarding.runs().at(program.audio_pid).packets : 0);

    // Our probe: no continuity error, nor any other first-priority error.
    const std::string part = bed.dir + "/output.pcap";
    ASSERT_TRUE(testbed::writePcap(part, mine));
    std::string probe;
    testbed::run(
        std::string(TSINFO_BINARY) + " --monitor --json --dst " + Bed::OUTPUT_GROUP + ":1234 '" + part + "'",
        &probe);
    const nlohmann::json j = nlohmann::json::parse(probe, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << probe;
    EXPECT_EQ(j["first_priority_errors"], 0) << j["events"].dump(1);
}

}  // namespace
