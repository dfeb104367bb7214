// The engine thread's work per received frame, without the kernel: the stream's handler cuts
// the datagram (bare TS packets, or behind a 12-byte RTP header whose sequence number it counts)
// into TS packets, looks each PID up in the action table and queues it on its
// transmit ring(s), timing it by the stream's PCR. Rings live in memory; releasing their slots
// (the transmit pass and the kernel's part) is outside the timed region.
//
// With two legs, every datagram also comes on a second input declared its seamless partner, a
// few datagrams later: the figure is per TS packet of the merged stream, both copies' work in it.
// With loss, the first leg loses one datagram in twenty: the datagrams behind the gap are copied
// and held until the second leg brings the missing one.
#include <benchmark/benchmark.h>
#include <gflags/gflags.h>
#include <glog/logging.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/linux_pf_packet/ethlinuxif.h"
#include "net/linux_pf_packet/tspcr.h"

namespace {

constexpr unsigned SID = 5;
constexpr unsigned LEG_SID = 6;
// How many datagrams the second leg is behind the first.
constexpr unsigned LEG_DELAY = 8;
constexpr unsigned MAC = 80;
constexpr unsigned SLOT = 2048;
constexpr unsigned FRAMES = 512;  // distinct receive slots cycled through (1 MiB)
constexpr int VIDEO = 0x100, AUDIO = 0x101, OTHER = 0x1FFF;
constexpr unsigned PCR_EVERY = 16;  // frames

unsigned long long fake_ticks = 0;
uint64_t fakeClock() {
    return fake_ticks;
}
// The receive clock and the time base are one here: stamps are the fake clock's.
uint64_t fakeNs(void*) {
    return fake_ticks * 20;
}

void noPsi(unsigned int, const unsigned char*, unsigned int) {}

constexpr unsigned RTP_HEADER = 12;

// Frames of `n` packets, behind `header` bytes of RTP header: video (the PCR PID), audio and, one
// in seven, a PID nobody wants.
std::vector<unsigned char> makeFrames(unsigned n, unsigned header) {
    std::vector<unsigned char> area(static_cast<size_t>(FRAMES) * SLOT, 0);
    unsigned counter = 0;
    // Continuity counters per PID, as a sender keeps them (a watched PID checks them).
    unsigned cc[3] = {0, 0, 0};
    for (unsigned f = 0; f < FRAMES; ++f) {
        unsigned char* slot = area.data() + static_cast<size_t>(f) * SLOT;
        frame_map* frame = reinterpret_cast<frame_map*>(slot);
        frame->tp_mac = MAC;
        frame->tp_len = frame->tp_snaplen = 42 + header + 188 * n;
        if (header != 0) {
            slot[MAC + 42] = 0x80;  // version 2
            slot[MAC + 43] = 33;    // MPEG-2 TS
        }
        for (unsigned k = 0; k < n; ++k, ++counter) {
            unsigned char* p = slot + MAC + 42 + header + 188 * k;
            const int pid = counter % 7 == 6 ? OTHER : counter % 3 == 2 ? AUDIO : VIDEO;
            memset(p, 0x5A, 188);
            p[0] = 0x47;
            p[1] = static_cast<unsigned char>(pid >> 8);
            p[2] = static_cast<unsigned char>(pid);
            const unsigned which = pid == VIDEO ? 0 : pid == AUDIO ? 1 : 2;
            // The first packet of a PCR frame becomes video below: its counter is video's.
            const unsigned k_cc = k == 0 && f % PCR_EVERY == 0 ? cc[0]++ : cc[which]++;
            p[3] = static_cast<unsigned char>(0x10 | (k_cc & 0x0F));
        }
        if (f % PCR_EVERY == 0) {
            unsigned char* p = slot + MAC + 42 + header;
            p[1] = VIDEO >> 8;
            p[2] = VIDEO & 0xFF;
        }
    }
    return area;
}

// Args: TS packets per datagram, transmit rings each routed packet goes to, RTP (1) or bare (0),
// and whether the rings rewrite PIDs and continuity counters (a stable output identity),
// seamless legs (0: one input, 2: two legs), datagrams of the first leg lost per thousand.
// `watch`: video and audio are also measured for the failover triggers.
void dissectRouteEnqueue(benchmark::State& state, bool watch) {
    const unsigned n = static_cast<unsigned>(state.range(0));
    const unsigned rings = static_cast<unsigned>(state.range(1));
    const bool rtp = state.range(2) != 0;
    const bool rewrite = state.range(3) != 0;
    const bool legs = state.range(4) == 2;
    const unsigned lose_every = state.range(5) > 0 ? static_cast<unsigned>(1000 / state.range(5)) : 0;
    const unsigned rtp_header = rtp ? RTP_HEADER : 0;
    FLAGS_minloglevel = google::GLOG_ERROR;
    FLAGS_non_pcr_interframe_gap = 0;

    auto engine = std::make_unique<EthLinuxIf>();
    engine->setReceiveClock(std::make_unique<ReceiveClock>(&fakeNs, &fakeNs, nullptr));
    engine->setPsiInput(EthLinuxIf::PsiInput::from_function<&noPsi>());
    char log_dir[] = "/tmp/dissect_bench.XXXXXX";
    const std::string dir = mkdtemp(log_dir);
    for (unsigned r = 0; r < rings; ++r) {
        TxRing& ring = engine->getTxRing(r);
        ring.initInMemory(256 + r, dir + "/ring" + std::to_string(r));
        const unsigned char header[42] = {0x01, 0x00, 0x5E};
        ring.fillHeaders(header, sizeof(header));
        ring.setClock(&fakeClock);
        engine->setPidAction(SID, VIDEO, 256 + r);
        engine->setPidAction(SID, AUDIO, 256 + r);
        engine->setPcrPid(256 + r, VIDEO);
        if (rewrite) {
            engine->setOutputRewrite(256 + r, true);
            engine->mapOutputPid(256 + r, VIDEO, 0x300);
            engine->mapOutputPid(256 + r, AUDIO, 0x301);
            engine->newOutputSource(256 + r);
        }
    }
    if (watch) {
        engine->watchPid(SID, VIDEO, true);
        engine->watchPid(SID, AUDIO, true);
    }
    engine->setHandler(SID, rtp ? &engine->rtp_dissector_delegates[n] : &engine->dissector_delegates[n]);
    if (legs) {
        engine->setHandler(LEG_SID, &engine->rtp_dissector_delegates[n]);
        engine->setSeamlessLegs(SID, LEG_SID, 50);
    }
    std::vector<unsigned char> frames = makeFrames(n, rtp_header);

    // 7 Mbit/s of TS: one datagram of n packets every n * 215 us.
    const unsigned long long frame_ns = 215000ull * n;
    unsigned long long t = 1000000000000000000ull;
    unsigned long long pcr27 = 27000000;
    unsigned f = 0;
    uint16_t seq = 0;
    size_t packets = 0;
    size_t dispatched = 0;
    for (auto _ : state) {
        unsigned char* slot = frames.data() + static_cast<size_t>(f) * SLOT;
        frame_map* frame = reinterpret_cast<frame_map*>(slot);
        frame->tp_sec = static_cast<uint32_t>(t / 1000000000u);
        frame->tp_nsec = static_cast<uint32_t>(t % 1000000000u);
        fake_ticks = t / 20;
        engine->getReceiveClock().poll();  // as each pass of the engine loop does
        if (f % PCR_EVERY == 0)
            tspcr::writePcr(slot + MAC + 42 + rtp_header, pcr27);
        if (rtp) {
            slot[MAC + 44] = static_cast<unsigned char>(seq >> 8);
            slot[MAC + 45] = static_cast<unsigned char>(seq);
            ++seq;
        }
        if (!legs || lose_every == 0 || f % lose_every != lose_every - 1) {
            engine->dispatch(SID, frame);
        }
        if (legs && ++dispatched > LEG_DELAY) {
            const unsigned late = (f + FRAMES - LEG_DELAY) % FRAMES;
            engine->dispatch(LEG_SID,
                             reinterpret_cast<frame_map*>(frames.data() + static_cast<size_t>(late) * SLOT));
        }
        packets += n;
        t += frame_ns;
        pcr27 += frame_ns * 27 / 1000;
        if (++f == FRAMES) {
            f = 0;
            // The transmit pass and the kernel: every queued slot leaves and comes back free.
            state.PauseTiming();
            for (unsigned r = 0; r < rings; ++r) {
                TxRing& ring = engine->getTxRing(r);
                ring.transmitIfReady(fake_ticks + 50000000ull);
                for (unsigned i = 0; i < ring.getSlots(); ++i)
                    ring.slot(i)->tp_status = 0;
            }
            state.ResumeTiming();
        }
    }
    state.counters["ns_per_ts_packet"] = benchmark::Counter(
        static_cast<double>(packets), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["ts_packets_per_second"] =
        benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
    // One error where the cycle of frames starts over is the most there may be.
    if (watch && engine->readPidWatch(SID, VIDEO).cc_errors > packets / FRAMES + 1) {
        state.SkipWithError("the frames' continuity counters are broken");
    }
    engine.reset();
    std::system(("rm -rf '" + dir + "'").c_str());
}

void BM_DissectRouteEnqueue(benchmark::State& state) {
    dissectRouteEnqueue(state, false);
}
void BM_DissectRouteEnqueueWatched(benchmark::State& state) {
    dissectRouteEnqueue(state, true);
}
BENCHMARK(BM_DissectRouteEnqueueWatched)
    ->ArgNames({"ts", "rings", "rtp", "rewrite", "legs", "loss"})
    ->Args({7, 1, 0, 0, 0, 0})
    ->Args({1, 1, 0, 0, 0, 0})
    ->Args({7, 1, 1, 0, 0, 0});
BENCHMARK(BM_DissectRouteEnqueue)
    ->ArgNames({"ts", "rings", "rtp", "rewrite", "legs", "loss"})
    ->Args({7, 1, 0, 0, 0, 0})
    ->Args({1, 1, 0, 0, 0, 0})
    ->Args({7, 2, 0, 0, 0, 0})
    ->Args({4, 1, 0, 0, 0, 0})
    ->Args({7, 1, 1, 0, 0, 0})
    ->Args({1, 1, 1, 0, 0, 0})
    ->Args({7, 1, 0, 1, 0, 0})
    ->Args({1, 1, 0, 1, 0, 0})
    ->Args({7, 1, 1, 1, 0, 0})
    ->Args({7, 1, 1, 0, 2, 0})
    ->Args({7, 1, 1, 0, 2, 50})
    ->Args({1, 1, 1, 0, 2, 50});

}  // namespace

BENCHMARK_MAIN();
