/*
 * Runs tsinfo's monitor: it takes a transport stream from a file, a pcap capture or a live UDP
 * group, feeds every packet or datagram to a TsAnalyzer with a time, then prints a MonitorReport
 * as text or JSON. run() picks the source; a plain file gets two passes, the first building a
 * StreamClock from PCRs so that the second can give each packet a stream time, while pcap and live
 * input use arrival times. The exit status is 0 without first-priority errors, 1 with them, and 2
 * when the source cannot be read or the options are wrong.
 */
#include "monitor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "dvb/psisi/psisi_utils.h"
#include "monitorreport.h"
#include "pcapreader.h"
#include "streamclock.h"
#include "tsanalyzer.h"
#include "tsfilereader.h"
#include "tspacket.h"
#include "udpreceiver.h"
#include "utils.h"

namespace {

// Set by onSignal on SIGINT or SIGTERM and polled by runLive's loop, which then ends and still
// prints the report.
volatile sig_atomic_t interrupted = 0;

void onSignal(int) {
    interrupted = 1;
}

int64_t clockNs(clockid_t clock) {
    struct timespec now;
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::string addressText(uint32_t address, uint16_t port) {
    return utils::string_format("%u.%u.%u.%u:%u", address >> 24, (address >> 16) & 0xFF,
                                (address >> 8) & 0xFF, address & 0xFF, port);
}

// Reads the first four bytes big-endian and compares them with the pcap magic in both byte orders,
// its nanosecond variant in both byte orders, and the pcapng section header block type.
bool isPcap(const unsigned char* data, size_t size) {
    if (size < 4) {
        return false;
    }
    const uint32_t magic = static_cast<uint32_t>(data[0]) << 24 | static_cast<uint32_t>(data[1]) << 16 |
                           static_cast<uint32_t>(data[2]) << 8 | data[3];
    return magic == 0xA1B2C3D4 || magic == 0xD4C3B2A1 || magic == 0xA1B23C4D || magic == 0x4D3CB2A1 ||
           magic == 0x0A0D0D0A;
}

// A UDP payload that carries TS packets, bare or behind an RTP header.
bool carriesTs(const unsigned char* data, size_t n) {
    // A bare payload needs one whole packet starting with the 0x47 sync byte.
    if (n >= TS_PACKET_SIZE && data[0] == 0x47) {
        return true;
    }
    // Otherwise it must be RTP version 2 with payload type 33, the MPEG-2 TS type, and have room
    // for the 12-byte fixed header plus one packet.
    if (n < 12 + TS_PACKET_SIZE || (data[0] >> 6) != 2 || (data[1] & 0x7F) != 33) {
        return false;
    }
    // The fixed header grows by four bytes per CSRC, so a first byte of 0x82 gives 20. With the
    // extension bit set, the extension header lies before the TS and the payload is taken without
    // looking for the sync byte.
    const size_t header = 12 + 4 * static_cast<size_t>(data[0] & 0x0F);
    return n > header && (data[header] == 0x47 || (data[0] & 0x10));
}

// A file mapped into memory, or read into it where it cannot be mapped.
class FileData {
  public:
    ~FileData() {
        if (mapped_ != nullptr) {
            munmap(mapped_, size_);
        }
    }
    // errno set on failure.
    bool load(const std::string& path) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        struct stat st;
        if (fstat(fd, &st) != 0) {
            const int saved = errno;
            close(fd);
            errno = saved;
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            close(fd);
            errno = EISDIR;
            return false;
        }
        // Regular non-empty files are mapped; anything else (a pipe, a device, an empty file) or a
        // failed mmap falls back to reading the whole file into copy_.
        if (S_ISREG(st.st_mode) && st.st_size > 0) {
            void* m = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (m != MAP_FAILED) {
                madvise(m, static_cast<size_t>(st.st_size), MADV_SEQUENTIAL);
                mapped_ = m;
                size_ = static_cast<size_t>(st.st_size);
                close(fd);
                return true;
            }
        }
        unsigned char buffer[65536];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) {
            copy_.insert(copy_.end(), buffer, buffer + n);
        }
        // errno is saved before close(), which may change it; n is 0 at end of file and negative
        // on a read error.
        const int saved = errno;
        close(fd);
        if (n < 0) {
            errno = saved;
            return false;
        }
        size_ = copy_.size();
        return true;
    }
    const unsigned char* data() const {
        return mapped_ != nullptr ? static_cast<const unsigned char*>(mapped_) : copy_.data();
    }
    size_t size() const { return size_; }

  private:
    void* mapped_ = nullptr;
    size_t size_ = 0;
    std::vector<unsigned char> copy_;
};

}  // namespace

// Prints "tsinfo: " and the message to stderr and returns 2, so callers return it directly as the
// exit status.
int Monitor::fail(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    std::fputs("tsinfo: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    return 2;
}

int Monitor::report(const TsAnalyzer& analyzer, const MonitorSource& source) const {
    const MonitorReport r(analyzer, source);
    const std::string out = options_.json ? r.json() : r.text();
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return analyzer.firstPriorityErrors() == 0 ? 0 : 1;
}

int Monitor::run() {
    if (options_.live) {
        return runLive();
    }
    FileData file;
    if (!file.load(options_.source)) {
        return fail("cannot read %s: %s", options_.source.c_str(), std::strerror(errno));
    }
    // The file is loaded and sniffed first; a pcap is then opened again by path through
    // PcapReader, and the loaded copy is used only for plain TS.
    if (isPcap(file.data(), file.size())) {
        return runPcap();
    }
    return runFile(file.data(), file.size());
}

int Monitor::runFile(const unsigned char* data, size_t size) {
    // First pass: the PCRs of the first PID that carries any make the clock.
    StreamClock clock;
    int clock_pid = -1;
    {
        TsFileReader reader(data, size);
        if (!reader.start()) {
            return fail("%s holds no MPEG transport stream (no 0x47 sync byte every 188 bytes)",
                        options_.source.c_str());
        }
        SyncTracker sync;
        uint64_t index = 0;
        // index counts every packet the reader yields, bad ones included, and is the position the
        // clock is keyed by in both passes.
        for (const unsigned char* p; (p = reader.next()) != nullptr; ++index) {
            const SyncTracker::Result r = sync.check(p[0]);
            if (r == SyncTracker::LOST) {
                reader.resync();
            }
            uint64_t pcr;
            bool discontinuity;
            // Packets whose sync is not yet good, that have the transport error indicator set, or
            // that carry no PCR do not feed the clock.
            if (r != SyncTracker::GOOD || (p[1] & 0x80) || !TsAnalyzer::pcrOf(p, pcr, discontinuity)) {
                continue;
            }
            const int pid = (p[1] & 0x1F) << 8 | p[2];
            // The clock follows the first PID seen with a PCR; PCRs of other PIDs are ignored.
            if (clock_pid < 0) {
                clock_pid = pid;
            }
            if (pid == clock_pid) {
                clock.add(index, pcr, discontinuity);
            }
        }
    }
    const bool timed = clock.finish();

    MonitorSource source;
    source.kind = "file";
    source.name = options_.source;
    source.clock = timed ? "stream" : "none";
    source.clock_detail =
        timed ? utils::string_format("PCR of PID 0x%04x", clock_pid) : "no PCRs in the file";

    TsAnalyzer::Options o;
    o.pid_timeout_ns = options_.pid_timeout_ms * 1000000;
    TsAnalyzer analyzer(o);
    TsFileReader reader(data, size);
    reader.start();
    // Times are relative to the first packet, so the stream starts at 0 ns; without PCRs every
    // time is -1.
    const int64_t origin = timed ? clock.timeNs(0) : 0;
    int64_t time = -1;
    uint64_t index = 0;
    for (const unsigned char* p; (p = reader.next()) != nullptr; ++index) {
        time = timed ? clock.timeNs(index) - origin : -1;
        if (analyzer.packet(p, time) == SyncTracker::LOST) {
            reader.resync();
        }
    }
    // finish gets the last packet's time, which is -1 for an untimed or empty file.
    analyzer.finish(time);
    // The bytes the reader skipped while resyncing, plus any tail past its last whole packet; min
    // guards against a position beyond size.
    source.skipped_bytes = reader.skipped() + (size - std::min(size, reader.position()));
    return report(analyzer, source);
}

int Monitor::runPcap() {
    PcapReader reader;
    if (!reader.open(options_.source)) {
        return fail("cannot read %s: %s", options_.source.c_str(), reader.error().c_str());
    }
    TsAnalyzer::Options o;
    o.pid_timeout_ns = options_.pid_timeout_ms * 1000000;
    o.arrival_times = true;
    TsAnalyzer analyzer(o);
    // With no destination given, the first datagram whose payload carriesTs picks the destination
    // and port; datagrams before it and datagrams to any other destination count in other.
    bool chosen = options_.has_destination;
    uint32_t destination = options_.destination;
    uint16_t port = options_.destination_port;
    uint64_t other = 0;
    int64_t last = -1;
    PcapReader::Datagram d;
    while (reader.next(d)) {
        if (!chosen && carriesTs(d.payload, d.length)) {
            chosen = true;
            destination = d.destination;
            port = d.port;
        }
        if (!chosen || d.destination != destination || d.port != port) {
            ++other;
            continue;
        }
        // The analyzer begins at the first matching datagram's time; last keeps the latest time
        // seen, so a capture timestamp that goes back cannot lower the end time.
        if (last < 0) {
            analyzer.begin(d.time_ns);
        }
        last = std::max(last, d.time_ns);
        analyzer.datagram(d.payload, d.length, d.time_ns);
    }
    // A read error after some datagrams is only a warning, and the report covers what came before;
    // with no datagrams it fails.
    if (!reader.error().empty()) {
        if (analyzer.datagrams() == 0) {
            return fail("cannot read %s: %s", options_.source.c_str(), reader.error().c_str());
        }
        std::fprintf(stderr, "tsinfo: %s: %s; reporting what came before\n", options_.source.c_str(),
                     reader.error().c_str());
    }
    if (analyzer.datagrams() == 0) {
        if (options_.has_destination) {
            return fail("%s holds no UDP/IPv4 datagrams to %s", options_.source.c_str(),
                        addressText(destination, port).c_str());
        }
        return fail("%s holds no UDP/IPv4 datagrams that carry TS packets", options_.source.c_str());
    }
    analyzer.finish(last);
    MonitorSource source;
    source.kind = "pcap";
    source.name = options_.source;
    source.clock = "arrival";
    source.clock_detail = "capture timestamps";
    source.destination = addressText(destination, port);
    source.ignored_frames = reader.ignored() + other;
    return report(analyzer, source);
}

int Monitor::runLive() {
    UdpReceiver receiver;
    if (!receiver.open(options_.group, options_.port, options_.ifname)) {
        return fail("cannot receive %s: %s", options_.source.c_str(), receiver.error().c_str());
    }
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Handlers are installed only for the live run, so Ctrl-C ends the loop and the report is
    // still printed.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    TsAnalyzer::Options o;
    o.pid_timeout_ns = options_.pid_timeout_ms * 1000000;
    o.arrival_times = true;
    TsAnalyzer analyzer(o);
    analyzer.begin(clockNs(CLOCK_REALTIME));
    // A seconds value of 0 or less runs until a signal, because the deadline is then INT64_MAX.
    const int64_t deadline = options_.seconds > 0
                                 ? clockNs(CLOCK_MONOTONIC) + static_cast<int64_t>(options_.seconds * 1e9)
                                 : INT64_MAX;
    std::vector<unsigned char> buffer(65536);
    int status = 0;
    while (!interrupted) {
        const int64_t left = deadline - clockNs(CLOCK_MONOTONIC);
        if (left <= 0) {
            break;
        }
        int64_t time = -1;
        // The wait is the time left rounded up to the next millisecond, at most 100 ms, so the
        // loop checks the flag and the deadline at least that often: 250 ms left waits 100, 0.4 ms
        // left waits 1, and it never waits 0.
        const long n = receiver.receive(buffer.data(), buffer.size(),
                                        static_cast<int>(std::min<int64_t>(left / 1000000 + 1, 100)), time);
        // A receive error ends the loop with status 2, yet what came before is still reported.
        if (n < 0) {
            std::fprintf(stderr, "tsinfo: %s: %s; reporting what came before\n", options_.source.c_str(),
                         receiver.error().c_str());
            status = 2;
            break;
        }
        if (n > 0) {
            analyzer.datagram(buffer.data(), static_cast<size_t>(n), time);
        }
    }
    analyzer.finish(clockNs(CLOCK_REALTIME));
    MonitorSource source;
    source.kind = "udp";
    source.name = options_.source;
    source.clock = "arrival";
    source.clock_detail = "receive times";
    source.destination = addressText(options_.group, options_.port);
    const int result = report(analyzer, source);
    // The 2 from a receive error wins over the report's 0 or 1.
    return status != 0 ? status : result;
}

int monitorMain(int argc, char** argv) {
    MonitorOptions options;
    std::string error;
    if (!options.parse(argc, argv, error)) {
        // A parse error prints the reason and the usage to stderr and exits 2; help prints the
        // usage to stdout and exits 0.
        std::fprintf(stderr, "tsinfo: %s\n%s", error.c_str(), MonitorOptions::USAGE);
        return 2;
    }
    if (options.help) {
        std::fputs(MonitorOptions::USAGE, stdout);
        return 0;
    }
    // Logs go to stderr, and the level set below lets only fatal ones through.
    FLAGS_logtostderr = true;
    // The table decoders log for an operator of the daemon; the report says what matters here.
    FLAGS_minloglevel = google::GLOG_FATAL;
    google::InitGoogleLogging("tsinfo");
    // The CRC table from psisi_utils is filled before Monitor runs and analyses any packet.
    psisi_utils::generate_crc_table();
    return Monitor(options).run();
}
