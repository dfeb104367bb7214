// Pacing of the engine on the network test bed: a live ffmpeg source, the engine and Muxer
// under the driver, captures on both sides of the device. Prints how late the source's PCR
// packets arrive against their line, how late the output's leave against line + delay, the
// input-to-output delay, the schedule's restarts and how far apart the tables are.
//
// Needs root and the test bed's lock, one run at a time machine-wide:
//   flock /tmp/orrel-netns.lock build/bench/engine_pacing_bench [--seconds=30] [--rt_priority=10]
// Load the machine beside it to see what sharing the CPUs does, e.g. with two busy loops:
//   for i in 1 2; do (while :; do :; done) & done
#include <gflags/gflags.h>
#include <glog/logging.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "capture.h"
#include "enginebed.h"
#include "net/linux_pf_packet/pcrjitterfilter.h"
#include "pcrtiming.h"
#include "stallwatch.h"

DEFINE_int32(seconds, 30, "seconds of source");
DEFINE_int32(rt_priority, 0, "SCHED_FIFO priority of the engine thread (engine_rt_priority), 0 for none");
DEFINE_bool(keep, false, "keep the captures and logs");
DEFINE_string(files, "",
              "analyse the captures and log kept by an earlier run in this directory instead of running");

namespace {

// How late each PCR packet left against the time the ring gave it: the engine's jitter filter
// replayed on the input capture (the same arrival stamps and PCRs), restarted where the log says
// it restarted, plus the delay in force. The ring sends in order, so a packet given an earlier
// time than one before it (a source that jumped back) waits for that one: that wait is the
// schedule's, not lateness.
std::vector<double> pacingResidualMs(const testbed::PcrTiming& timing) {
    std::vector<double> residual;
    PcrJitterFilter filter;
    filter.init(256, 0);
    size_t segment = SIZE_MAX;
    int64_t due = INT64_MIN;
    for (const testbed::PcrTiming::Sample& s : timing.samples()) {
        if (s.segment != segment) {
            filter.reset(0);
            segment = s.segment;
        }
        const long long out =
            filter.calculateSkew(static_cast<unsigned long long>(s.pcr_ns / 20), s.in_ns / 20);
        if (s.exempt) {
            continue;
        }
        due = std::max(due, static_cast<int64_t>(out) * 20 + timing.segments()[segment].delay_ns);
        residual.push_back(static_cast<double>(static_cast<int64_t>(s.out_ns) - due) / 1e6);
    }
    return residual;
}

void report(const std::string& dir) {
    using testbed::EngineBed;
    const std::vector<testbed::CapturedTs> in =
        testbed::udpTsPackets(testbed::readPcap(dir + "/in.pcap"), EngineBed::INPUT_PORT);
    const std::vector<testbed::CapturedTs> out = testbed::udpTsPackets(testbed::readPcap(dir + "/out.pcap"));
    const testbed::PcrTiming timing(in, out, testbed::readFile(dir + "/driver.log"), 256,
                                    {{EngineBed::P1_VIDEO, 0, UINT64_MAX}});
    printf("schedule segments (restarts of the PCR filter):\n%s", timing.describe().c_str());
    for (const std::string& fault : timing.faults()) {
        printf("  not placed: %s\n", fault.c_str());
    }
    const std::vector<double> residual = pacingResidualMs(timing);
    printf(
        "output PCR residual, departure after the time the ring gave it, %zu packets (ms):\n"
        "  p50 %.3f  p99 %.3f  max %.3f  min %.3f\n",
        residual.size(), testbed::percentile(residual, 50), testbed::percentile(residual, 99),
        testbed::percentile(residual, 100), testbed::percentile(residual, 0));
    for (int pid : {0x00, EngineBed::P1_PMT, 0x11}) {
        const testbed::Repetition r = testbed::sectionRepetition(out, pid);
        printf("PID 0x%04x: %zu sections, at most %.1f ms apart\n", pid, r.sections, r.longest_ms);
    }
}

}  // namespace

int main(int argc, char** argv) {
    gflags::SetUsageMessage(
        "engine pacing on the network test bed (root, under flock /tmp/orrel-netns.lock)");
    gflags::ParseCommandLineFlags(&argc, &argv, true);
    FLAGS_minloglevel = google::GLOG_ERROR;  // the replayed filter's restarts
    if (!FLAGS_files.empty()) {
        report(FLAGS_files);
        return 0;
    }
    using testbed::EngineBed;
    EngineBed bed(ENGINE_DRIVER);
    if (FLAGS_keep) {
        bed.keepFiles();
    }
    // A real-time engine thread keeps its core from the watcher there.
    std::vector<int> watched;
    for (int cpu = 0; cpu < sysconf(_SC_NPROCESSORS_ONLN); ++cpu) {
        if (FLAGS_rt_priority == 0 || cpu != 1) {
            watched.push_back(cpu);
        }
    }
    testbed::StallWatch stalls(watched);
    const std::string flags =
        FLAGS_rt_priority != 0 ? "--engine_rt_priority=" + std::to_string(FLAGS_rt_priority) : std::string();
    if (!bed.startCaptures() || !bed.startDriver(flags) || !bed.startSource(FLAGS_seconds + 5)) {
        fprintf(stderr, "test bed did not come up; files in %s\n%s", bed.dir().c_str(),
                bed.driverLog().c_str());
        bed.keepFiles();
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(FLAGS_seconds));
    bed.stopSource();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    bed.stopCaptures();
    bed.stopDriver();

    printf(
        "engine pacing, %d s of a live source, engine thread %s\n", FLAGS_seconds,
        FLAGS_rt_priority != 0 ? ("SCHED_FIFO " + std::to_string(FLAGS_rt_priority)).c_str() : "SCHED_OTHER");
    report(bed.dir());
    stalls.stop();
    uint64_t longest = 0;
    for (const testbed::StallWatch::Stall& s : stalls.stalls()) {
        longest = std::max(longest, s.to_ns - s.from_ns);
    }
    printf("the machine stood still %zu times (%s watchers), at most %.1f ms\n", stalls.stalls().size(),
           stalls.realTime() ? "real-time" : "ordinary", static_cast<double>(longest) / 1e6);
    if (FLAGS_keep) {
        printf("files in %s\n", bed.dir().c_str());
    }
    return 0;
}
