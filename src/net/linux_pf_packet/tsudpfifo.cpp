/*
 * Keeps a FIFO of equal slots in one aligned buffer, each slot starting with a copy of the
 * output's UDP header, and gives every TS slot a send time in ticks. On each PCR packet,
 * doSomethingWithPcr turns the PCR and arrival time into a send time (jitter skew plus tsc_offset
 * plus the buffer delay) for the slot at ts_wr_idx. It then spreads the times evenly over the
 * slots since the previous PCR slot. init must run before fillUpdHeaders, which needs the buffer;
 * reset draws a new delay and restarts the jitter estimate.
 */
#include "tsudpfifo.h"

#include <glog/logging.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "realtime.h"
#include "tspcr.h"
#include "utils.h"

namespace {

constexpr unsigned long long BUFFER_DELAY = 3750000;  // 75 ms in ticks

// Uniform in [0, 25000] ticks (0 to 500 us), rejecting the draws that would bias the division.
unsigned long long random_spread() {
    // Each thread gets its own device, so calls from different threads share no state.
    static thread_local std::random_device device("default");
    unsigned int value;
    // A draw above the limit is drawn again, so each quotient from 0 to 25000 comes from the same
    // count of accepted values.
    do {
        value = device();
    } while (value > 4294946790u);
    return value / 171791u;
}

}  // namespace

TsUdpFifo::~TsUdpFifo() {
    free(buffer);
}

int TsUdpFifo::init(unsigned int sid_, long long tsc_offset_) {
    stats_count = 0;
    tsc_offset = tsc_offset_;
    sid = sid_;
    // A second init gives back the previous buffer before allocating a new one.
    free(buffer);
    buffer = nullptr;
    void* block = nullptr;
    if (posix_memalign(&block, ALIGNMENT, BUFFER_SIZE) != 0 || block == nullptr) {
        LOG(ERROR) << "cannot alocate " << BUFFER_SIZE << " bytes";
        return -1;
    }
    buffer = static_cast<unsigned char*>(block);
    memset(buffer, 0, BUFFER_SIZE);
    LOG(INFO) << "OUT SID " << sid << " TX FIFO: " << BUFFER_SIZE << " bytes, " << SLOTS << " slots x "
              << SLOT_SIZE << "b, " << ALIGNMENT << "b aligned";
    // The jitter estimator is set up with the delay held before reset, and reset then restarts it
    // with the newly drawn delay.
    jitter.init(sid, static_cast<unsigned int>(delay));
    reset();
    return 0;
}

void TsUdpFifo::reset() {
    memset(send_time, 0, sizeof(send_time));
    udp_rd_idx = udp_wr_idx = ts_wr_idx = fill = 0;
    prev_pcr_idx = NO_PCR;
    delay = BUFFER_DELAY + random_spread();
    LOG(INFO) << utils::string_format("OUT SID %u delay %llu", sid, delay);
    jitter.reset(static_cast<unsigned int>(delay));
}

void TsUdpFifo::fillUpdHeaders(unsigned char* header, unsigned int length) {
    if (buffer == nullptr) {
        LOG(ERROR) << "OUT SID " << sid << " TX FIFO: no buffer, init first";
        return;
    }
    // Clears every send time and index, so no slot keeps a time from before the new header.
    reset();
    // A header longer than a slot would run into the next one.
    if (length > SLOT_SIZE)
        length = SLOT_SIZE;
    // The header goes at the start of every slot, so a slot only needs its TS bytes written when
    // it is filled.
    for (unsigned int k = 0; k < SLOTS; ++k)
        memcpy(buffer + k * SLOT_SIZE, header, length);
    reset();
}

void TsUdpFifo::doSomethingWithPcr(unsigned long long arrival_ns, const unsigned char* packet) {
    if (tspcr::discontinuity(packet)) {
        LOG(INFO) << utils::string_format("SID %u: PCR discontinuity flag set, resync", sid);
        jitter.reset(static_cast<unsigned int>(delay));
    }
    const unsigned long long pcr_ticks = tspcr::pcrTicks(packet);
    // Nanoseconds to 50 MHz ticks, 20 ns each, the unit of the PCR ticks.
    unsigned long long arrival_ticks = arrival_ns / 20;

    long long out =
        jitter.calculateSkew(pcr_ticks, arrival_ticks) + tsc_offset + static_cast<long long>(delay);
    // Read before the slot is stamped: after a full turn the previous PCR slot is this one.
    const long long prev_out = prev_pcr_idx == NO_PCR ? 0 : send_time[prev_pcr_idx];
    send_time[ts_wr_idx] = out;

    if (VLOG_IS_ON(1)) {
        if (++stats_count == 30) {
            VLOG(1) << getStatsString();
            stats_count = 0;
        }
    }

    if (prev_pcr_idx == NO_PCR) {
        VLOG(2) << utils::string_format("First PCR ts_wr_idx=%u, out=%lld, now=%llu", ts_wr_idx, out,
                                        static_cast<unsigned long long>(realtime::get_tsc()));
    } else {
        const long long diff = out - prev_out;
        // Slots from the previous PCR slot to this one, wrapping: with prev_pcr_idx at SLOTS-2 and
        // ts_wr_idx at 1, the unsigned difference wraps to 3-SLOTS and adding SLOTS gives 3; equal
        // indices mean one full turn, SLOTS.
        unsigned int n = ts_wr_idx - prev_pcr_idx;
        if (ts_wr_idx <= prev_pcr_idx)
            n += SLOTS;
        const long long inc = diff / static_cast<long long>(n);
        if (VLOG_IS_ON(2)) {
            VLOG(2) << "PCR "
                    << utils::string_format("ts_packets=%d, out_time_inc=%lld", static_cast<int>(n), inc);
            VLOG(2) << "PCR "
                    << utils::string_format("prev_pcr_idx=%u, prev_out=%llu, out=%lld, now=%llu",
                                            prev_pcr_idx, static_cast<unsigned long long>(prev_out), out,
                                            static_cast<unsigned long long>(realtime::get_tsc()));
        }
        // Linear interpolation: with prev_pcr_idx 10, ts_wr_idx 14 and diff 400, n is 4 and inc
        // 100, so slots 11, 12 and 13 get prev_out plus 100, 200 and 300.
        for (unsigned int k = 1;; ++k) {
            unsigned int idx = (prev_pcr_idx + k) % SLOTS;
            if (idx == ts_wr_idx)
                break;
            send_time[idx] = prev_out + static_cast<long long>(k) * inc;
        }
    }
    prev_pcr_idx = ts_wr_idx;
}

std::string TsUdpFifo::getStatsString() const {
    return utils::string_format("OUT SID %u buffer usage %zu%% ", sid,
                                static_cast<size_t>(fill) * 100 / SLOTS) +
           jitter.getStatsString();
}

void TsUdpFifo::dumpState() const {
    // Both flags are judged from the UDP read and write indices only.
    const int empty = udp_rd_idx == udp_wr_idx;
    const int full = udp_rd_idx == (udp_wr_idx + 1) % SLOTS;
    LOG(INFO) << "\nisEmptyTs()=" << empty << ", isEmptyUdp()=" << empty << ", isFullTs()=" << full << "\n"
              << utils::string_format("udp_wr_idx=%u, ts_wr_idx=%u, udp_rd_idx=%u", udp_wr_idx, ts_wr_idx,
                                      udp_rd_idx)
              << "\n";
}
