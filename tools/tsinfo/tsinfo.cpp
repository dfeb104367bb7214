// tsinfo: what the daemon's demultiplexer makes of a transport stream file. Every packet is fed
// to an input demultiplexer as if it had arrived on the network; each table version that the
// demultiplexer takes over is printed as it comes, and a summary of every program follows.

#include <glog/logging.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dvb/psisi/psisi_utils.h"
#include "monitor.h"
#include "tsreport.h"

namespace {

const char* const USAGE =
    "usage: tsinfo [-q] [-v] FILE\n"
    "  Feeds every TS packet of FILE to the demultiplexer of the orrel daemon, prints each PSI/SI\n"
    "  table version it takes over and ends with a summary of every program.\n"
    "  -q  summary only\n"
    "  -v  also the demultiplexer's log lines (standard error)\n";

bool readFile(const char* path, std::vector<unsigned char>& data) {
    FILE* f = fopen(path, "rb");
    if (f == nullptr) {
        return false;
    }
    unsigned char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) {
        data.insert(data.end(), buffer, buffer + n);
    }
    const bool ok = ferror(f) == 0;
    const int saved = errno;
    fclose(f);
    errno = saved;
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--monitor") {
        return monitorMain(argc - 2, argv + 2);
    }
    bool quiet = false;
    bool verbose = false;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-q") {
            quiet = true;
        } else if (a == "-v") {
            verbose = true;
        } else if (a == "-h" || a == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "tsinfo: unknown option %s\n%s", a.c_str(), USAGE);
            return 2;
        } else if (path == nullptr) {
            path = argv[i];
        } else {
            std::fprintf(stderr, "tsinfo: one file only\n%s", USAGE);
            return 2;
        }
    }
    if (path == nullptr) {
        std::fputs(USAGE, stderr);
        return 2;
    }

    FLAGS_logtostderr = true;
    // The demultiplexer logs for an operator of the daemon; here only on request.
    FLAGS_minloglevel = verbose ? google::GLOG_INFO : google::GLOG_FATAL;
    google::InitGoogleLogging(argv[0]);
    psisi_utils::generate_crc_table();

    std::vector<unsigned char> data;
    if (!readFile(path, data)) {
        std::fprintf(stderr, "tsinfo: cannot read %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    if (!tsreport::report(data.data(), data.size(), quiet, stdout)) {
        std::fprintf(stderr,
                     "tsinfo: %s holds no MPEG transport stream (no 0x47 sync byte every 188 bytes)\n", path);
        return 1;
    }
    std::fflush(stdout);
    return 0;
}
