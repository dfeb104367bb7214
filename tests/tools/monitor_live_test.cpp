// tsinfo --monitor on live multicast: a sender of our own in one namespace sends an ffmpeg-made
// stream, 7 packets per datagram behind RTP headers, paced at its muxrate; the probe joins the
// group on the veth of another namespace and reports for a bounded time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "monitor_fixture.h"
#include "testbed.h"

namespace {

using namespace monitor_fixture;

int64_t monotonicNs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

TEST(MonitorLive, JoinsTheGroupAndReports) {
    const ts_fixture::TsFile f = cbrStream("monitor_live.ts", 10);
    ASSERT_FALSE(f.packets.empty());
    testbed::Namespace source("msrc"), probe("mprobe");
    const testbed::Veth veth = testbed::connect(source, probe);
    source.addAddress(veth.a, "198.18.7.1/24");
    probe.addAddress(veth.b, "198.18.7.2/24");
    source.addRoute("239.0.0.0/8", veth.a);

    const std::vector<Datagram> payloads = datagrams(f.packets, 7, true);
    std::atomic<bool> stop{false};
    std::atomic<size_t> sent{0};
    std::thread sender([&] {
        testbed::EnterNamespace in(source);
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        struct sockaddr_in group = {};
        group.sin_family = AF_INET;
        group.sin_port = htons(5007);
        group.sin_addr.s_addr = htonl(0xEF070707);
        ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr*>(&group), sizeof group), 0);
        const int64_t start = monotonicNs();
        for (size_t n = 0; n < payloads.size() && !stop; ++n) {
            const int64_t due =
                start + static_cast<int64_t>(static_cast<double>(n * 7) * packetSeconds() * 1e9);
            struct timespec at = {static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
            ASSERT_EQ(send(fd, payloads[n].payload.data(), payloads[n].payload.size(), 0),
                      static_cast<ssize_t>(payloads[n].payload.size()));
            ++sent;
        }
        close(fd);
    });
    // The stream runs before the probe joins and after it leaves.
    usleep(300000);
    const Result r =
        monitor("--seconds 3 udp://239.7.7.7:5007@" + veth.b, "ip netns exec " + probe.name() + " ");
    // Without --seconds the probe runs until it is interrupted, and then reports.
    const Result interrupted =
        monitor("udp://239.7.7.7:5007@" + veth.b,
                "ip netns exec " + probe.name() + " timeout --preserve-status -s INT 1.5 ");
    const bool outlasted = sent < payloads.size();
    stop = true;
    sender.join();
    ASSERT_TRUE(outlasted) << "the sender ran out of stream before the probe ended";
    ASSERT_FALSE(r.report.is_discarded()) << r.out;
    ASSERT_FALSE(interrupted.report.is_discarded()) << interrupted.out;
    EXPECT_EQ(interrupted.status, interrupted.report.at("first_priority_errors") == 0 ? 0 : 1);
    EXPECT_GT(interrupted.report.at("packets"), 0);
    EXPECT_EQ(interrupted.report.at("programs").size(), 2u);

    EXPECT_EQ(r.status, r.report.at("first_priority_errors") == 0 ? 0 : 1);
    EXPECT_EQ(r.report.at("source").at("kind"), "udp");
    EXPECT_EQ(r.report.at("source").at("destination"), "239.7.7.7:5007");
    EXPECT_EQ(r.report.at("clock").at("kind"), "arrival");
    const nlohmann::json& d = r.report.at("datagrams");
    EXPECT_GT(d.at("count"), 100);
    EXPECT_EQ(d.at("rtp"), d.at("count"));
    EXPECT_EQ(d.at("not_whole_packets"), 0);
    EXPECT_EQ(r.report.at("packets"), 7 * d.at("count").get<uint64_t>());
    EXPECT_GE(r.report.at("duration_s"), 2.0);
    EXPECT_LE(r.report.at("duration_s"), 3.5);
    // Nothing is lost or mangled between two namespaces; timing faults depend on how busy the
    // machine is and are not judged here.
    const nlohmann::json& errors = r.report.at("errors");
    for (const char* name : {"Continuity_count_error", "Sync_byte_error", "TS_sync_loss", "CRC_error",
                             "Transport_error", "PCR_discontinuity_indicator_error", "PCR_accuracy_error"}) {
        EXPECT_EQ(errors.at(name), 0) << name << "\n" << r.out;
    }
    // PCR accuracy needs byte positions only, not arrival times: the muxrate stream stays exact.
    EXPECT_GT(r.report.at("pcr_accuracy_count"), 50);
    EXPECT_LT(r.report.at("pcr_accuracy_max_ns").get<double>(), 37.0);
    std::printf(
        "rate over 1 s windows: min %.0f, max %.0f bit/s (%.3f %% from the mean); null packets %.1f %%\n",
        r.report.at("rate_window_min_bps").get<double>(), r.report.at("rate_window_max_bps").get<double>(),
        r.report.at("rate_constancy_percent").get<double>(), r.report.at("null_percent").get<double>());
    for (int number : {1, 2}) {
        const nlohmann::json* p = program(r.report, number);
        ASSERT_NE(p, nullptr) << r.out;
        EXPECT_EQ(p->at("pmt_pid"), 0xFFF + number);
        EXPECT_EQ(p->at("streams").size(), number == 1 ? 3u : 2u);
        ASSERT_TRUE(p->at("pcr_timing").is_object());
        EXPECT_GT(p->at("pcr_timing").at("count"), 50);
        std::printf("program %d: PCR arrival - PCR after fit p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", number,
                    p->at("pcr_timing").at("p50_ms").get<double>(),
                    p->at("pcr_timing").at("p99_ms").get<double>(),
                    p->at("pcr_timing").at("max_ms").get<double>());
    }
}

}  // namespace
