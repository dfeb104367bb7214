/*
 * Builds a three-namespace test bed around the engine driver, launches its helper processes and
 * tears everything down. The constructor makes a scratch directory under /tmp, turns IPv6 off in
 * each namespace, addresses both veth links, routes multicast out of the source's link and raises
 * the input link's MTU. start records each background process with its namespace in running_, so
 * finish can stop one early and the destructor stops the rest before removing the directory.
 * Readiness is judged by polling log and pid files the processes write there, so startSource,
 * which waits on a driver log line, needs the driver started first.
 */
#include "enginebed.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace testbed {

// A file that cannot be opened inserts nothing, so the result is empty; the polling callers treat
// a file that does not exist yet as not matching.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Members initialize in declaration order, and src, dut and sink come before in and out, so both
// veth pairs are connected between namespaces that already exist.
EngineBed::EngineBed(const std::string& driver)
    : in(connect(src, dut)), out(connect(dut, sink)), driver_path_(driver) {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array
    // rather than a string literal.
    char tmpl[] = "/tmp/orrel_enginebed.XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (made == nullptr) {
        throw std::runtime_error("testbed: cannot make a directory under /tmp");
    }
    dir_ = made;
    // Only whether the variable is set matters, not its value.
    keep_ = getenv("ORREL_TESTBED_KEEP") != nullptr;
    for (Namespace* ns : {&src, &dut, &sink}) {
        // Writing both all and default turns IPv6 off for the existing interfaces and for any
        // created later in that namespace.
        ns->must("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1");
    }
    src.addAddress(in.a, "198.18.1.1/24");
    dut.addAddress(in.b, "198.18.1.2/24");
    dut.addAddress(out.a, "198.18.2.1/24");
    sink.addAddress(out.b, "198.18.2.2/24");
    // Without this route, ffmpeg's sends to INPUT_GROUP in src would have no interface to leave
    // by; with it they go out of in.a.
    src.addRoute("239.0.0.0/8", in.a);
    // Room for datagrams of eight TS packets, which the engine must refuse.
    src.must("ip link set " + in.a + " mtu 1600");
    // Both ends are raised: eight 188-byte packets are 1504 bytes of payload, plus 28 bytes of
    // IPv4 and UDP header make 1532, above a 1500-byte MTU but under 1600.
    dut.must("ip link set " + in.b + " mtu 1600");
}

// finish erases entries as it stops them, so only processes still running are stopped here, in the
// order they were started.
EngineBed::~EngineBed() {
    for (auto& [ns, pid] : running_) {
        ns->stop(pid);
    }
    if (!keep_) {
        run("rm -rf '" + dir_ + "'");
    }
}

pid_t EngineBed::start(Namespace& ns, const std::string& command) {
    const pid_t pid = ns.spawn(command);
    running_.emplace_back(&ns, pid);
    return pid;
}

// Takes the id by reference and zeroes it, so a second stopDriver or stopSource finds no entry and
// stops nothing. The loop breaks right after erase because the iterator is no longer valid.
void EngineBed::finish(pid_t& pid) {
    for (auto it = running_.begin(); it != running_.end(); ++it) {
        if (it->second == pid) {
            it->first->stop(pid);
            running_.erase(it);
            break;
        }
    }
    pid = 0;
}

// The file is read before the deadline is checked, so even ms = 0 gives one read. With 10000 ms
// and 20 ms sleeps that is about 500 reads of the whole file.
bool EngineBed::waitFor(const std::string& file, const std::string& text, int ms) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (readFile(file).find(text) != std::string::npos) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// tcpdump prints "listening" on stderr once it captures; -U writes each packet to the pcap as it
// comes. Only the input capture is filtered to UDP. On false both tcpdumps stay in running_ and
// the destructor stops them.
bool EngineBed::startCaptures() {
    // Off the engine's core; a large buffer so that a busy machine does not make them drop.
    out_capture_ = start(sink, "exec taskset -c 0 tcpdump -i " + out.b + " -B 8192 -w " + path("out.pcap") +
                                   " -U --time-stamp-precision=nano 2>" + path("tcpdump_out.log"));
    in_capture_ = start(dut, "exec taskset -c 0 tcpdump -i " + in.b + " -B 8192 -w " + path("in.pcap") +
                                 " -U --time-stamp-precision=nano udp 2>" + path("tcpdump_in.log"));
    return waitFor(path("tcpdump_out.log"), "listening", 10000) &&
           waitFor(path("tcpdump_in.log"), "listening", 10000);
}

void EngineBed::stopCaptures() {
    finish(out_capture_);
    finish(in_capture_);
}

// Removing the old log and pid file first keeps waitFor from matching text left by an earlier
// driver run in the same bed.
bool EngineBed::startDriver(const std::string& flags) {
    unlink(path("driver.log").c_str());
    unlink(path("driver.pid").c_str());
    // A high weight keeps the machine's other work from taking whole time slices of the
    // spinning engine thread's core.
    driver_ = start(dut, "exec nice -n -20 " + driver_path_ + " --rxif=" + in.b + " --txif=" + out.a +
                             " --input=" + INPUT_GROUP + ":" + std::to_string(INPUT_PORT) +
                             " --output=" + OUTPUT_GROUP + " --pidfile=" + path("driver.pid") + " " + flags +
                             " --logtostderr >" + path("driver.out") + " 2>" + path("driver.log"));
    // Waiting for the pid file's newline means the number is complete before driverPid parses it.
    return waitFor(path("driver.log"), "Running! Hang up with ^C!", 10000) &&
           waitFor(path("driver.pid"), "\n", 5000);
}

// With video_kbps 4000 the flags become "-b:v 4000k -minrate 4000k -maxrate 4000k -bufsize 2000k",
// pinning the rate; with 0 only "-b:v 600k" is given.
bool EngineBed::startSource(int seconds, int video_kbps) {
    const std::string rate = std::to_string(video_kbps) + "k";
    const std::string video = video_kbps > 0 ? "-b:v " + rate + " -minrate " + rate + " -maxrate " + rate +
                                                   " -bufsize " + std::to_string(video_kbps / 2) + "k "
                                             : "-b:v 600k ";
    // A single-threaded encoder has no room in a tiny picture for the stuffing of a high rate.
    const std::string size = video_kbps > 0 ? "320x240" : "160x120";
    // Inputs 0 and 1 (picture and tone) form program 1, inputs 2 and 3 program 2, matching the
    // -map order and the st= lists below.
    const std::string inputs = "-f lavfi -i testsrc=size=" + size +
                               ":rate=25 -f lavfi -i sine=frequency=1000:sample_rate=48000 "
                               "-f lavfi -i testsrc2=size=" +
                               size + ":rate=25 -f lavfi -i sine=frequency=500:sample_rate=48000 ";
    // ffmpeg encodes live and sends each video frame as it is muxed: bursts around the PCR
    // line. It keeps off the engine's core and ahead of the machine's other work.
    source_ = start(
        src, "exec nice -n -10 taskset -c 0 ffmpeg -hide_banner -loglevel error -re " + inputs +
                 "-map 0:v -map 1:a -map 2:v -map 3:a -c:v mpeg2video " + video +
                 "-c:a mp2 -b:a 96k "
                 "-program 'title=Alpha One:program_num=1:st=0:st=1' -program 'title=Beta "
                 "Two:program_num=2:st=2:st=3' "
                 "-metadata:p:0 'service_provider=Provider A' -metadata:p:1 'service_provider=Provider B' "
                 "-mpegts_pmt_start_pid 0x1000 -mpegts_start_pid 0x100 -pcr_period 20 -flush_packets 0 -t " +
                 std::to_string(seconds) + " -f mpegts 'udp://" + INPUT_GROUP + ":" +
                 std::to_string(INPUT_PORT) + "?pkt_size=1316&ttl=4' 2>" + path("ffmpeg.log"));
    // The start PIDs passed to ffmpeg give the P1_/P2_ constants; pkt_size=1316 is seven TS
    // packets per datagram. Success hangs on the driver's log, and -t ends ffmpeg after `seconds`.
    return waitFor(path("driver.log"), "driver: program 1 on air", 15000);
}

namespace {

// The search resumes one past each hit, so overlapping hits count: "aa" in "aaa" counts 2.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

}  // namespace

// Counts "on air" lines before signalling so a line logged earlier cannot pass for this switch.
// Fails at once when the pid file is missing (pid 0) or kill fails, otherwise polls every 10 ms
// for up to 5 s.
bool EngineBed::switchProgram() {
    const std::string on_air = "on air\n";
    const size_t before = count(driverLog(), on_air);
    const pid_t pid = driverPid();
    if (pid <= 0 || kill(pid, SIGUSR1) != 0) {
        return false;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        if (count(driverLog(), on_air) > before) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string EngineBed::driverLog() const {
    return readFile(path("driver.log"));
}

pid_t EngineBed::driverPid() const {
    // atoi stops at the newline; a missing or empty file gives 0.
    return static_cast<pid_t>(atoi(readFile(path("driver.pid")).c_str()));
}

// Each thread's comm file ends with a newline, hence "engine\n". "." and ".." are skipped, and
// when several threads match, the last one read wins.
pid_t EngineBed::engineTid() const {
    const pid_t pid = driverPid();
    if (pid <= 0) {
        return 0;
    }
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) {
        return 0;
    }
    pid_t found = 0;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.' && readFile(tasks + "/" + entry->d_name + "/comm") == "engine\n") {
            found = static_cast<pid_t>(atoi(entry->d_name));
        }
    }
    closedir(dir);
    return found;
}

}  // namespace testbed
