// Latency that the seamless merge adds: one sender's datagrams (7 TS packets, 4 Mbit/s: one every
// 2.6 ms) over two paths, the second 20 ms later, each losing a share at random (never one
// datagram on both). The engine polls the merge all the time; here every 20 us. Per datagram, the
// added latency is the time it leaves the merge less the time its first copy came; the figures
// are its median, 99th percentile and worst, and the share of datagrams that waited at all.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

#include "net/linux_pf_packet/seamlessmerge.h"

namespace {

constexpr unsigned long long US = 1000;
constexpr unsigned long long MS = 1000 * US;
constexpr unsigned long long INTERVAL = 2632 * US;
constexpr unsigned long long LEG2_DELAY = 20 * MS;
constexpr unsigned DATAGRAMS = 20000;

struct Clock {
    unsigned long long now = 0;
    std::vector<unsigned long long> left;  // per datagram number, when it left
    void take(const unsigned char* p, unsigned, unsigned long long) {
        uint32_t number;
        std::copy(p + 4, p + 8, reinterpret_cast<unsigned char*>(&number));
        if (number < left.size() && left[number] == 0)
            left[number] = now;
    }
};

// Args: per thousand lost on the first (faster) path, on the second.
void BM_SeamlessAddedLatency(benchmark::State& state) {
    const double lose1 = static_cast<double>(state.range(0)) / 1000;
    const double lose2 = static_cast<double>(state.range(1)) / 1000;
    std::vector<double> added;
    size_t waited = 0;
    for (auto _ : state) {
        Clock clock;
        clock.left.assign(DATAGRAMS, 0);
        SeamlessMerge merge(SeamlessMerge::Release::from_method<Clock, &Clock::take>(&clock), 50);
        std::mt19937 random(7);
        std::uniform_real_distribution<double> share(0, 1);
        std::vector<std::tuple<unsigned long long, unsigned, uint32_t>> arrivals;
        std::vector<unsigned long long> first(DATAGRAMS, 0);
        for (uint32_t i = 0; i < DATAGRAMS; ++i) {
            bool l1 = share(random) < lose1;
            bool l2 = share(random) < lose2;
            if (l1 && l2)
                l2 = false;
            const unsigned long long sent = 1000 * MS + i * INTERVAL;
            if (!l1)
                arrivals.emplace_back(sent, 0, i);
            if (!l2)
                arrivals.emplace_back(sent + LEG2_DELAY, 1, i);
            first[i] = l1 ? sent + LEG2_DELAY : sent;
        }
        std::sort(arrivals.begin(), arrivals.end());
        unsigned char packets[7 * 188] = {};
        for (const auto& [t, leg, number] : arrivals) {
            while (clock.now + 20 * US < t) {
                clock.now += 20 * US;
                merge.poll(clock.now);
            }
            clock.now = t;
            merge.poll(t);
            std::copy(reinterpret_cast<const unsigned char*>(&number),
                      reinterpret_cast<const unsigned char*>(&number) + 4, packets + 4);
            merge.offer(leg, static_cast<uint16_t>(1000 + number), packets, 7, t);
        }
        added.clear();
        waited = 0;
        for (uint32_t i = 0; i < DATAGRAMS; ++i) {
            const double us = static_cast<double>(clock.left[i] - first[i]) / US;
            added.push_back(us);
            waited += us > 0;
        }
    }
    std::sort(added.begin(), added.end());
    state.counters["p50_us"] = added[added.size() / 2];
    state.counters["p99_us"] = added[added.size() * 99 / 100];
    state.counters["max_us"] = added.back();
    state.counters["waited_pct"] = 100.0 * static_cast<double>(waited) / static_cast<double>(added.size());
}
BENCHMARK(BM_SeamlessAddedLatency)
    ->ArgNames({"lose1_permille", "lose2_permille"})
    ->Args({0, 0})
    ->Args({0, 50})
    ->Args({50, 0})
    ->Args({50, 50})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
