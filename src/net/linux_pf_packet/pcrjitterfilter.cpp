/*
 * Implements the filter: calculateSkew unrolls 33-bit PCR wraps into pcr_offset, measures each
 * packet's lateness against a base pair, and keeps it in a circular window. While filling, the
 * skew is blended toward the window minimum. After filling, the skew follows the minimum over the
 * whole window. reset also clears the wrap history, while restart and resync only move the base
 * pair.
 */
#include "pcrjitterfilter.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "utils.h"

DEFINE_int32(pcr_verbose_sid, -1, "Verbose PCR debug for this SID");

namespace {

// The PCR wraps after 2^33 periods of its 90 kHz base, 300 ticks of 27 MHz each; in 50 MHz
// ticks that is 4772185884444.4, so the offset after k wraps is worked out from k in 27 MHz
// ticks and converted once, and never drifts by the fraction.
constexpr unsigned long long PCR_WRAP_27MHZ = (1ull << 33) * 300;

// Multiplies before dividing, so the 50/27 ratio is applied once to the whole span: one wrap gives
// 2^33*300*50/27 = 4772185884444 ticks.
constexpr unsigned long long wrapOffset(unsigned long long wraps) {
    return wraps * PCR_WRAP_27MHZ * 50 / 27;
}

// Every constant below assumes 50 MHz ticks.
constexpr unsigned long long PCR_WRAP = wrapOffset(1);  // about 95444 s of 33-bit PCR
constexpr unsigned int FILL_TIME = 250000000;           // 5 s of PCR time
constexpr long long TIME_JUMP = 5000000;                // 100 ms

}  // namespace

PcrJitterFilter::PcrJitterFilter() : wrap(PCR_WRAP), max_window(WINDOW), fill_time(FILL_TIME) {}

void PcrJitterFilter::init(unsigned int sid_, unsigned int delay_) {
    sid = sid_;
    delay = delay_;
}

// Unlike restart, also forgets the previous PCR, the last arrival and the wrap count, so unrolling
// starts again from a zero offset.
void PcrJitterFilter::reset(unsigned int delay_) {
    base_arrival = last_arrival = base_pcr = prev_pcr = prev_out = UNSET;
    skew = 0;
    pcr_offset = 0;
    wraps = 0;
    filling = true;
    fill_idx = 0;
    min = 0;
    size = 0;
    delay = delay_;
}

// Makes (arrival, pcr) the new base and empties the window; pcr is already offset-adjusted, and
// wraps and pcr_offset are kept, so unrolling continues across it.
void PcrJitterFilter::restart(unsigned long long arrival, unsigned long long pcr) {
    base_arrival = arrival;
    base_pcr = pcr;
    prev_out = UNSET;
    filling = true;
    fill_idx = 0;
    min = 0;
    size = 0;
    skew = 0;
}

bool PcrJitterFilter::verbose() const {
    // Level 2 logs every SID; level 1 logs only the SID named by --pcr_verbose_sid.
    return VLOG_IS_ON(2) || (VLOG_IS_ON(1) && static_cast<int>(sid) == FLAGS_pcr_verbose_sid);
}

void PcrJitterFilter::resync(unsigned long long arrival, unsigned long long pcr, bool full) {
    base_arrival = arrival;
    base_pcr = pcr;
    prev_out = UNSET;
    if (full) {
        fill_idx = 0;
        min = 0;
        size = 0;
        skew = 0;
        filling = true;
    }
}

long long PcrJitterFilter::calculateSkew(unsigned long long pcr, unsigned long long arrival) {
    const bool talk = verbose();
    unsigned long long P = pcr + pcr_offset;

    // UNSET bases follow a reset: the current arrival and unrolled PCR become the base pair.
    if (base_arrival == UNSET) {
        base_arrival = arrival;
        prev_out = UNSET;
        LOG(INFO) << utils::string_format("SID %u: new base time %lld", sid, static_cast<long long>(arrival));
    }
    if (base_pcr == UNSET) {
        base_pcr = P;
        prev_pcr = UNSET;
        LOG(INFO) << utils::string_format("SID %u: new base PCR %lld", sid, static_cast<long long>(P));
    }
    // A drop of more than half a wrap is a 33-bit wrap, as when a prev_pcr near 4772185884444 is
    // followed by 1000; a smaller drop is a backward jump and restarts at this packet.
    if (prev_pcr != UNSET && prev_pcr > P) {
        if (prev_pcr - P > wrap / 2) {
            LOG(INFO) << utils::string_format("SID %u: PCR wrap prev_pcr %lld to pcr %llu", sid,
                                              static_cast<long long>(prev_pcr), P);
            ++wraps;
            pcr_offset = wrapOffset(wraps);
            P = pcr + pcr_offset;
        } else {
            LOG(INFO) << utils::string_format("SID %u: backward PCR prev_pcr %lld to pcr %llu", sid,
                                              static_cast<long long>(prev_pcr), P);
            restart(arrival, P);
        }
    }
    prev_pcr = P;
    unsigned long long dP = P - base_pcr;

    // Packets sharing one arrival stamp add no sample; they still get an output time from the
    // current skew.
    if (arrival != last_arrival) {
        unsigned long long dA = arrival - base_arrival;
        long long delta = static_cast<long long>(dA - dP);
        if (talk) {
            LOG(INFO) << utils::string_format(
                "SID %u:\n            \trecv_diff %llu\n            \tsend_diff %llu\n            \t    "
                "delta "
                "%lld\n            \t     skew %lld",
                sid, dA, dP, delta, skew);
        }
        // Lateness more than 100 ms (5000000 ticks) from the skew is a clock jump; after restart
        // this packet is the base, so its delta and dP are zero.
        if (std::llabs(delta - skew) > TIME_JUMP) {
            LOG(INFO) << utils::string_format(
                "SID %u: time jump, resync\n                                        \tdelta %lld\n        "
                "                                \t skew %lld",
                sid, delta, skew);
            restart(arrival, P);
            delta = 0;
            dP = 0;
        }

        const unsigned int i = fill_idx;
        if (filling) {
            if (talk)
                LOG(INFO) << utils::string_format("SID %u: initial filling [%d] = %lld", sid,
                                                  static_cast<int>(i), delta);
            window[i] = delta;
            if (i == 0 || delta < min)
                min = delta;
            // Filling ends after 5 s of PCR time or once all 511 slots are used, and the skew then
            // jumps to the minimum.
            if (dP >= fill_time || i + 1 >= max_window) {
                size = i + 1;
                LOG(INFO) << utils::string_format(
                    "SID %u: filling complete, window size %d, initial skew %lld", sid,
                    static_cast<int>(size), min);
                filling = false;
                skew = min;
            } else {
                // Weight in percent is the larger of the fill fraction by count and by time;
                // squaring keeps early blends small. At i = 99 and dP = 125000000, w = max(19, 50)
                // = 50, so skew moves 25% of the way to min.
                long long w = std::max<long long>((i + 1) * 100ll / max_window,
                                                  static_cast<long long>(dP * 100 / fill_time));
                long long w2 = w * w;
                skew = (min * w2 + skew * (10000 - w2)) / 10000;
                // size stays one ahead of the filled slots, so fill_idx moves on to the next slot
                // instead of wrapping.
                size = i + 2;
            }
        } else {
            const long long evicted = window[i];
            window[i] = delta;
            // A new minimum or a tie is taken at once; only the eviction of the current minimum
            // can require a rescan.
            if (delta <= min) {
                min = delta;
            } else if (evicted == min) {
                // Another sample equal to the evicted minimum keeps it; otherwise rescan.
                long long smallest = std::numeric_limits<long long>::max();
                bool kept = false;
                for (unsigned int k = 0; k < size; ++k) {
                    if (window[k] == evicted) {
                        kept = true;
                        break;
                    }
                    if (window[k] < smallest)
                        smallest = window[k];
                }
                if (!kept)
                    min = smallest;
            }
            // Moves the skew 1/125 of the way to the minimum per sample: skew 1000 and min 0 give
            // 992.
            skew = (124 * skew + min) / 125;
            if (talk)
                LOG(INFO) << utils::string_format("SID %u: skew %lld", sid, skew);
        }
        fill_idx = i + 1 < size ? i + 1 : 0;
    }

    const unsigned long long line = base_arrival + dP;
    unsigned long long out;
    // Clamps at zero instead of letting a negative skew wrap the unsigned output time.
    if (skew < 0 && 0ull - static_cast<unsigned long long>(skew) > line)
        out = 0;
    else
        out = line + static_cast<unsigned long long>(skew);

    // Output times never go backward: a smaller result is held at the previous one.
    if (prev_out != UNSET && prev_out > out) {
        LOG(INFO) << utils::string_format("SID %u: backward out_time %llu prev_out_time %lld", sid, out,
                                          static_cast<long long>(prev_out));
        out = prev_out;
    }
    last_arrival = arrival;
    prev_out = out;
    if (talk)
        LOG(INFO) << utils::string_format("skew %lld, out %llu", skew, out);
    return static_cast<long long>(out);
}

std::string PcrJitterFilter::getStatsString() const {
    return utils::string_format("skew = %lld", skew);
}
