// How close to their scheduled send times a transmit ring releases its frames when one thread
// spins over it on the real time base, as the engine thread does: a PCR-timed stream of 10000
// packets per second (a PCR every 4 ms, the last packets after the final PCR left out) is queued
// with its arrival times, scheduled behind the ring's delay and released by transmitIfReady; the
// kernel's part (freeing released slots) happens in the same loop. Figures: lateness of each
// packet's release behind its send time (p50, p99, largest), in µs, and the packets released
// unscheduled after a reset. They depend on the machine and its load (the engine has a CPU of
// its own, this loop does not, and CPU time well below real time shows it was starved): a
// quality figure, not a verdict. Args: TS packets per datagram, RTP (1) or not (0); packed
// packets wait by design for the last one of their datagram (at this rate 600 us for seven).
//
// Then the cost of the transmit pass itself, on a fake clock: a release per TS packet, and a
// pass that finds nothing due, which the engine thread makes on every ring between any two
// received frames.
#include <benchmark/benchmark.h>
#include <gflags/gflags.h>
#include <glog/logging.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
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
    const unsigned per_datagram = static_cast<unsigned>(state.range(0));
    const bool rtp = state.range(1) != 0;
    FLAGS_minloglevel = google::GLOG_WARNING;
    char tmpl[] = "/tmp/txpacing_bench.XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    std::vector<long long> lateness;
    unsigned long unscheduled = 0;
    for (auto _ : state) {
        TxRing ring;
        ring.initInMemory(256, dir + "/ring");
        const std::array<unsigned char, 42> header{};
        ring.fillHeaders(header.data(), header.size());
        ring.setPcrPid(0x100);
        ring.setPacking(per_datagram, rtp ? ENCAP_RTP : ENCAP_UDP);
        unsigned datagram = 0;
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
            while (ring.datagramSlot(datagram)->tp_status != 0) {
                ring.datagramSlot(datagram)->tp_status = 0;
                datagram = (datagram + 1) % ring.getDatagramSlots();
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
BENCHMARK(BM_ReleaseLateness)
    ->Args({1, 0})
    ->Args({7, 0})
    ->Args({7, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

unsigned long long fake_ticks = 1000000000ull;
uint64_t fakeClock() {
    return fake_ticks;
}

// A ring in memory on the fake clock, with a header, packing as asked.
std::unique_ptr<TxRing> benchRing(const std::string& dir, unsigned per_datagram, bool rtp) {
    auto ring = std::make_unique<TxRing>();
    ring->initInMemory(256, dir + "/ring");
    ring->setClock(&fakeClock);
    const std::array<unsigned char, 42> header{0x01, 0x00, 0x5E};
    ring->fillHeaders(header.data(), header.size());
    ring->setPacking(per_datagram, rtp ? ENCAP_RTP : ENCAP_UDP);
    return ring;
}

// The kernel's part: every released frame sent.
void kernelSends(TxRing& ring) {
    for (unsigned i = 0; i < ring.getSlots(); ++i)
        ring.slot(i)->tp_status = 0;
    for (unsigned i = 0; i < ring.getDatagramSlots(); ++i)
        ring.datagramSlot(i)->tp_status = 0;
}

// Args as above. A batch of packets, all due, released by one pass (no inter-frame gap).
void BM_ReleaseCost(benchmark::State& state) {
    FLAGS_minloglevel = google::GLOG_WARNING;
    FLAGS_non_pcr_interframe_gap = 0;
    char tmpl[] = "/tmp/txpacing_bench.XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const unsigned per_datagram = static_cast<unsigned>(state.range(0));
    auto ring = benchRing(dir, per_datagram, state.range(1) != 0);
    // As many as the datagram frames hold, so that none waits for the kernel; the same number
    // of one-packet frames.
    const unsigned batch = (ring->packs() ? per_datagram : 7) * (TxRing::DATAGRAM_SLOTS - 1);
    std::array<unsigned char, 188> packet{};
    packet[0] = 0x47;
    packet[1] = 0x01;
    packet[3] = 0x10;
    size_t packets = 0;
    for (auto _ : state) {
        state.PauseTiming();
        kernelSends(*ring);
        for (unsigned k = 0; k < batch; ++k)
            ring->eqnueueTs(0, packet.data());
        fake_ticks += 1000;
        state.ResumeTiming();
        ring->transmitIfReady(fake_ticks);
        packets += batch;
    }
    if (ring->getFill() != 0)
        state.SkipWithError("not everything was released");
    state.counters["ns_per_ts_packet"] = benchmark::Counter(
        static_cast<double>(packets), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    ring.reset();
    std::system(("rm -rf '" + dir + "'").c_str());
}
BENCHMARK(BM_ReleaseCost)->Args({1, 0})->Args({7, 0})->Args({7, 1})->Args({1, 1});

// Args as above. A pass over a ring whose next packet is not due yet.
void BM_PassNothingDue(benchmark::State& state) {
    FLAGS_minloglevel = google::GLOG_WARNING;
    FLAGS_non_pcr_interframe_gap = 2200;
    char tmpl[] = "/tmp/txpacing_bench.XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    auto ring = benchRing(dir, static_cast<unsigned>(state.range(0)), state.range(1) != 0);
    std::array<unsigned char, 188> packet{};
    packet[0] = 0x47;
    ring->eqnueueTs(0, packet.data());  // due one gap from now
    for (auto _ : state)
        ring->transmitIfReady(fake_ticks);
    if (ring->getFill() != 1)
        state.SkipWithError("the packet left");
    ring.reset();
    std::system(("rm -rf '" + dir + "'").c_str());
}
BENCHMARK(BM_PassNothingDue)->Args({1, 0})->Args({7, 0})->Args({7, 1});

}  // namespace

BENCHMARK_MAIN();
