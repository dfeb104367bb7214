// The daemon on the three-namespace test bed: two ffmpeg sources in the source namespace send a
// service named "Alpha" each on their own multicast group, the real orrel binary runs in the
// device namespace on databases made from the schemas, and the sink namespace captures the output.
// Helpers write the configuration as the management application does, read the status database
// as it does, and take apart the captures on both sides of the device.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orm/dbschema.h"
#include "testbed.h"

namespace daemonbed {

using Bytes = std::vector<uint8_t>;

inline uint64_t realtimeNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty())
            out.push_back(line);
    }
    return out;
}

// Time of a glog line ("I20261211 14:54:50.283097 ...", local time) in ns since the epoch.
inline uint64_t logTimeNs(const std::string& line) {
    struct tm t {};
    unsigned micros = 0;
    if (line.size() < 2 || sscanf(line.c_str() + 1, "%4d%2d%2d %2d:%2d:%2d.%6u", &t.tm_year, &t.tm_mon,
                                  &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec, &micros) != 7)
        return 0;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    t.tm_isdst = -1;
    return static_cast<uint64_t>(mktime(&t)) * 1000000000u + micros * 1000ull;
}

// First line containing `text` logged at or after `from`; its time, 0 when none.
inline uint64_t logged(const std::string& log, const std::string& text, uint64_t from) {
    for (const std::string& line : lines(log)) {
        if (line.find(text) == std::string::npos)
            continue;
        const uint64_t ns = logTimeNs(line);
        // glog stamps microseconds: a line of the same microsecond as `from` counts.
        if (ns + 1000 >= from)
            return ns;
    }
    return 0;
}

// The lines of a glog log with their times; a line that continues a message (a table's text
// form) takes the time of the line it continues.
struct LogLine {
    uint64_t ns;
    std::string text;
};
inline std::vector<LogLine> timedLog(const std::string& log) {
    std::vector<LogLine> out;
    uint64_t last = 0;
    for (const std::string& line : lines(log)) {
        const uint64_t ns = logTimeNs(line);
        if (ns != 0)
            last = ns;
        out.push_back({last, line});
    }
    return out;
}
// Where a glog line was logged from ("inputmux.cpp:142"); empty for a continuation line.
inline std::string logSite(const std::string& line) {
    if (logTimeNs(line) == 0)
        return "";
    const size_t end = line.find("] ");
    const size_t start = line.rfind(' ', end);
    return end == std::string::npos || start == std::string::npos ? ""
                                                                  : line.substr(start + 1, end - start - 1);
}

struct Captured {
    uint64_t ns;
    Bytes bytes;
};

// A pcap file with nanosecond or microsecond stamps, Ethernet link type.
inline std::vector<Captured> readPcap(const std::string& path) {
    const std::string d = readFile(path);
    std::vector<Captured> frames;
    if (d.size() < 24)
        return frames;
    uint32_t magic;
    memcpy(&magic, d.data(), 4);
    const bool nano = magic == 0xa1b23c4d;
    size_t o = 24;
    while (o + 16 <= d.size()) {
        uint32_t h[4];
        memcpy(h, d.data() + o, 16);
        o += 16;
        if (o + h[2] > d.size())
            break;
        frames.push_back({static_cast<uint64_t>(h[0]) * 1000000000u + (nano ? h[1] : h[1] * 1000ull),
                          Bytes(d.begin() + static_cast<long>(o), d.begin() + static_cast<long>(o + h[2]))});
        o += h[2];
    }
    return frames;
}

// One TS packet of a captured UDP datagram, with the datagram's destination port.
struct PacketAt {
    uint64_t ns;
    int port;
    Bytes bytes;
    int pid() const { return (bytes[1] & 0x1F) << 8 | bytes[2]; }
};

inline std::vector<PacketAt> tsPackets(const std::vector<Captured>& frames) {
    std::vector<PacketAt> packets;
    for (const Captured& f : frames) {
        if (f.bytes.size() < 42 || f.bytes[12] != 0x08 || f.bytes[13] != 0x00 || f.bytes[23] != 17)
            continue;
        const int port = f.bytes[36] << 8 | f.bytes[37];
        for (size_t o = 42; o + 188 <= f.bytes.size(); o += 188)
            packets.push_back({f.ns, port,
                               Bytes(f.bytes.begin() + static_cast<long>(o),
                                     f.bytes.begin() + static_cast<long>(o + 188))});
    }
    return packets;
}

// tshark's fields of the output capture's packets that `filter` picks (UDP port 1234 read as
// MPEG-TS), one row per packet, fields split at ';' and repeated fields joined by ','.
inline std::vector<std::vector<std::string>> tshark(const std::string& pcap, const std::string& filter,
                                                    const std::string& fields) {
    std::string text;
    testbed::run("tshark -r '" + pcap + "' -d udp.port==1234,mp2t -Y '" + filter +
                     "' -T fields -E separator=';' -E aggregator=, " + fields + " 2>/dev/null",
                 &text);
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : lines(text)) {
        rows.push_back(testbed::split(line, ';'));
    }
    return rows;
}

// The one-packet frames of a time window written out as a TS file at `path`, and what ffprobe
// says of its programs.
inline std::string ffprobe(const std::vector<Captured>& frames, uint64_t from, uint64_t to,
                           const std::string& path) {
    std::ofstream ts(path, std::ios::binary);
    for (const auto& f : frames) {
        if (f.ns >= from && f.ns < to && f.bytes.size() == 230)
            ts.write(reinterpret_cast<const char*>(f.bytes.data() + 42), 188);
    }
    ts.close();
    std::string text;
    testbed::run("ffprobe -hide_banner -loglevel error -show_programs -of compact=p=1:nk=0 '" + path + "'",
                 &text);
    return text;
}

// A source: one program "Alpha" with video and audio, 1 Mbit/s constant rate.
struct Source {
    int program;
    int pmt_pid;
    int first_pid;  // video; audio follows
    std::string group;
    int port;
    pid_t pid = -1;
};

class Bed {
  public:
    static constexpr int IN_A = 11;
    static constexpr int IN_B = 12;
    static constexpr int OUT = 21;
    static constexpr int MUX_RATE = 1000000;
    static constexpr const char* OUTPUT_GROUP = "239.2.2.2";

    Bed() : in(testbed::connect(src, dut)), out(testbed::connect(dut, sink)) {
        char tmpl[] = "/tmp/orrel_daemon.XXXXXX";
        dir = mkdtemp(tmpl);
        for (testbed::Namespace* ns : {&src, &dut, &sink})
            ns->must("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1");
        src.addAddress(in.a, "198.18.1.1/24");
        dut.addAddress(in.b, "198.18.1.2/24");
        dut.addAddress(out.a, "198.18.2.1/24");
        sink.addAddress(out.b, "198.18.2.2/24");
        src.addRoute("239.0.0.0/8", in.a);
        cfg = dir + "/mux_config.db";
        status = dir + "/mux_status.db";
        createDatabaseFromSchema(cfg, SCHEMA_CONFIG);
        createDatabaseFromSchema(status, SCHEMA_STATUS);
        a = Source{1, 0x1000, 0x100, "239.1.1.1", 5000};
        b = Source{2, 0x1100, 0x200, "239.1.1.2", 5002};
    }
    ~Bed() {
        for (auto& [ns, pid] : running)
            ns->stop(pid);
    }
    void keepFiles(bool keep) {
        if (!keep)
            testbed::run("rm -rf '" + dir + "'");
        else
            printf("test bed files kept in %s\n", dir.c_str());
    }

    // Two inputs, one output with both as candidates (priorities 1 and 2), the settings given.
    void configure(int down, int up, int up_auto, int silence_ms = 0) {
        input(IN_A, a);
        input(IN_B, b);
        output(OUT, OUTPUT_GROUP, 1234);
        route(1, IN_A, OUT, 1);
        route(2, IN_B, OUT, 2);
        settings(down, up, up_auto, silence_ms);
    }
    void settings(int down, int up, int up_auto, int silence_ms = 0) {
        setting("mux_switch_down_timeout", down);
        setting("mux_switch_up_timeout", up);
        setting("mux_switch_up_auto", up_auto);
        if (silence_ms > 0)
            setting("mux_input_silence_ms", silence_ms);
    }
    void input(int id, const Source& s) {
        sql("INSERT INTO stream_config (id, node_type) VALUES (" + std::to_string(id) + ", 0);");
        stream(id, 0, s.group, s.port, in.b);
    }
    void output(int id, const std::string& group, int port) {
        sql("INSERT INTO stream_config (id, node_type) VALUES (" + std::to_string(id) + ", 0);");
        stream(id, 1, group, port, out.a);
    }
    // The service "Alpha" of input `from` as a candidate of output `to`.
    void route(int id, int from, int to, int priority) {
        const std::string n = std::to_string(id);
        sql("INSERT INTO remux_config (id, src_id, src_service_name, dst_id, priority) VALUES (" + n + ", " +
            std::to_string(from) + ", 'Alpha', " + std::to_string(to) + ", " + std::to_string(priority) +
            "); INSERT INTO remux_config_attribute (node_id, attr_id, attr_value) VALUES (" + n +
            ", 'audio_stream_pid', '-1');");
    }
    void stream(int id, int direction, const std::string& group, int port, const std::string& ifname) {
        attribute(id, "stream_type", "0");
        attribute(id, "stream_direction", std::to_string(direction));
        attribute(id, "mcast_ip_addr", group);
        attribute(id, "mcast_port", std::to_string(port));
        attribute(id, "ifname", ifname);
    }
    void attribute(int node, const std::string& name, const std::string& value) {
        sql("INSERT OR REPLACE INTO stream_config_attribute (node_id, attr_id, attr_value) VALUES (" +
            std::to_string(node) + ", '" + name + "', '" + value + "');");
    }
    void setting(const std::string& name, int value) {
        sql("INSERT OR REPLACE INTO sys_config_attribute (attr_id, attr_value) VALUES ('" + name + "', '" +
            std::to_string(value) + "');");
    }
    void requestSwitchUp() {
        attribute(OUT, "mux_switch_up_oneshot", "1");
        sql("INSERT INTO stream_config_attribute_change (stream_config_attribute_id) SELECT id FROM "
            "stream_config_attribute WHERE node_id = 21 AND attr_id = 'mux_switch_up_oneshot';");
    }
    int pendingSwitchUps() {
        return queryInt(cfg, "SELECT count(*) FROM stream_config_attribute_change WHERE committed = 0");
    }
    // One write of the management application: an immediate transaction.
    void sql(const std::string& statements) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(cfg.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        const std::string all = "PRAGMA foreign_keys = ON; BEGIN IMMEDIATE; " + statements + " COMMIT;";
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, all.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << (error ? error : "") << "\n"
            << statements;
        sqlite3_free(error);
        sqlite3_close(db);
    }
    // Rows of a query, fields separated by "|".
    static std::vector<std::string> query(const std::string& path, const std::string& sql) {
        std::vector<std::string> rows;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 5000);
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
                while (sqlite3_step(stmt) == SQLITE_ROW) {
                    std::string row;
                    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                        const unsigned char* text = sqlite3_column_text(stmt, c);
                        row +=
                            (c ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
                    }
                    rows.push_back(row);
                }
            }
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return rows;
    }
    static int queryInt(const std::string& path, const std::string& sql) {
        const std::vector<std::string> rows = query(path, sql);
        return rows.empty() ? -1 : std::atoi(rows[0].c_str());
    }

    // The configuration id of the source on air at output `out`, as the status database shows
    // it; 0 when none.
    int activeSource(int out_id = OUT) {
        const std::vector<std::string> rows = query(
            status,
            "SELECT c.attr_value FROM stream_status s JOIN stream_status p ON s.parent_id = p.id AND "
            "p.config_id = " +
                std::to_string(out_id) +
                " JOIN stream_status_attribute a ON a.node_id = s.id AND a.attr_id = 'active' "
                "AND a.attr_value = '1' JOIN stream_status_attribute c ON c.node_id = s.id AND c.attr_id = "
                "'src_config_id'");
        return rows.size() == 1 ? std::atoi(rows[0].c_str()) : 0;
    }
    // An attribute of the output's candidate from input `source`; "" when there is none.
    std::string candidateValue(int source, const std::string& name) {
        const std::vector<std::string> rows =
            query(status,
                  "SELECT v.attr_value FROM stream_status s JOIN stream_status p ON s.parent_id = p.id AND "
                  "p.config_id = 21 JOIN stream_status_attribute c ON c.node_id = s.id AND c.attr_id = "
                  "'src_config_id' AND c.attr_value = '" +
                      std::to_string(source) +
                      "' JOIN stream_status_attribute v ON v.node_id = s.id AND "
                      "v.attr_id = '" +
                      name + "'");
        return rows.size() == 1 ? rows[0] : "";
    }
    // Polls until `done` holds or `seconds` have gone by; the time it held (realtime ns) or 0.
    static uint64_t waitUntil(const std::function<bool()>& done, double seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (done())
                return realtimeNs();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }

    pid_t start(testbed::Namespace& ns, const std::string& command) {
        const pid_t pid = ns.spawn(command);
        running.emplace_back(&ns, pid);
        return pid;
    }
    void finish(pid_t pid) {
        for (auto it = running.begin(); it != running.end(); ++it) {
            if (it->second == pid) {
                it->first->stop(pid);
                running.erase(it);
                return;
            }
        }
    }
    static constexpr const char* RUNNING = "Running! Hang up with ^C!";
    static size_t occurrences(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
    bool waitForText(const std::string& path, const std::string& text, int ms) {
        return waitUntil([&] { return readFile(path).find(text) != std::string::npos; }, ms / 1000.0) != 0;
    }

    // The output link always; the input link too unless told otherwise, its UDP datagrams or
    // those that `input_filter` (a tcpdump filter) picks.
    void startCaptures(bool input_side = true, const std::string& input_filter = "udp") {
        captures[0] =
            start(sink, "exec taskset -c 0 tcpdump -i " + out.b + " -w " + dir +
                            "/out.pcap -U --time-stamp-precision=nano 2>" + dir + "/tcpdump_out.log");
        if (input_side)
            captures[1] = start(dut, "exec taskset -c 0 tcpdump -B 65536 -i " + in.b + " -w " + dir +
                                         "/in.pcap -U --time-stamp-precision=nano '" + input_filter + "' 2>" +
                                         dir + "/tcpdump_in.log");
        ASSERT_TRUE(waitForText(dir + "/tcpdump_out.log", "listening", 5000));
        if (input_side) {
            ASSERT_TRUE(waitForText(dir + "/tcpdump_in.log", "listening", 5000));
        }
    }
    void stopCaptures() {
        // What is in flight reaches the files.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (pid_t& pid : captures) {
            if (pid > 0)
                finish(pid);
            pid = -1;
        }
    }
    // The daemon, with a high weight: its engine thread spins on a CPU. A daemon started again
    // goes on with the same log.
    void startDaemon(const std::string& extra = "") {
        log = dir + "/orrel.log";
        const size_t running_before = occurrences(readFile(log), RUNNING);
        daemon =
            start(dut, std::string("exec nice -n -20 ") + ORREL_BINARY + " --logtostderr --rxif=" + in.b +
                           " --txif=" + out.a + " --cfg_db=" + cfg + " --status_db=" + status + " " + extra +
                           " >>" + dir + "/orrel.out 2>>" + log);
        ASSERT_NE(waitUntil([&] { return occurrences(readFile(log), RUNNING) > running_before; }, 10), 0u)
            << readFile(log);
    }
    // Whether the daemon still runs; one that ended is reaped here.
    bool daemonRunning() {
        int status_word = 0;
        return daemon > 0 && waitpid(daemon, &status_word, WNOHANG) == 0;
    }
    // Both ends of the input link take frames of up to `mtu` bytes of IPv4.
    void inputMtu(int mtu) {
        src.must("ip link set " + in.a + " mtu " + std::to_string(mtu));
        dut.must("ip link set " + in.b + " mtu " + std::to_string(mtu));
    }
    // ffmpeg's arguments for the program of a source: "Alpha" with video and audio, at MUX_RATE,
    // or with `video_kbps` a constant video rate of that much and no padding.
    static std::string sourceProgram(const Source& s, int video_kbps = 0) {
        const std::string rate = std::to_string(video_kbps) + "k";
        // A single-threaded encoder has no room in a tiny picture for the stuffing of a high rate.
        const std::string video =
            video_kbps > 0
                ? "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                  "sine=frequency=1000:sample_rate=48000 -map 0:v -map 1:a -c:v mpeg2video -b:v " +
                      rate + " -minrate " + rate + " -maxrate " + rate + " -bufsize " +
                      std::to_string(video_kbps / 2) + "k "
                : "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
                  "sine=frequency=1000:sample_rate=48000 -map 0:v -map 1:a -c:v mpeg2video -b:v 600k ";
        const std::string mux = video_kbps > 0 ? "" : " -muxrate " + std::to_string(MUX_RATE);
        return video + "-c:a mp2 -b:a 96k -program 'title=Alpha:program_num=" + std::to_string(s.program) +
               ":st=0:st=1' -metadata:p:0 'service_provider=P" + std::to_string(s.program) +
               "' -mpegts_pmt_start_pid " + std::to_string(s.pmt_pid) + " -mpegts_start_pid " +
               std::to_string(s.first_pid) + mux + " -pcr_period 20";
    }
    // The source sends seven TS packets per datagram: bare, or with `rtp` behind an RTP header
    // (ffmpeg's RTP muxer, payload type 33).
    void startSource(Source& s, int video_kbps = 0, bool rtp = false) {
        const std::string target =
            rtp ? " -f rtp_mpegts 'rtp://" + s.group + ":" + std::to_string(s.port) + "?pkt_size=1328&ttl=4'"
                : " -f mpegts 'udp://" + s.group + ":" + std::to_string(s.port) + "?pkt_size=1316&ttl=4'";
        s.pid = start(src, "exec nice -n -10 taskset -c 0 ffmpeg -hide_banner -loglevel error -re " +
                               sourceProgram(s, video_kbps) + " -t " + std::to_string(source_seconds) +
                               target + " 2>>" + dir + "/ffmpeg" + std::to_string(s.program) + ".log");
    }
    // `seconds` of a source's program in a TS file, made as fast as ffmpeg can, with the file of
    // its timing that multicat replays it by (PATH with .aux for .ts).
    bool makeSourceFile(const Source& s, int seconds, const std::string& path) {
        return testbed::run("nice ffmpeg -hide_banner -loglevel error -y " + sourceProgram(s) + " -t " +
                            std::to_string(seconds) + " -f mpegts '" + path + "' && ingests -p " +
                            std::to_string(s.first_pid) + " '" + path + "' >/dev/null 2>&1") == 0;
    }
    // multicat replaying a file made by makeSourceFile as the source, from its beginning.
    void startFileSource(Source& s, const std::string& path) {
        s.pid = start(src, "exec nice -n -10 taskset -c 0 multicat -U -t 4 '" + path + "' " + s.group + ":" +
                               std::to_string(s.port) + " 2>>" + dir + "/multicat" +
                               std::to_string(s.program) + ".log");
    }
    void stopSource(Source& s) {
        finish(s.pid);
        s.pid = -1;
    }
    // Resident memory of the daemon in kB.
    long rssKb() {
        for (const std::string& line : lines(readFile("/proc/" + std::to_string(daemon) + "/status"))) {
            if (line.rfind("VmRSS:", 0) == 0)
                return std::atol(line.c_str() + 6);
        }
        return -1;
    }

    testbed::Namespace src{"src"};
    testbed::Namespace dut{"dut"};
    testbed::Namespace sink{"sink"};
    testbed::Veth in;
    testbed::Veth out;
    std::string dir;
    std::string cfg;
    std::string status;
    std::string log;
    pid_t daemon = -1;
    pid_t captures[2] = {-1, -1};
    int source_seconds = 600;
    Source a;
    Source b;
    std::vector<std::pair<testbed::Namespace*, pid_t>> running;
};

}  // namespace daemonbed
