// How close to their scheduled send times a transmit ring releases its frames when one thread
// spins over it on the real time base, as the engine thread does: a PCR-timed stream of 10000
// packets per second (a PCR every 4 ms, the last packets after the final PCR left out) is queued
// with its arrival times, scheduled behind the ring's delay and released by transmitIfReady; the
// kernel's part (freeing released slots) happens in the same loop. Figures: lateness of each
// release behind its send time (p50, p99, largest), in µs, and the frames released unscheduled
// after a reset. They depend on the machine and its load (the engine has a CPU of its own, this
// loop does not, and CPU time well below real time shows it was starved): a quality figure, not
// a verdict.
#include <benchmark/benchmark.h>
#include <gflags/gflags.h>
#include <glog/logging.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/linux_pf_packet/tspcr.h"
#include "net/linux_pf_packet/txring.h"
#include "realtime.h"

namespace {

constexpr unsigned long long PACKET_EVERY = 5000;  // ticks: 100 us
constexpr unsigned PCR_EVERY = 40;                 // packets: 4 ms
constexpr unsigned long long STREAM = 100000000;   // ticks: 2 s

double percentile(std::vector<long long>& v, double q) {
    if (v.empty())
        return 0;
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return static_cast<double>(v[k]) / 50.0;
}

void BM_ReleaseLateness(benchmark::State& state) {
    FLAGS_minloglevel = google::GLOG_WARNING;
    char tmpl[] = "/tmp/txpacing_bench.XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    std::vector<long long> lateness;
    unsigned long unscheduled = 0;
    for (auto _ : state) {
        TxRing ring;
        ring.initInMemory(256, 0, dir + "/ring");
        const std::array<unsigned char, 42> header{};
        ring.fillHeaders(header.data(), header.size());
        ring.setPcrPid(0x100);
        std::array<unsigned char, 188> packet{};
        packet[0] = 0x47;
        packet[1] = 0x01;
        packet[3] = 0x10;

        const unsigned long long start = realtime::get_tsc();
        const unsigned long long end = start + STREAM + 2 * ring.getDelay();
        // Packets after the stream's last PCR would wait for a PCR that never comes.
        const unsigned long long last_arrival = start + STREAM - STREAM % (PACKET_EVERY * PCR_EVERY);
        unsigned long long next_arrival = start;
        unsigned sent_packets = 0;
        for (unsigned long long now = start; now < end; now = realtime::get_tsc()) {
            // What has arrived by now, stamped with its arrival time as a receive ring would,
            // however late this loop gets to it.
            while (now >= next_arrival && next_arrival <= last_arrival) {
                std::array<unsigned char, 188> p = packet;
                if (sent_packets % PCR_EVERY == 0)
                    tspcr::writePcr(p.data(), (next_arrival - start) * 27 / 50);
                // The receive clock in ns; the ring's offset is 0, so ticks = ns / 20.
                ring.eqnueueTs(next_arrival * realtime::NS_PER_TICK, p.data());
                ++sent_packets;
                next_arrival += PACKET_EVERY;
            }
            const unsigned before = ring.getSendIdx();
            ring.transmitIfReady(now);
            for (unsigned i = before; i != ring.getSendIdx(); i = (i + 1) % ring.getSlots()) {
                // A schedule cleared by a reset (queue overflow when this loop was starved)
                // releases its frames at once: counted, not measured.
                if (ring.getSendTime(i) == 0)
                    ++unscheduled;
                else
                    lateness.push_back(static_cast<long long>(now - ring.getSendTime(i)));
                ring.slot(i)->tp_status = 0;
            }
        }
    }
    state.counters["frames"] = static_cast<double>(lateness.size());
    state.counters["unscheduled"] = static_cast<double>(unscheduled);
    state.counters["p50_us"] = percentile(lateness, 0.5);
    state.counters["p99_us"] = percentile(lateness, 0.99);
    state.counters["max_us"] = percentile(lateness, 1.0);
    std::system(("rm -rf '" + dir + "'").c_str());
}
BENCHMARK(BM_ReleaseLateness)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
