/*
 * Keeps each PCR of one PID as a point of unwrapped 27 MHz ticks against bytes, both counted from
 * the first PCR of its run. When a run closes, a least-squares line is fitted through its points.
 * Each point's distance from that line, in ns, goes into errors_, and those beyond LIMIT_NS also
 * go into inaccurate_ with their capture time. add() closes the previous run itself when restart()
 * was called or MAX_RUN is reached. finish() closes the last run, so the results are complete only
 * after it.
 */
#include "pcraccuracy.h"

#include <algorithm>
#include <cmath>

namespace {

// The PCR wraps at 2^33 × 300 ticks, since it is base × 300 plus extension.
constexpr uint64_t PCR_MODULUS = (1ULL << 33) * 300;
// One 27 MHz tick is 1000/27, about 37.04 ns.
constexpr double NS_PER_TICK = 1000.0 / 27.0;

}  // namespace

void PcrAccuracy::add(uint64_t position, uint64_t pcr, int64_t time_ns) {
    if (restart_ || run_.empty() || run_.size() >= MAX_RUN) {
        closeRun();
        restart_ = false;
        first_position_ = position;
        last_pcr_ = pcr;
        last_ticks_ = 0;
    } else {
        // The modular step unwraps a wrap: with last_pcr_ at PCR_MODULUS − 100 and pcr at 50, the
        // step is 150 ticks.
        last_ticks_ += static_cast<double>((pcr + PCR_MODULUS - last_pcr_) % PCR_MODULUS);
        last_pcr_ = pcr;
    }
    // Positions and ticks are relative to the run's first PCR, so the doubles stay small and
    // precise.
    run_.push_back({static_cast<double>(position - first_position_), last_ticks_, time_ns});
}

void PcrAccuracy::finish() {
    closeRun();
}

void PcrAccuracy::closeRun() {
    if (run_.size() >= 2) {
        // Both axes start at 0 in a run, so the last point holds the byte and tick span of the
        // whole run.
        rate_bytes_ += run_.back().position;
        rate_ticks_ += run_.back().ticks;
    }
    // Two points always sit on their line: a run needs three to say anything.
    if (run_.size() >= 3) {
        const double n = static_cast<double>(run_.size());
        double mean_x = 0, mean_y = 0;
        for (const Point& p : run_) {
            mean_x += p.position;
            mean_y += p.ticks;
        }
        mean_x /= n;
        mean_y /= n;
        double sxx = 0, sxy = 0;
        for (const Point& p : run_) {
            sxx += (p.position - mean_x) * (p.position - mean_x);
            sxy += (p.position - mean_x) * (p.ticks - mean_y);
        }
        // When every point has the same position, the line stays flat at the mean tick count.
        const double slope = sxx > 0 ? sxy / sxx : 0;
        for (const Point& p : run_) {
            const double expected = mean_y + slope * (p.position - mean_x);
            // For example, a point 27 ticks above the line is 1000 ns off, which is beyond the 500
            // ns limit.
            const double error = (p.ticks - expected) * NS_PER_TICK;
            errors_.push_back(static_cast<float>(error));
            if (std::fabs(error) > LIMIT_NS) {
                inaccurate_.push_back({p.time_ns, error});
            }
        }
    }
    run_.clear();
}

PcrAccuracy::Figures PcrAccuracy::figures() const {
    std::vector<double> errors;
    errors.reserve(errors_.size());
    for (float e : errors_) {
        errors.push_back(std::fabs(static_cast<double>(e)));
    }
    Figures f = summarise(std::move(errors));
    if (rate_ticks_ > 0) {
        // For example, 1,880,000 bytes over 27e6 ticks (1 s) give 15.04 Mbit/s.
        f.rate_bps = rate_bytes_ * 8 * 27e6 / rate_ticks_;
    }
    return f;
}

PcrAccuracy::Figures PcrAccuracy::summarise(std::vector<double> errors) {
    Figures f;
    if (errors.empty()) {
        return f;
    }
    std::sort(errors.begin(), errors.end());
    for (double e : errors) {
        f.beyond_limit += e > LIMIT_NS ? 1 : 0;
    }
    f.count = errors.size();
    f.max_ns = errors.back();
    // Nearest rank: 1000 errors give rank 999, index 998, and 10 errors give ceil(9.99) = 10, the
    // maximum.
    const size_t rank = static_cast<size_t>(std::ceil(0.999 * static_cast<double>(errors.size())));
    f.p999_ns = errors[std::clamp<size_t>(rank, 1, errors.size()) - 1];
    return f;
}
