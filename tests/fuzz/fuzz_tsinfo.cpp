// tsinfo's whole path over arbitrary bytes: finding and losing packet sync, the demultiplexer,
// the table dumps and the summary. The first byte picks the options: bit 0 -q, bit 1 -v (every
// log line formatted, as -v does).
#include <glog/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "dvb/psisi/psisi_utils.h"
#include "fuzz_logging.h"
#include "tsinfo/tsreport.h"

namespace {

std::FILE* sink = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    formatEveryLogLineWriteNone((*argv)[0]);
    psisi_utils::generate_crc_table();
    sink = std::fopen("/dev/null", "w");
    if (sink == nullptr) {
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const bool quiet = data[0] & 1;
    FLAGS_minloglevel = (data[0] & 2) ? google::GLOG_INFO : google::GLOG_FATAL;
    tsreport::report(data + 1, size - 1, quiet, sink);
    return 0;
}
