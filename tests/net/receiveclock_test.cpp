// Receive stamps into the time base, with both clocks driven by the test: slew absorbed, steps
// found and frames on both sides of one converted right; and a day of a drifting, stepping
// receive clock feeding a transmit ring, whose delay must not move.
#include "net/linux_pf_packet/receiveclock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string>

#include "logcapture.h"
#include "net/linux_pf_packet/tspcr.h"
#include "net/linux_pf_packet/txring.h"
#include "realtime.h"

namespace {

constexpr uint64_t MS = 1000000;  // ns
constexpr uint64_t SEC = 1000000000;

// A time base and a receive clock that runs `ppm` fast against it from `anchor` on, plus the
// steps it was given. Each read of the time base may cost `read_cost` ns.
struct Clocks {
    uint64_t tb = 1000 * SEC;
    int64_t rx_ahead = 1700000000ll * static_cast<int64_t>(SEC);  // the wall clock is far ahead
    double ppm = 0;
    uint64_t anchor = 1000 * SEC;
    uint64_t read_cost = 0;

    // The receive clock at time base `t`.
    uint64_t rxAt(uint64_t t) const {
        const double drift = static_cast<double>(t - anchor) * ppm * 1e-6;
        return static_cast<uint64_t>(static_cast<int64_t>(t) + rx_ahead + static_cast<int64_t>(drift));
    }
    void step(int64_t by) { rx_ahead += by; }

    static uint64_t readTb(void* c) {
        Clocks* self = static_cast<Clocks*>(c);
        const uint64_t now = self->tb;
        self->tb += self->read_cost;
        return now;
    }
    static uint64_t readRx(void* c) {
        const Clocks* self = static_cast<const Clocks*>(c);
        return self->rxAt(self->tb);
    }
};

int64_t error(uint64_t converted, uint64_t truth) {
    return static_cast<int64_t>(converted - truth);
}

TEST(ReceiveClock, FollowsSlewWithinBoundsWithoutCallingItAStep) {
    for (double ppm : {500.0, -500.0, 20.0}) {
        Clocks c;
        c.ppm = ppm;
        ReceiveClock clock(&Clocks::readTb, &Clocks::readRx, &c);
        int64_t worst = 0;
        // A minute: a fixed offset would be 30 ms out by its end at 500 ppm.
        for (uint64_t t = 0; t < 60 * SEC; t += 250 * 1000) {
            c.tb += 250 * 1000;  // 250 us between passes
            clock.poll();
            const uint64_t truth = c.tb - 100 * 1000;  // stamped 100 us before this pass
            worst = std::max<int64_t>(worst, std::llabs(error(clock.toTimeBase(c.rxAt(truth)), truth)));
        }
        // 500 ppm over the 1 ms between samples.
        EXPECT_LE(worst, 600) << ppm;
        EXPECT_EQ(clock.getSteps(), 0u) << ppm;
        EXPECT_EQ(clock.getFallbacks(), 0u) << ppm;
    }
}

TEST(ReceiveClock, SamplesAtMostEveryMillisecondAndDropsPreemptedOnes) {
    Clocks c;
    ReceiveClock clock(&Clocks::readTb, &Clocks::readRx, &c);
    const uint64_t first = clock.getLastSample();
    c.tb += MS - 1;
    clock.poll();
    EXPECT_EQ(clock.getLastSample(), first);
    c.tb += 1;
    clock.poll();
    EXPECT_EQ(clock.getLastSample(), first + MS);

    // The thread lost the core between its two time-base reads: the sample proves nothing.
    c.step(3 * SEC);
    c.read_cost = ReceiveClock::MAX_READ_SPAN + 1;
    EXPECT_FALSE(clock.sample());
    EXPECT_EQ(clock.getDiscardedSamples(), 1u);
    EXPECT_EQ(clock.getSteps(), 0u);
    c.read_cost = 1000;
    EXPECT_TRUE(clock.sample());
    EXPECT_EQ(clock.getSteps(), 1u);
}

// A step either way, seen by the next sample: logged once, and frames stamped on either side
// of it, read in any order after it, land where they were received.
TEST(ReceiveClock, StepsAreFoundAndFramesOnBothSidesConvertRight) {
    for (int64_t by :
         {static_cast<int64_t>(SEC), -static_cast<int64_t>(SEC), static_cast<int64_t>(600 * MS)}) {
        LogCapture log;
        Clocks c;
        c.ppm = 500;
        ReceiveClock clock(&Clocks::readTb, &Clocks::readRx, &c);
        for (int i = 0; i < 100; ++i) {
            c.tb += MS;
            clock.poll();
        }
        const uint64_t before_step = c.tb - 300 * 1000;
        const uint64_t stamp_before = c.rxAt(before_step);
        c.tb += 200 * 1000;
        c.step(by);
        const uint64_t after_step = c.tb;
        const uint64_t stamp_after = c.rxAt(after_step);
        c.tb += 300 * 1000;

        // A frame stamped after the step, read before the engine sampled again.
        EXPECT_LE(std::llabs(error(clock.toTimeBase(stamp_after), after_step)), 1000) << by;
        // The frame from before the step, read after the step was found.
        c.tb += MS;
        clock.poll();
        EXPECT_LE(std::llabs(error(clock.toTimeBase(stamp_before), before_step)), 1000) << by;
        EXPECT_EQ(clock.getSteps(), 1u) << by;
        EXPECT_EQ(clock.getPreviousUsed(), 1u) << by;
        EXPECT_EQ(clock.getFallbacks(), 0u) << by;
        EXPECT_EQ(log.count("receive clock stepped by " + std::to_string(by / 1000000) + " ms, re-anchored"),
                  1)
            << log.text();

        // Once the hold is over an old stamp is not believed: it becomes now.
        c.tb += ReceiveClock::STEP_HOLD + MS;
        clock.poll();
        EXPECT_EQ(clock.toTimeBase(stamp_before), clock.getLastSample()) << by;
        EXPECT_EQ(clock.getFallbacks(), 1u) << by;
    }
}

TEST(ReceiveClock, ImplausibleStampsBecomeNow) {
    Clocks c;
    ReceiveClock clock(&Clocks::readTb, &Clocks::readRx, &c);
    c.tb += 10 * MS;
    clock.poll();
    const uint64_t now = clock.getLastSample();
    struct Case {
        const char* what;
        int64_t from_now;
        bool believed;
    };
    const Case cases[] = {
        {"just received", -100 * 1000, true},
        {"a little ahead (stamped after the sample)", 4 * static_cast<int64_t>(MS), true},
        {"far ahead", 50 * static_cast<int64_t>(MS), false},
        {"waited long in the ring", -400 * static_cast<int64_t>(MS), true},
        {"older than any ring holds", -2 * static_cast<int64_t>(SEC), false},
        {"zero", -static_cast<int64_t>(c.rxAt(now)), false},
    };
    uint64_t fallbacks = 0;
    for (const Case& k : cases) {
        const uint64_t truth = now + static_cast<uint64_t>(k.from_now);
        const uint64_t got = clock.toTimeBase(c.rxAt(truth));
        if (k.believed) {
            EXPECT_EQ(got, truth) << k.what;
        } else {
            EXPECT_EQ(got, clock.getLastSample()) << k.what;
            ++fallbacks;
        }
        EXPECT_EQ(clock.getFallbacks(), fallbacks) << k.what;
    }
}

// Without a PTP clock frames carry software stamps of the real-time clock: one of those, taken
// now, converts to the time base's now.
TEST(ReceiveClock, SystemClocksWithoutPtpDeviceUseTheRealTimeClock) {
    ReceiveClock clock("/nonexistent/ptp-clock");
    EXPECT_STREQ(clock.getSourceName(), "CLOCK_REALTIME");
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const uint64_t stamp = static_cast<uint64_t>(ts.tv_sec) * SEC + static_cast<uint64_t>(ts.tv_nsec);
    const uint64_t now = realtime::get_tsc() * realtime::NS_PER_TICK;
    EXPECT_LT(std::llabs(error(clock.toTimeBase(stamp), now)), 1000000);
    EXPECT_LT(clock.getOffset(), 0);
}

// ---- A day of a drifting, stepping receive clock through a transmit ring ----

uint64_t sim_tb = 0;  // the simulation's time base, ns
uint64_t simTicks() {
    return sim_tb / 20;
}

struct DayResult {
    long long max_excursion_us = 0;  // largest |effective delay - its start| until the first reset
    double first_reset_s = 0;        // simulated time of the first reset, 0 for none
    uint32_t resets = 0;             // beyond the one at set-up
    uint32_t underruns = 0;
    bool ordered = true;  // send times never decreased
    unsigned long long pcrs = 0;
};

// A source sends 25 PCR packets a second (each with two payload packets after it) on a clock
// that is the time base's; they arrive with up to 1 ms of jitter and are stamped by a receive
// clock drifting 500 ppm ahead, stepped +1 s after 6 hours and -1 s after 12. With `mended` the
// stamps go through ReceiveClock; without, one offset taken at the start converts them.
DayResult runDay(bool mended, uint64_t duration, const std::string& log_path) {
    Clocks c;
    c.ppm = 500;
    sim_tb = c.tb;
    c.anchor = c.tb;
    ReceiveClock clock(&Clocks::readTb, &Clocks::readRx, &c);
    const int64_t fixed_offset = clock.getOffset();

    TxRing ring;
    ring.setClock(&simTicks);
    ring.initInMemory(256, log_path, 256);
    std::array<unsigned char, 42> header{};
    header[0] = 1;
    ring.fillHeaders(header.data(), 42);
    ring.setPcrPid(0x100);
    const uint32_t resets_at_start = ring.getResets();

    std::array<unsigned char, 188> pcr{}, es{};
    es[0] = pcr[0] = 0x47;
    pcr[1] = 0x01;
    es[1] = 0x01;
    es[2] = 0x01;
    es[3] = 0x10;
    const uint64_t start = c.tb;
    constexpr uint64_t PERIOD = 40 * MS;
    DayResult result;
    long long start_delay = 0;
    bool have_start = false;
    unsigned long long last_send = 0;
    bool stepped_up = false, stepped_down = false;
    for (uint64_t k = 0;; ++k) {
        const uint64_t ideal = start + k * PERIOD;
        if (ideal - start >= duration)
            break;
        if (!stepped_up && ideal - start >= 6 * 3600 * SEC) {
            c.step(static_cast<int64_t>(SEC));
            stepped_up = true;
        }
        if (!stepped_down && ideal - start >= 12 * 3600 * SEC) {
            c.step(-static_cast<int64_t>(SEC));
            stepped_down = true;
        }
        // Jitter from a cheap sequence, 0 to 1 ms; the engine reads the frame 20 us later.
        const uint64_t arrival = ideal + (k * 7919 % 1000) * 1000;
        c.tb = sim_tb = arrival + 20000;
        clock.poll();
        const uint64_t stamp = c.rxAt(arrival);
        const uint64_t t = mended ? clock.toTimeBase(stamp) : stamp + static_cast<uint64_t>(fixed_offset);
        tspcr::writePcr(pcr.data(), (k * PERIOD / 1000) * 27);  // 27 MHz from ns
        const unsigned idx = ring.getWriteIdx();
        ring.eqnueueTs(t, pcr.data());
        ring.eqnueueTs(t, es.data());
        ring.eqnueueTs(t, es.data());
        ++result.pcrs;
        if (result.first_reset_s == 0 && ring.getResets() != resets_at_start)
            result.first_reset_s = static_cast<double>(ideal - start) / SEC;
        // Effective delay: when the PCR packet leaves, against when it would have arrived
        // without jitter (the output's line is straight; each arrival's jitter is taken out).
        const long long effective =
            static_cast<long long>(ring.getSendTime(idx) * 20) - static_cast<long long>(ideal);
        // The filter settles over its first 5 s window; from then on the delay must hold.
        if (ideal - start >= 10 * SEC && result.first_reset_s == 0) {
            if (!have_start) {
                start_delay = effective;
                have_start = true;
            }
            result.max_excursion_us =
                std::max(result.max_excursion_us, std::llabs(effective - start_delay) / 1000);
        }
        // Send what is due until the next packet arrives; the test plays the kernel.
        for (uint64_t now = sim_tb; now < ideal + PERIOD; now += 4 * MS) {
            sim_tb = now;
            const unsigned before = ring.getSendIdx();
            ring.transmitIfReady(now / 20);
            for (unsigned i = before; i != ring.getSendIdx(); i = (i + 1) % ring.getSlots()) {
                const unsigned long long sent = ring.getSendTime(i);
                if (sent < last_send)
                    result.ordered = false;
                last_send = sent;
                ring.slot(i)->tp_status = TP_STATUS_AVAILABLE;
            }
        }
    }
    result.resets = ring.getResets() - resets_at_start;
    result.underruns = ring.getUnderruns();
    return result;
}

struct DayTest : ::testing::Test {
    DayTest() {
        char tmpl[] = "/tmp/receiveclock_test.XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~DayTest() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string dir;
    LogCapture log;
};

TEST_F(DayTest, DelayHoldsForADayOfDriftAndTwoSteps) {
    const DayResult day = runDay(true, 24 * 3600 * SEC, dir + "/sid.log");
    RecordProperty("max_excursion_us", std::to_string(day.max_excursion_us));
    std::printf("mended: %llu PCRs, delay excursion %lld us\n", day.pcrs, day.max_excursion_us);
    EXPECT_LE(day.max_excursion_us, 1000);
    EXPECT_EQ(day.resets, 0u);
    EXPECT_EQ(day.underruns, 0u);
    EXPECT_TRUE(day.ordered);
    EXPECT_EQ(log.count("receive clock stepped by"), 2);
}

// The contrast: one offset for the life of the process lets the delay run away: it passes twice
// its value (a reset) within minutes, and every PCR resets the schedule from then on.
TEST_F(DayTest, OneOffsetTakenAtStartFailsTheSameDay) {
    const DayResult run = runDay(false, 600 * SEC, dir + "/sid.log");
    std::printf("one offset: delay excursion %lld us until the first reset at %.0f s, %u resets in 10 min\n",
                run.max_excursion_us, run.first_reset_s, run.resets);
    EXPECT_GT(run.max_excursion_us, 100000);
    EXPECT_GT(run.resets, 0u);
}

}  // namespace
