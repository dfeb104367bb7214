// What packing costs and gives on the test bed: a 20 Mbit/s program sent to the device with
// network jitter, remultiplexed by the engine driver onto one output, once per output mode (one
// TS packet per datagram, seven, seven in RTP). Prints per mode the frames per second on the
// output link, the engine thread's CPU share (user and system: the kernel's transmit work is
// the system part, the rest is the busy polling), and the PCR residual of input and output as
// our probe measures it (tsinfo --monitor: arrival - PCR with the line removed).
//
// The source is a TS file that ffmpeg codes beforehand (one program, video at a constant rate,
// PCR every 20 ms), replayed by a thread of this program in the source namespace: datagrams of
// seven packets at their PCR-derived times plus a network delay that changes every 20 ms of the
// stream to a uniform random 0 to --jitter_ms, a datagram never overtaking the one before (a
// queue in the network: a longer delay leaves a gap, a shorter one a burst).
//
// Needs root and the test bed's lock, one run at a time machine-wide:
//   flock /tmp/orrel-netns.lock build/bench/encap_bench [--seconds=20] [--jitter_ms=20]
#include <arpa/inet.h>
#include <gflags/gflags.h>
#include <glog/logging.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "enginebed.h"
#include "net/linux_pf_packet/tspcr.h"
#include "testbed.h"

DEFINE_int32(seconds, 20, "seconds of source per mode");
DEFINE_int32(jitter_ms, 20, "largest random delay of an input datagram");
DEFINE_int32(video_kbps, 19500, "video rate of the source");
DEFINE_string(modes, "1/udp,7/udp,7/rtp", "output modes to run, TS_PER_DATAGRAM/udp|rtp");
DEFINE_int32(rt_priority, 0, "SCHED_FIFO priority of the engine thread (engine_rt_priority), 0 for none");
DEFINE_bool(keep, false, "keep the test beds' files");

namespace {

using testbed::EngineBed;

constexpr size_t TS = 188;
constexpr int PCR_PID = EngineBed::P1_VIDEO;

uint64_t monotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t realtimeNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The datagrams of the source with the time (ns from the first) each is due on the PCR line.
struct Source {
    std::vector<std::string> datagrams;
    std::vector<uint64_t> due_ns;
};

Source loadSource(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t count = bytes.size() / TS;
    // PCRs by packet index; each packet's time interpolated between the PCRs around it.
    std::vector<std::pair<size_t, uint64_t>> pcrs;
    for (size_t i = 0; i < count; ++i) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + i * TS;
        if (((p[1] & 0x1F) << 8 | p[2]) == PCR_PID && tspcr::hasPcr(p))
            pcrs.emplace_back(i, tspcr::readPcr(p) * 1000 / 27);
    }
    Source s;
    if (pcrs.size() < 2)
        return s;
    size_t k = 0;
    for (size_t i = 0; i + 7 <= count; i += 7) {
        while (k + 2 < pcrs.size() && pcrs[k + 1].first <= i)
            ++k;
        const auto& [a, ta] = pcrs[k];
        const auto& [b, tb] = pcrs[k + 1];
        const double t = static_cast<double>(ta) + (static_cast<double>(i) - static_cast<double>(a)) *
                                                       static_cast<double>(tb - ta) /
                                                       static_cast<double>(b - a);
        s.due_ns.push_back(static_cast<uint64_t>(t > 0 ? t : 0));
        s.datagrams.push_back(bytes.substr(i * TS, 7 * TS));
    }
    const uint64_t first = s.due_ns.front();
    for (uint64_t& t : s.due_ns)
        t -= std::min(t, first);
    return s;
}

// Sends the source from the source namespace, off the engine's core. It sleeps between
// datagrams under the real-time policy, so that the machine's other work (the captures, builds)
// does not add lateness of its own to the jitter it is meant to have.
void send(const Source& source, EngineBed& bed, std::atomic<bool>& stop) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(0, &cpus);
    sched_setaffinity(0, sizeof(cpus), &cpus);
    sched_param param{};
    param.sched_priority = 5;
    if (sched_setscheduler(0, SCHED_FIFO, &param) != 0)
        perror("sender: SCHED_FIFO");
    testbed::EnterNamespace enter(bed.src);
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    const int ttl = 4;
    setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(EngineBed::INPUT_PORT);
    inet_pton(AF_INET, EngineBed::INPUT_GROUP, &to.sin_addr);
    std::mt19937_64 random(12345);
    std::uniform_int_distribution<uint64_t> jitter(0, static_cast<uint64_t>(FLAGS_jitter_ms) * 1000000u);
    const uint64_t start = monotonicNs() + 100000000u;
    constexpr uint64_t DELAY_CHANGES = 20000000;  // ns of the stream
    uint64_t previous = 0;
    uint64_t delay = 0;
    uint64_t next_change = 0;
    for (size_t i = 0; i < source.datagrams.size() && !stop.load(); ++i) {
        if (source.due_ns[i] >= next_change) {
            delay = jitter(random);
            next_change = source.due_ns[i] + DELAY_CHANGES;
        }
        const uint64_t at = std::max(previous, start + source.due_ns[i] + delay);
        previous = at;
        timespec ts{static_cast<time_t>(at / 1000000000u), static_cast<long>(at % 1000000000u)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        sendto(sock, source.datagrams[i].data(), source.datagrams[i].size(), 0,
               reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    close(sock);
}

// User and system time of a thread, in clock ticks.
std::pair<long long, long long> threadTimes(pid_t pid, pid_t tid) {
    const std::string stat =
        testbed::readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return {0, 0};
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14)
            utime = std::stoll(field);
        if (i == 15)
            stime = std::stoll(field);
    }
    return {utime, stime};
}

struct Pcr {
    double p50 = -1, p99 = -1;
};

Pcr probe(const std::string& capture, const std::string& destination) {
    std::string report;
    testbed::run(std::string(TSINFO_BINARY) + " --monitor --json --dst " + destination + " '" + capture + "'",
                 &report);
    const nlohmann::json j = nlohmann::json::parse(report, nullptr, false);
    Pcr pcr;
    if (j.is_discarded() || !j["programs"].is_array())
        return pcr;
    for (const auto& p : j["programs"]) {
        if (p["pcr_timing"].is_object()) {
            pcr.p50 = p["pcr_timing"]["p50_ms"].get<double>();
            pcr.p99 = p["pcr_timing"]["p99_ms"].get<double>();
        }
    }
    return pcr;
}

struct Result {
    std::string mode;
    double frames_per_s = 0;
    double packets_per_frame = 0;
    double user_share = 0, system_share = 0;
    Pcr in, out;
};

bool runMode(const std::string& mode, const Source& source, Result& r) {
    r.mode = mode;
    EngineBed bed(ENGINE_DRIVER);
    if (FLAGS_keep)
        bed.keepFiles();
    const size_t slash = mode.find('/');
    const std::string output =
        std::string(EngineBed::OUTPUT_GROUP) + ":" + std::to_string(EngineBed::OUTPUT_PORT);
    const std::string flags =
        FLAGS_rt_priority != 0 ? " --engine_rt_priority=" + std::to_string(FLAGS_rt_priority) : std::string();
    if (!bed.startCaptures() || !bed.startDriver("--outputs=" + output + "/" + mode.substr(0, slash) + "/" +
                                                 mode.substr(slash + 1) + flags)) {
        fprintf(stderr, "%s: test bed did not come up\n%s", mode.c_str(), bed.driverLog().c_str());
        return false;
    }
    std::atomic<bool> stop{false};
    std::thread sender(send, std::cref(source), std::ref(bed), std::ref(stop));
    if (!bed.waitFor(bed.path("driver.log"), "driver: program 1 on air", 15000)) {
        stop = true;
        sender.join();
        fprintf(stderr, "%s: program not on air\n", mode.c_str());
        return false;
    }
    // Measured from 2 s after the program went on air (the delay settled) for most of the rest.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const pid_t pid = bed.driverPid(), tid = bed.engineTid();
    const auto t0 = threadTimes(pid, tid);
    const uint64_t from_ns = realtimeNs(), from_mono = monotonicNs();
    std::this_thread::sleep_for(std::chrono::seconds(FLAGS_seconds - 5));
    const auto t1 = threadTimes(pid, tid);
    const uint64_t to_ns = realtimeNs(), to_mono = monotonicNs();
    sender.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    bed.stopCaptures();
    bed.stopDriver();
    for (const char* capture : {"tcpdump_in.log", "tcpdump_out.log"}) {
        const std::string stats = testbed::readFile(bed.path(capture));
        if (stats.find("\n0 packets dropped by kernel") == std::string::npos)
            printf("%s: the capture lost frames (%s)\n", mode.c_str(), capture);
    }

    const double seconds = static_cast<double>(to_mono - from_mono) / 1e9;
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    r.user_share = static_cast<double>(t1.first - t0.first) / hz / seconds;
    r.system_share = static_cast<double>(t1.second - t0.second) / hz / seconds;
    std::vector<testbed::CapturedFrame> window;
    size_t packets = 0;
    for (const testbed::CapturedFrame& f : testbed::readPcap(bed.path("out.pcap"))) {
        if (f.ns >= from_ns && f.ns < to_ns && f.bytes.size() > 42 &&
            (f.bytes[36] << 8 | f.bytes[37]) == EngineBed::OUTPUT_PORT) {
            window.push_back(f);
        }
    }
    packets = testbed::udpTsPackets(window).size();
    r.frames_per_s = static_cast<double>(window.size()) / seconds;
    r.packets_per_frame =
        window.empty() ? 0 : static_cast<double>(packets) / static_cast<double>(window.size());
    const std::string part = bed.path("out_window.pcap");
    testbed::writePcap(part, window);
    r.out = probe(part, output);
    r.in = probe(bed.path("in.pcap"),
                 std::string(EngineBed::INPUT_GROUP) + ":" + std::to_string(EngineBed::INPUT_PORT));
    if (FLAGS_keep)
        printf("%s: files in %s\n", mode.c_str(), bed.dir().c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    gflags::SetUsageMessage(
        "output packing on the network test bed (root, under flock /tmp/orrel-netns.lock)");
    gflags::ParseCommandLineFlags(&argc, &argv, true);
    FLAGS_minloglevel = google::GLOG_ERROR;
    if (FLAGS_seconds < 8) {
        fprintf(stderr, "--seconds must be 8 or more\n");
        return 2;
    }
    char tmpl[] = "/tmp/encap_bench.XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string file = dir + "/source.ts";
    const std::string rate = std::to_string(FLAGS_video_kbps) + "k";
    testbed::run(
        "nice ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=352x288:rate=25 "
        "-f lavfi -i sine=frequency=1000:sample_rate=48000 -t " +
        std::to_string(FLAGS_seconds + 2) + " -map 0:v -map 1:a -c:v mpeg2video -b:v " + rate + " -minrate " +
        rate + " -maxrate " + rate +
        " -bufsize 4M -c:a mp2 -b:a 128k -program 'title=Alpha One:program_num=1:st=0:st=1' "
        "-mpegts_pmt_start_pid 0x1000 -mpegts_start_pid 0x100 -pcr_period 20 -f mpegts -y '" +
        file + "'");
    const Source source = loadSource(file);
    testbed::run("rm -rf '" + dir + "'");
    if (source.datagrams.empty()) {
        fprintf(stderr, "no source: ffmpeg failed\n");
        return 1;
    }
    const double mbps = static_cast<double>(source.datagrams.size()) * 7 * TS * 8 /
                        (static_cast<double>(source.due_ns.back()) / 1e9) / 1e6;
    printf("source: %.2f Mbit/s in datagrams of 7 packets, each delayed by 0 to %d ms\n", mbps,
           FLAGS_jitter_ms);

    std::vector<Result> results;
    std::istringstream modes(FLAGS_modes);
    for (std::string mode; std::getline(modes, mode, ',');) {
        Result r;
        if (!runMode(mode, source, r))
            return 1;
        results.push_back(r);
    }
    printf("%-8s %10s %9s %8s %8s %12s %12s %13s %13s\n", "mode", "frames/s", "TS/frame", "user %", "sys %",
           "in PCR p50", "in PCR p99", "out PCR p50", "out PCR p99");
    for (const Result& r : results) {
        printf("%-8s %10.0f %9.2f %8.1f %8.1f %9.3f ms %9.3f ms %10.3f ms %10.3f ms\n", r.mode.c_str(),
               r.frames_per_s, r.packets_per_frame, 100 * r.user_share, 100 * r.system_share, r.in.p50,
               r.in.p99, r.out.p50, r.out.p99);
    }
    return 0;
}
