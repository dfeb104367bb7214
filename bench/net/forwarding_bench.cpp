// Forwarding capacity and output PCR timing of the real daemon on the three-namespace test bed.
// Eight inputs, each one program "S<i>" (video with the PCR, audio) in datagrams of seven TS
// packets, and eight outputs, output i carrying the program of input i. A sender of our own in
// the source namespace numbers every elementary-stream packet of a stream in its payload; a
// receiver in the sink namespace records which numbers reach each output, so loss is counted
// exactly over the measured window (after a warm-up), whatever the rate.
//
//   1. For each aggregate input rate (TS packets per second over all eight inputs): packets
//      lost over --seconds, and the rate the sender really achieved (its own ceiling).
//   2. At half the highest rate that lost nothing: the engine thread's CPU share.
//   3. With a timing jitter of +-10 ms on the source's datagrams (order kept): the output PCR
//      residual of output 1, from `tsinfo --monitor` on the sink's capture.
//
// Needs root and the test bed's lock, one run at a time machine-wide:
//   flock /tmp/orrel-netns.lock build/bench/forwarding_bench [--rates=...] [--seconds=30]
#include <arpa/inet.h>
#include <dirent.h>
#include <gflags/gflags.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orm/dbschema.h"
#include "testbed.h"

DEFINE_string(rates, "20000,40000,80000,160000,320000",
              "aggregate input rates to try, TS packets per second over all inputs, ascending");
DEFINE_int32(seconds, 30, "seconds measured per rate");
DEFINE_int32(warmup, 4, "seconds sent before the measured window");
DEFINE_int32(jitter_rate, 8000, "aggregate rate of the jitter run, TS packets per second");
DEFINE_int32(jitter_ms, 10, "the source's datagrams leave up to this much early or late");
DEFINE_bool(keep, false, "keep the databases, logs and captures");

namespace {

constexpr int STREAMS = 8;
constexpr int PER_DATAGRAM = 7;
constexpr int VIDEO = 0x100, AUDIO = 0x101, PMT = 0x1000;
constexpr double LINE_RATE = 633146.0;  // TS packets/s of 1 Gbit/s in 7-packet datagrams

// The source and the sink are ours, not under test: they run SCHED_FIFO (on any core but the
// engine's) so that a loaded machine shows up as the daemon's figures, not as theirs.
void realTime() {
    sched_param param{};
    param.sched_priority = 10;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(0, &cpus);
    pthread_setaffinity_np(pthread_self(), sizeof(cpus), &cpus);
}

uint64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void sleepUntil(uint64_t ns) {
    timespec ts{static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

uint32_t crc32(const uint8_t* data, size_t n) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint32_t>(data[i]) << 24;
        for (int b = 0; b < 8; ++b)
            crc = crc & 0x80000000u ? crc << 1 ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// A section (table id, extension, body) with its header, version 0 and CRC.
std::vector<uint8_t> section(uint8_t table, uint16_t extension, const std::vector<uint8_t>& body) {
    const size_t length = 5 + body.size() + 4;
    std::vector<uint8_t> s(3 + length, 0);
    s[0] = table;
    s[1] = static_cast<uint8_t>(0xB0 | length >> 8);
    s[2] = static_cast<uint8_t>(length);
    s[3] = static_cast<uint8_t>(extension >> 8);
    s[4] = static_cast<uint8_t>(extension);
    s[5] = 0xC1;
    std::copy(body.begin(), body.end(), s.begin() + 8);
    const uint32_t crc = crc32(s.data(), s.size() - 4);
    for (int i = 0; i < 4; ++i)
        s[s.size() - 4 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    return s;
}

void tablePacket(uint8_t* p, int pid, const std::vector<uint8_t>& s, unsigned cc) {
    memset(p, 0xFF, 188);
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>(0x40 | pid >> 8);
    p[2] = static_cast<uint8_t>(pid);
    p[3] = static_cast<uint8_t>(0x10 | (cc & 0x0F));
    p[4] = 0;
    memcpy(p + 5, s.data(), s.size());
}

// One input: its tables, continuity counters and the numbers of its elementary-stream packets.
struct Input {
    explicit Input(int index) {
        pat = section(0x00, 1, {0x00, 0x01, static_cast<uint8_t>(0xE0 | PMT >> 8), PMT & 0xFF});
        pmt = section(0x02, 1,
                      {static_cast<uint8_t>(0xE0 | VIDEO >> 8), VIDEO & 0xFF, 0xF0, 0x00, 0x02,
                       static_cast<uint8_t>(0xE0 | VIDEO >> 8), VIDEO & 0xFF, 0xF0, 0x00, 0x03,
                       static_cast<uint8_t>(0xE0 | AUDIO >> 8), AUDIO & 0xFF, 0xF0, 0x00});
        const std::string name = "S" + std::to_string(index + 1);
        std::vector<uint8_t> service = {0x00, 0x01,
                                        0xFF, 0x00,
                                        0x01, 0xFC,
                                        0x80, static_cast<uint8_t>(5 + name.size() + 1),
                                        0x48, static_cast<uint8_t>(3 + name.size() + 1),
                                        0x01, 0x01,
                                        'P',  static_cast<uint8_t>(name.size())};
        service.insert(service.end(), name.begin(), name.end());
        sdt = section(0x42, 1, service);
    }
    std::vector<uint8_t> pat, pmt, sdt;
    unsigned cc_video = 0, cc_audio = 0, cc_tables = 0;
    uint32_t sequence = 0;
    uint64_t next_tables_ns = 0;
    uint64_t next_pcr_ns = 0;
};

// Writes one datagram of input `in` due at `due_ns`, its PCRs for the time `clock_ns`.
void fillDatagram(Input& in, uint64_t due_ns, uint64_t clock_ns, uint64_t start_ns, uint8_t* d) {
    int k = 0;
    if (due_ns >= in.next_tables_ns) {
        tablePacket(d, 0x0000, in.pat, in.cc_tables);
        tablePacket(d + 188, PMT, in.pmt, in.cc_tables);
        tablePacket(d + 376, 0x0011, in.sdt, in.cc_tables);
        ++in.cc_tables;
        in.next_tables_ns = due_ns + 100000000;
        k = 3;
    }
    for (; k < PER_DATAGRAM; ++k) {
        uint8_t* p = d + 188 * k;
        const bool audio = k == PER_DATAGRAM - 1;
        const int pid = audio ? AUDIO : VIDEO;
        memset(p, 0x5A, 188);
        p[0] = 0x47;
        p[1] = static_cast<uint8_t>(pid >> 8);
        p[2] = static_cast<uint8_t>(pid);
        unsigned& cc = audio ? in.cc_audio : in.cc_video;
        size_t payload = 4;
        if (!audio && due_ns >= in.next_pcr_ns) {
            const uint64_t pcr = (clock_ns - start_ns) * 27 / 1000 + 27000000;
            const uint64_t base = pcr / 300, ext = pcr % 300;
            p[3] = static_cast<uint8_t>(0x30 | (cc & 0x0F));
            p[4] = 7;
            p[5] = 0x10;
            p[6] = static_cast<uint8_t>(base >> 25);
            p[7] = static_cast<uint8_t>(base >> 17);
            p[8] = static_cast<uint8_t>(base >> 9);
            p[9] = static_cast<uint8_t>(base >> 1);
            p[10] = static_cast<uint8_t>((base & 1) << 7 | 0x7E | ext >> 8);
            p[11] = static_cast<uint8_t>(ext);
            payload = 12;
            in.next_pcr_ns = due_ns + 20000000;
        } else {
            p[3] = static_cast<uint8_t>(0x10 | (cc & 0x0F));
        }
        ++cc;
        const uint32_t seq = in.sequence++;
        memcpy(p + payload, &seq, sizeof(seq));
    }
}

// The sender: `rate` TS packets per second over all inputs from `window_start` to `end` (the
// numbers sent before the window are the warm-up), each datagram up to `jitter_ns` early or late
// but never before the one sent before it.
struct Sent {
    uint32_t first[STREAMS];  // first number of the window per input
    uint32_t end[STREAMS];    // one past the last number sent
    double achieved_pps = 0;  // over the window
    double late_p99_ms = 0;   // how much later than meant the datagrams left (the source's own timing)
    double late_max_ms = 0;
};

Sent send(testbed::Namespace& src, double rate, uint64_t window_start, uint64_t end, uint64_t jitter_ns) {
    testbed::EnterNamespace inside(src);
    realTime();
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    const int ttl = 4;
    setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
    const int buffer = 8 << 20;
    setsockopt(sock, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof(buffer));
    std::vector<Input> inputs;
    sockaddr_in to[STREAMS];
    for (int i = 0; i < STREAMS; ++i) {
        inputs.emplace_back(i);
        to[i] = sockaddr_in{};
        to[i].sin_family = AF_INET;
        to[i].sin_port = htons(5000);
        inet_pton(AF_INET, ("239.1.1." + std::to_string(i + 1)).c_str(), &to[i].sin_addr);
    }
    const double interval_ns = 1e9 * PER_DATAGRAM * STREAMS / rate;  // per input
    const uint64_t start = nowNs();
    std::mt19937_64 random(42);
    std::uniform_int_distribution<int64_t> spread(-static_cast<int64_t>(jitter_ns),
                                                  static_cast<int64_t>(jitter_ns));
    Sent sent{};
    bool in_window = false;
    uint64_t window_packets = 0;
    uint64_t last_leave = 0;
    std::vector<double> late;
    // Datagrams leave in rounds, input after input, each round one interval after the last.
    uint8_t datagram[188 * PER_DATAGRAM];
    for (uint64_t round = 0;; ++round) {
        const uint64_t due = start + static_cast<uint64_t>(round * interval_ns);
        if (due >= end)
            break;
        if (!in_window && due >= window_start) {
            in_window = true;
            for (int i = 0; i < STREAMS; ++i)
                sent.first[i] = inputs[i].sequence;
        }
        uint64_t leave = due;
        if (jitter_ns != 0)
            leave = std::max<uint64_t>(last_leave,
                                       static_cast<uint64_t>(static_cast<int64_t>(due) + spread(random)));
        last_leave = leave;
        if (leave > nowNs())
            sleepUntil(leave);
        if (in_window)
            late.push_back(static_cast<double>(nowNs() - leave) / 1e6);
        // With jitter the PCRs keep the due times: the departures stray from them. Without, a
        // sender that falls behind its schedule stamps the time it really sends, as a live
        // encoder's clock would, so that its own ceiling shows as a lower rate, not as PCRs
        // running ahead of their packets.
        const uint64_t clock = jitter_ns != 0 ? due : std::max(due, nowNs());
        for (int i = 0; i < STREAMS; ++i) {
            fillDatagram(inputs[i], due, clock, start, datagram);
            sendto(sock, datagram, sizeof(datagram), 0, reinterpret_cast<sockaddr*>(&to[i]), sizeof(to[i]));
        }
        if (in_window)
            window_packets += PER_DATAGRAM * STREAMS;
    }
    const double window_s = static_cast<double>(nowNs() - window_start) / 1e9;
    sent.achieved_pps = window_s > 0 ? static_cast<double>(window_packets) / window_s : 0;
    for (int i = 0; i < STREAMS; ++i)
        sent.end[i] = inputs[i].sequence;
    if (!late.empty()) {
        std::sort(late.begin(), late.end());
        sent.late_p99_ms = late[late.size() * 99 / 100];
        sent.late_max_ms = late.back();
    }
    close(sock);
    return sent;
}

// The receiver in the sink namespace: which numbers reached each output.
class Sink {
  public:
    explicit Sink(testbed::Namespace& sink) {
        testbed::EnterNamespace inside(sink);
        for (int i = 0; i < STREAMS; ++i) {
            socks[i] = socket(AF_INET, SOCK_DGRAM, 0);
            const int on = 1;
            setsockopt(socks[i], SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
            const int buffer = 16 << 20;
            setsockopt(socks[i], SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer));
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(1234);
            inet_pton(AF_INET, group(i).c_str(), &at.sin_addr);
            bind(socks[i], reinterpret_cast<sockaddr*>(&at), sizeof(at));
            ip_mreq join{};
            join.imr_multiaddr = at.sin_addr;
            setsockopt(socks[i], IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join));
        }
        thread = std::thread([this] {
            realTime();
            receive();
        });
    }
    ~Sink() {
        stop();
        for (int s : socks)
            close(s);
    }
    static std::string group(int i) { return "239.2.2." + std::to_string(i + 1); }
    void stop() {
        running = false;
        if (thread.joinable())
            thread.join();
    }
    // Numbers in [first, end) that did not arrive at output i.
    uint64_t missing(int i, uint32_t first, uint32_t end) const {
        uint64_t lost = 0;
        for (uint32_t n = first; n < end; ++n)
            lost += n >= seen[i].size() || !seen[i][n];
        return lost;
    }
    uint64_t datagrams = 0;

  private:
    void receive() {
        pollfd fds[STREAMS];
        for (int i = 0; i < STREAMS; ++i)
            fds[i] = pollfd{socks[i], POLLIN, 0};
        uint8_t d[2048];
        while (running) {
            if (poll(fds, STREAMS, 100) <= 0)
                continue;
            for (int i = 0; i < STREAMS; ++i) {
                if (!(fds[i].revents & POLLIN))
                    continue;
                for (;;) {
                    const ssize_t n = recv(socks[i], d, sizeof(d), MSG_DONTWAIT);
                    if (n <= 0)
                        break;
                    ++datagrams;
                    for (ssize_t o = 0; o + 188 <= n; o += 188)
                        record(i, d + o);
                }
            }
        }
    }
    void record(int i, const uint8_t* p) {
        const int pid = (p[1] & 0x1F) << 8 | p[2];
        if (pid != VIDEO && pid != AUDIO)
            return;
        size_t payload = 4;
        if (p[3] & 0x20)
            payload = 5 + p[4];
        if (!(p[3] & 0x10) || payload + 4 > 188)
            return;
        uint32_t seq;
        memcpy(&seq, p + payload, sizeof(seq));
        if (seq >= (1u << 27))
            return;
        if (seen[i].size() <= seq)
            seen[i].resize(std::max<size_t>(seq + 1, seen[i].size() * 2));
        seen[i][seq] = true;
    }

    int socks[STREAMS];
    std::vector<bool> seen[STREAMS];
    std::atomic<bool> running{true};
    std::thread thread;
};

void sql(const std::string& path, const std::string& statements) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        throw std::runtime_error("cannot open " + path);
    char* error = nullptr;
    const std::string all = "PRAGMA foreign_keys = ON; BEGIN IMMEDIATE; " + statements + " COMMIT;";
    const int rc = sqlite3_exec(db, all.c_str(), nullptr, nullptr, &error);
    const std::string why = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    if (rc != SQLITE_OK)
        throw std::runtime_error(why + ": " + statements);
}

std::string attributes(int id, int direction, const std::string& group, int port, const std::string& ifname) {
    std::string out;
    const std::pair<const char*, std::string> values[] = {{"stream_type", "0"},
                                                          {"stream_direction", std::to_string(direction)},
                                                          {"mcast_ip_addr", group},
                                                          {"mcast_port", std::to_string(port)},
                                                          {"ifname", ifname}};
    for (const auto& [name, value] : values) {
        out += "INSERT INTO stream_config_attribute (node_id, attr_id, attr_value) VALUES (" +
               std::to_string(id) + ", '" + name + "', '" + value + "');";
    }
    return out;
}

// utime + stime of a thread, in clock ticks.
long long threadTicks(pid_t pid, pid_t tid) {
    const std::string stat =
        readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14)
            utime = atoll(field.c_str());
        if (i == 15) {
            stime = atoll(field.c_str());
            break;
        }
    }
    return utime + stime;
}

pid_t engineThread(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr)
        return 0;
    pid_t found = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.' && readFile(tasks + "/" + entry->d_name + "/comm") == "engine\n")
            found = static_cast<pid_t>(atoi(entry->d_name));
    }
    closedir(dir);
    return found;
}

struct Bed {
    Bed() : in(testbed::connect(src, dut)), out(testbed::connect(dut, sink)) {
        char tmpl[] = "/tmp/orrel_forwarding.XXXXXX";
        dir = mkdtemp(tmpl);
        for (testbed::Namespace* ns : {&src, &dut, &sink})
            ns->must("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1");
        sink.must("sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0");
        src.addAddress(in.a, "198.18.1.1/24");
        dut.addAddress(in.b, "198.18.1.2/24");
        dut.addAddress(out.a, "198.18.2.1/24");
        sink.addAddress(out.b, "198.18.2.2/24");
        src.addRoute("239.0.0.0/8", in.a);
        sink.addRoute("239.0.0.0/8", out.b);
        cfg = dir + "/mux_config.db";
        status = dir + "/mux_status.db";
        createDatabaseFromSchema(cfg, SCHEMA_CONFIG);
        createDatabaseFromSchema(status, SCHEMA_STATUS);
        std::string rows = "INSERT INTO stream_config (id, node_type) VALUES ";
        std::string streams, remux;
        for (int i = 0; i < STREAMS; ++i) {
            rows += (i ? ", " : "") + std::string("(") + std::to_string(11 + i) + ", 0), (" +
                    std::to_string(21 + i) + ", 0)";
            streams += attributes(11 + i, 0, "239.1.1." + std::to_string(i + 1), 5000, in.b);
            streams += attributes(21 + i, 1, Sink::group(i), 1234, out.a);
            remux += "INSERT INTO remux_config (id, src_id, src_service_name, dst_id, priority) VALUES (" +
                     std::to_string(i + 1) + ", " + std::to_string(11 + i) + ", 'S" + std::to_string(i + 1) +
                     "', " + std::to_string(21 + i) + ", 1);";
            // A route is read with its attributes: one without any is not read at all.
            remux += "INSERT INTO remux_config_attribute (node_id, attr_id, attr_value) VALUES (" +
                     std::to_string(i + 1) + ", 'audio_stream_pid', '-1');";
        }
        sql(cfg, rows + ";" + streams + remux);
    }
    ~Bed() {
        if (daemon > 0)
            dut.stop(daemon);
        if (!FLAGS_keep)
            testbed::run("rm -rf '" + dir + "'");
        else
            printf("files kept in %s\n", dir.c_str());
    }
    bool startDaemon() {
        log = dir + "/orrel.log";
        daemon = dut.spawn(std::string("exec nice -n -20 ") + ORREL_BINARY + " --logtostderr --rxif=" + in.b +
                           " --txif=" + out.a + " --cfg_db=" + cfg + " --status_db=" + status + " >" + dir +
                           "/orrel.out 2>" + log);
        for (int i = 0; i < 200; ++i) {
            if (readFile(log).find("Running! Hang up with ^C!") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // The daemon's process (the spawned shell execs it) and its engine thread.
    pid_t daemonPid() const { return daemon; }

    testbed::Namespace src{"src"};
    testbed::Namespace dut{"dut"};
    testbed::Namespace sink{"sink"};
    testbed::Veth in;
    testbed::Veth out;
    std::string dir, cfg, status, log;
    pid_t daemon = -1;
};

struct Step {
    double rate;
    double achieved;
    double late_p99_ms;
    double late_max_ms;
    uint64_t expected;
    uint64_t lost;
    double engine_share;
};

// `at_window` runs when the measured window opens.
Step runRate(Bed& bed, double rate, int seconds, uint64_t jitter_ns = 0,
             const std::function<void()>& at_window = nullptr) {
    Sink sink(bed.sink);
    const uint64_t start = nowNs();
    const uint64_t window = start + static_cast<uint64_t>(FLAGS_warmup) * 1000000000u;
    const uint64_t end = window + static_cast<uint64_t>(seconds) * 1000000000u;
    const pid_t tid = engineThread(bed.daemonPid());
    long long ticks_from = -1;
    std::thread watch([&] {
        sleepUntil(window);
        ticks_from = tid > 0 ? threadTicks(bed.daemonPid(), tid) : -1;
        if (at_window)
            at_window();
    });
    const Sent sent = send(bed.src, rate, window, end, jitter_ns);
    watch.join();
    const long long ticks_to = tid > 0 ? threadTicks(bed.daemonPid(), tid) : -1;
    const double elapsed = static_cast<double>(nowNs() - window) / 1e9;
    // What is in flight (the transmit delay) arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    sink.stop();
    Step step{rate, sent.achieved_pps, sent.late_p99_ms, sent.late_max_ms, 0, 0, -1};
    for (int i = 0; i < STREAMS; ++i) {
        step.expected += sent.end[i] - sent.first[i];
        step.lost += sink.missing(i, sent.first[i], sent.end[i]);
    }
    if (ticks_from >= 0 && ticks_to >= 0)
        step.engine_share = static_cast<double>(ticks_to - ticks_from) / sysconf(_SC_CLK_TCK) / elapsed;
    return step;
}

void printStep(const Step& s) {
    printf("  %8.0f pkt/s asked, %8.0f sent (%.3f of 1 Gbit/s), %10llu elementary-stream packets, %8llu lost",
           s.rate, s.achieved, s.achieved / LINE_RATE, static_cast<unsigned long long>(s.expected),
           static_cast<unsigned long long>(s.lost));
    if (s.engine_share >= 0)
        printf(", engine thread %.0f %% of a CPU", 100 * s.engine_share);
    printf(", source late p99 %.1f ms max %.1f ms", s.late_p99_ms, s.late_max_ms);
    printf("\n");
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    gflags::SetUsageMessage(
        "forwarding capacity and PCR timing of orrel on the test bed (root, under the lock)");
    gflags::ParseCommandLineFlags(&argc, &argv, true);
    std::vector<double> rates;
    for (std::stringstream list(FLAGS_rates); list.good();) {
        std::string item;
        std::getline(list, item, ',');
        if (!item.empty())
            rates.push_back(atof(item.c_str()));
    }
    printf("load before: %s", readFile("/proc/loadavg").c_str());
    Bed bed;
    if (!bed.startDaemon()) {
        fprintf(stderr, "the daemon did not start:\n%s\n", readFile(bed.log).c_str());
        return 1;
    }
    // Every output on air before anything is measured.
    runRate(bed, 8000, 3);

    printf("forwarding, %d inputs -> %d outputs, %d s per rate after %d s of warm-up:\n", STREAMS, STREAMS,
           FLAGS_seconds, FLAGS_warmup);
    double best = 0;
    for (double rate : rates) {
        const Step s = runRate(bed, rate, FLAGS_seconds);
        printStep(s);
        if (s.expected == 0)
            break;
        if (s.lost != 0)
            break;
        best = s.achieved;
    }
    printf("highest rate without loss: %.0f TS packets/s = %.3f of 1 Gbit/s (%.0f packets/s)\n", best,
           best / LINE_RATE, LINE_RATE);
    if (best > 0) {
        printf("at half that rate:\n");
        printStep(runRate(bed, best / 2, FLAGS_seconds));
    }

    // Output PCR timing of output 1 with a steady source and with one whose datagrams leave up to
    // jitter_ms early or late, captured over the measured window only (not the outputs' start
    // after the pause between runs).
    for (const int jitter_ms : {0, FLAGS_jitter_ms}) {
        const std::string pcap = bed.dir + "/out1_jitter" + std::to_string(jitter_ms) + ".pcap";
        pid_t capture = -1;
        const Step step =
            runRate(bed, FLAGS_jitter_rate, FLAGS_seconds, static_cast<uint64_t>(jitter_ms) * 1000000u, [&] {
                capture = bed.sink.spawn("exec tcpdump -i " + bed.out.b + " -w " + pcap +
                                         " -U --time-stamp-precision=nano udp and dst host " +
                                         Sink::group(0) + " 2>" + bed.dir + "/tcpdump.log");
            });
        bed.sink.stop(capture);
        printf("source jitter +-%d ms at %d pkt/s:\n", jitter_ms, FLAGS_jitter_rate);
        printStep(step);
        std::string report;
        testbed::run(std::string(TSINFO_BINARY) + " --monitor --json " + pcap, &report);
        printf("tsinfo --monitor on output 1:\n%s\n", report.c_str());
    }
    printf("load after: %s", readFile("/proc/loadavg").c_str());
    return 0;
}
