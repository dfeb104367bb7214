// tsinfo --monitor run as an operator would, on ffmpeg-made CBR streams and on captures of them
// written by the test, with faults injected on purpose: exactly those faults must be reported.
#include <gtest/gtest.h>

#include <fstream>

#include "monitor_fixture.h"

namespace {

using namespace monitor_fixture;
using Errors = std::map<std::string, uint64_t>;

constexpr int64_t EPOCH_NS = 1700000000LL * 1000000000;

std::string quoted(const std::string& path) {
    return "'" + path + "'";
}

std::string writeTs(const std::string& name, const std::vector<Packet>& packets) {
    const std::string path = ts_fixture::tempDir().path() + "/" + name;
    ts_fixture::writeFile(path, packets);
    return path;
}

int64_t packetTimeNs(size_t index) {
    return EPOCH_NS + static_cast<int64_t>(static_cast<double>(index) * packetSeconds() * 1e9);
}

void expectTheTwoPrograms(const nlohmann::json& report) {
    const nlohmann::json* one = program(report, 1);
    const nlohmann::json* two = program(report, 2);
    ASSERT_NE(one, nullptr) << report.dump(1);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(report.at("programs").size(), 2u);
    EXPECT_EQ(one->at("pmt_pid"), 0x1000);
    EXPECT_EQ(one->at("pcr_pid"), 0x100);
    EXPECT_EQ(one->at("service_name"), "Alpha One");
    EXPECT_EQ(one->at("streams"),
              nlohmann::json::parse(R"([{"pid":256,"stream_type":2},{"pid":257,"stream_type":3},
                                                            {"pid":258,"stream_type":3}])"));
    EXPECT_EQ(two->at("pmt_pid"), 0x1001);
    EXPECT_EQ(two->at("pcr_pid"), 0x103);
    EXPECT_EQ(two->at("service_name"), "Beta Two");
    EXPECT_EQ(two->at("streams").size(), 2u);
    // ffmpeg repeats PAT and PMT every 100 ms and the SDT every 500 ms.
    const nlohmann::json& pat = report.at("tables").at("PAT");
    EXPECT_GT(pat.at("count"), 20);
    EXPECT_LE(pat.at("max_ms"), 110.0);
    EXPECT_NEAR(report.at("tables").at("SDT").at("mean_ms").get<double>(), 500.0, 10.0);
    EXPECT_LE(one->at("pmt_repetition").at("max_ms"), 110.0);
}

TEST(Monitor, CleanStreamReportsNothing) {
    const ts_fixture::TsFile& f = threeSeconds();
    ASSERT_FALSE(f.packets.empty());
    const std::string dir = ts_fixture::tempDir().path();
    // Each datagram at the time its first packet has at the muxrate.
    writePcap(dir + "/clean.pcap", datagrams(f.packets, 1, false), [&](size_t n) { return packetTimeNs(n); });
    writePcap(dir + "/clean_rtp.pcap", datagrams(f.packets, 7, true),
              [&](size_t n) { return packetTimeNs(n * 7); });
    struct Case {
        std::string source;
        std::string clock;
    };
    double null_percent = 0;
    for (const Packet& p : f.packets) {
        null_percent += pidOf(p) == 0x1FFF ? 100.0 / static_cast<double>(f.packets.size()) : 0.0;
    }
    for (const Case& c : {Case{f.path, "stream"}, Case{dir + "/clean.pcap", "arrival"},
                          Case{dir + "/clean_rtp.pcap", "arrival"}}) {
        SCOPED_TRACE(c.source);
        const Result r = monitor(quoted(c.source));
        ASSERT_FALSE(r.report.is_discarded()) << r.out;
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(errorsOf(r.report.at("errors")), Errors{});
        EXPECT_TRUE(r.report.at("events").empty());
        EXPECT_EQ(r.report.at("packets"), f.packets.size());
        EXPECT_EQ(r.report.at("clock").at("kind"), c.clock);
        EXPECT_NEAR(r.report.at("bitrate_bps").get<double>(), MUXRATE, MUXRATE * 0.01);
        expectTheTwoPrograms(r.report);
        // A muxrate stream is constant-rate: its PCRs sit where their byte positions put them,
        // and each 1 s window holds the muxrate to within a packet (a datagram of seven with RTP).
        EXPECT_LT(r.report.at("pcr_accuracy_max_ns").get<double>(), 37.0);
        EXPECT_LE(r.report.at("pcr_accuracy_p999_ns").get<double>(),
                  r.report.at("pcr_accuracy_max_ns").get<double>());
        EXPECT_GT(r.report.at("pcr_accuracy_count"), 100);
        EXPECT_NEAR(r.report.at("pcr_rate_bps").get<double>(), MUXRATE, 1.0);
        EXPECT_NEAR(r.report.at("null_percent").get<double>(), null_percent, 1e-9);
        EXPECT_EQ(r.report.at("rate_windows"), 2);
        const double grain_bits = (c.source.find("rtp") != std::string::npos ? 7 : 1) * 188 * 8;
        for (const char* key : {"rate_window_min_bps", "rate_window_max_bps", "rate_window_mean_bps"}) {
            EXPECT_NEAR(r.report.at(key).get<double>(), MUXRATE, grain_bits) << key;
        }
        EXPECT_LE(r.report.at("rate_constancy_percent").get<double>(), grain_bits / MUXRATE * 100);
        if (c.clock == "arrival") {
            const bool rtp = c.source.find("rtp") != std::string::npos;
            const size_t per_datagram = rtp ? 7 : 1;
            EXPECT_EQ(r.report.at("datagrams").at("count"),
                      (f.packets.size() + per_datagram - 1) / per_datagram);
            EXPECT_EQ(r.report.at("datagrams").at("rtp"),
                      rtp ? r.report.at("datagrams").at("count") : nlohmann::json(0));
            for (int number : {1, 2}) {
                const nlohmann::json& timing = program(r.report, number)->at("pcr_timing");
                ASSERT_TRUE(timing.is_object()) << number;
                EXPECT_GT(timing.at("count"), 100);
                if (rtp) {
                    // A PCR packet arrives with the first packet of its datagram, up to six
                    // packet times before its PCR says.
                    EXPECT_LT(timing.at("max_ms"), 6 * packetSeconds() * 1e3);
                    EXPECT_GT(timing.at("max_ms"), 0.5 * packetSeconds() * 1e3);
                } else {
                    // Every packet exactly where the muxrate puts it: no jitter, no drift.
                    EXPECT_LT(timing.at("max_ms"), 0.01);
                    EXPECT_NEAR(timing.at("drift_ppm").get<double>(), 0.0, 0.5);
                }
            }
        } else {
            EXPECT_TRUE(program(r.report, 1)->at("pcr_timing").is_null());
        }
    }
    // The text summary names the clock it used.
    std::string text;
    EXPECT_EQ(ts_fixture::run(std::string(TSINFO_BINARY) + " --monitor " + quoted(f.path), &text), 0);
    EXPECT_NE(text.find("Clock: the stream's own: PCR of PID 0x"), std::string::npos) << text;
    EXPECT_NE(text.find("Result: no errors"), std::string::npos);
    EXPECT_EQ(
        ts_fixture::run(std::string(TSINFO_BINARY) + " --monitor " + quoted(dir + "/clean.pcap"), &text), 0);
    EXPECT_NE(text.find("Clock: arrival times (capture timestamps)"), std::string::npos) << text;
    EXPECT_NE(text.find("PCR timing (arrival - PCR, line removed): p50 "), std::string::npos);
}

TEST(Monitor, FileWithoutPcrsHasNoClock) {
    std::vector<Packet> packets = threeSeconds().packets;
    ASSERT_FALSE(packets.empty());
    for (Packet& p : packets) {
        if (hasPcr(p)) {
            p[5] &= ~0x10;  // PCR_flag off; the six bytes stay as stuffing
        }
    }
    const std::string path = writeTs("no_pcr.ts", packets);
    const Result r = monitor(quoted(path));
    ASSERT_FALSE(r.report.is_discarded()) << r.out;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.report.at("clock").at("kind"), "none");
    EXPECT_TRUE(r.report.at("duration_s").is_null());
    EXPECT_TRUE(r.report.at("tables").at("PAT").is_null());  // no intervals without time
    EXPECT_EQ(errorsOf(r.report.at("errors")), Errors{});
    EXPECT_EQ(r.report.at("programs").size(), 2u);
    std::string text;
    ts_fixture::run(std::string(TSINFO_BINARY) + " --monitor " + quoted(path), &text);
    EXPECT_NE(text.find("Clock: none (no PCRs in the file): checks that need time are left out"),
              std::string::npos)
        << text;
}

// The PCR PID of the program whose PCRs do not drive the file's clock.
int otherPcrPid(const std::vector<Packet>& packets) {
    for (const Packet& p : packets) {
        if (hasPcr(p)) {
            return pidOf(p) == 0x100 ? 0x103 : 0x100;
        }
    }
    return -1;
}

TEST(Monitor, InjectedFaultsAreReportedExactly) {
    const std::vector<Packet>& clean = threeSeconds().packets;
    ASSERT_FALSE(clean.empty());
    auto payloadOnly = [](int pid) {
        return [pid](const Packet& p) { return pidOf(p) == pid && !unitStart(p) && !hasAdaptation(p); };
    };
    auto isNull = [](const Packet& p) { return pidOf(p) == 0x1FFF; };
    struct Case {
        std::string name;
        std::function<void(std::vector<Packet>&)> inject;
        std::string arguments;
        int status;
        Errors errors;
        int pid;  // where they are reported, -1 for the stream
    };
    const Case cases[] = {
        {"dropped packet",
         [&](std::vector<Packet>& ps) {
             ps.erase(ps.begin() + static_cast<long>(findAfter(ps, 1.5, payloadOnly(0x100))));
         },
         "",
         1,
         {{"Continuity_count_error", 1}},
         0x100},
        {"corrupted CRC",
         [&](std::vector<Packet>& ps) {
             Packet& p =
                 ps[findAfter(ps, 1.5, [](const Packet& q) { return pidOf(q) == 0x1001 && unitStart(q); })];
             const unsigned start = 5 + p[4];  // after the pointer_field
             const unsigned length = ((p[start + 1] & 0x0Fu) << 8 | p[start + 2]) + 3;
             p[start + length - 1] ^= 0x01;
         },
         "",
         0,
         {{"CRC_error", 1}},
         0x1001},
        {"PAT gap of 1 s",
         [&](std::vector<Packet>& ps) {
             for (size_t i = findAfter(ps, 1.0, [](const Packet&) { return true; });
                  i < static_cast<size_t>(2.0 / packetSeconds()); ++i) {
                 if (pidOf(ps[i]) == 0) {
                     ps[i] = nullPacket();
                 }
             }
             renumber(ps, 0);
         },
         "",
         1,
         {{"PAT_error", 1}},
         0},
        {"transport error indicator",
         [&](std::vector<Packet>& ps) { ps[findAfter(ps, 1.0, payloadOnly(0x101))][1] |= 0x80; },
         "",
         0,
         {{"Transport_error", 1}},
         0x101},
        {"corrupted sync byte",
         [&](std::vector<Packet>& ps) { ps[findAfter(ps, 1.0, isNull)][0] = 0x46; },
         "",
         1,
         {{"Sync_byte_error", 1}},
         -1},
        {"sync lost",
         [&](std::vector<Packet>& ps) {
             const size_t i =
                 findAfter(ps, 1.0, [&](const Packet& p) { return isNull(p) && isNull((&p)[1]); });
             ps[i][0] = 0x00;
             ps[i + 1][0] = 0x00;
         },
         "",
         1,
         {{"Sync_byte_error", 2}, {"TS_sync_loss", 1}},
         -1},
        {"PID gone for good",
         [&](std::vector<Packet>& ps) {
             for (size_t i = findAfter(ps, 1.0, [](const Packet&) { return true; }); i < ps.size(); ++i) {
                 if (pidOf(ps[i]) == 0x102) {
                     ps[i] = nullPacket();
                 }
             }
         },
         "--pid-timeout 1000",
         1,
         {{"PID_error", 1}},
         0x102},
        {"PCR step without discontinuity_indicator",
         [&](std::vector<Packet>& ps) {
             const int pid = otherPcrPid(ps);
             for (size_t i = findAfter(ps, 1.5, [](const Packet&) { return true; }); i < ps.size(); ++i) {
                 if (pidOf(ps[i]) == pid && hasPcr(ps[i])) {
                     setPcr(ps[i], pcrOf(ps[i]) + 27000 * 200);
                 }
             }
         },
         "",
         0,
         {{"PCR_discontinuity_indicator_error", 1}},
         otherPcrPid(clean)},
        {"one PCR 2 us off its byte position",
         [&](std::vector<Packet>& ps) {
             const int pid = otherPcrPid(ps);
             Packet& p =
                 ps[findAfter(ps, 1.5, [&](const Packet& q) { return pidOf(q) == pid && hasPcr(q); })];
             setPcr(p, pcrOf(p) + 54);
         },
         "",
         0,
         {{"PCR_accuracy_error", 1}},
         otherPcrPid(clean)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Packet> packets = clean;
        c.inject(packets);
        const std::string path = writeTs("fault.ts", packets);
        const Result r = monitor(c.arguments + " " + quoted(path));
        ASSERT_FALSE(r.report.is_discarded()) << r.out;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(errorsOf(r.report.at("errors")), c.errors);
        for (const nlohmann::json& pid : r.report.at("pids")) {
            if (pid.at("pid") == c.pid) {
                EXPECT_EQ(errorsOf(pid.at("errors")), c.errors);
            } else {
                EXPECT_TRUE(pid.at("errors").empty()) << pid.dump();
            }
        }
        for (const nlohmann::json& e : r.report.at("events")) {
            EXPECT_EQ(e.at("pid"), c.pid < 0 ? nlohmann::json() : nlohmann::json(c.pid)) << e.dump();
        }
        EXPECT_EQ(r.report.at("programs").size(), 2u);
    }
}

TEST(Monitor, PcrJitterOfKnownSizeInACapture) {
    const std::vector<Packet>& packets = threeSeconds().packets;
    ASSERT_FALSE(packets.empty());
    // One packet per datagram; the clock of the capture runs 50 ppm fast against the stream's,
    // and the PCR packets of PID 0x100 arrive 1.5 ms early and late by turns.
    constexpr double JITTER_MS = 1.5;
    constexpr double DRIFT = 50e-6;
    std::vector<int64_t> times(packets.size());
    int turn = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        double t = static_cast<double>(i) * packetSeconds() * (1 + DRIFT) * 1e9;
        if (pidOf(packets[i]) == 0x100 && hasPcr(packets[i])) {
            t += (turn++ % 2 == 0 ? JITTER_MS : -JITTER_MS) * 1e6;
        }
        times[i] = EPOCH_NS + static_cast<int64_t>(t);
    }
    const std::string path = ts_fixture::tempDir().path() + "/jitter.pcap";
    writePcap(path, datagrams(packets, 1, false), [&](size_t n) { return times[n]; });
    const Result r = monitor(quoted(path));
    ASSERT_FALSE(r.report.is_discarded()) << r.out;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(errorsOf(r.report.at("errors")), Errors{});
    const nlohmann::json& jittered = program(r.report, 1)->at("pcr_timing");
    const nlohmann::json& steady = program(r.report, 2)->at("pcr_timing");
    ASSERT_TRUE(jittered.is_object()) << r.out;
    ASSERT_TRUE(steady.is_object());
    EXPECT_NEAR(jittered.at("p50_ms").get<double>(), JITTER_MS, 0.05);
    EXPECT_NEAR(jittered.at("p99_ms").get<double>(), JITTER_MS, 0.05);
    EXPECT_NEAR(jittered.at("max_ms").get<double>(), JITTER_MS, 0.05);
    EXPECT_LT(steady.at("max_ms"), 0.01);
    // Our clock runs fast against the sender's: seen from here, the sender's is slow. (The
    // alternating jitter tilts the fitted line of program 1 a little.)
    EXPECT_NEAR(steady.at("drift_ppm").get<double>(), -50.0, 0.5);
}

TEST(Monitor, RefusesWhatItCannotUse) {
    const std::string dir = ts_fixture::tempDir().path();
    { std::ofstream(dir + "/text.ts") << std::string(2000, 'x'); }
    // A capture whose UDP datagrams carry no TS packets.
    std::vector<Datagram> words(3);
    for (Datagram& d : words) {
        d.payload.assign(200, 'w');
    }
    writePcap(dir + "/no_ts.pcap", words, [](size_t n) { return EPOCH_NS + static_cast<int64_t>(n); });
    writePcap(dir + "/ts.pcap", datagrams(threeSeconds().packets, 7, false),
              [](size_t n) { return packetTimeNs(n * 7); });
    struct Case {
        std::string arguments;
        std::string message;
    };
    const Case cases[] = {
        {"", "no source given"},
        {"--seconds", "--seconds needs a value"},
        {"--seconds -1 x.ts", "--seconds wants a positive number"},
        {"--pid-timeout 10ms x.ts", "--pid-timeout wants milliseconds"},
        {"--dst 239.1.1.1 x.ts", "--dst wants ADDR:PORT"},
        {"-x x.ts", "unknown option -x"},
        {"a.ts b.ts", "one source only"},
        {"udp://239.1.1.1", "live source wants udp://GROUP:PORT[@IFNAME]"},
        {"udp://239.1.1.1:5000@", "no interface name after @"},
        {"udp://239.1.1.1:5000@nosuchif0",
         "cannot receive udp://239.1.1.1:5000@nosuchif0: interface nosuchif0"},
        {quoted(dir + "/missing.ts"), "cannot read " + dir + "/missing.ts: No such file or directory"},
        {quoted(dir), "cannot read " + dir + ": Is a directory"},
        {quoted(dir + "/text.ts"), "holds no MPEG transport stream"},
        {quoted(dir + "/no_ts.pcap"), "holds no UDP/IPv4 datagrams that carry TS packets"},
        {"--dst 239.9.9.9:1234 " + quoted(dir + "/ts.pcap"), "holds no UDP/IPv4 datagrams to 239.9.9.9:1234"},
    };
    for (const Case& c : cases) {
        const Result r = monitor(c.arguments);
        EXPECT_EQ(r.status, 2) << c.arguments;
        EXPECT_EQ(r.out.rfind("tsinfo: ", 0), 0u) << c.arguments << ": " << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.arguments << ": " << r.out;
        EXPECT_EQ(r.out.find("\"errors\""), std::string::npos) << c.arguments;
    }
}

}  // namespace
