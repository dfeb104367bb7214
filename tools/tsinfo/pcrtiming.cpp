/*
 * Groups a PID's PCRs into segments, each point holding arrival time and unwrapped PCR time in
 * seconds since the segment's first PCR. figures() fits a line to arrival minus PCR against PCR
 * for each segment of three PCRs or more. It pools the absolute residuals of all those segments,
 * in ms, into percentiles. The drift comes from the slope of the longest segment. The first call,
 * or one with new_segment true, opens a segment.
 */
#include "pcrtiming.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr uint64_t PCR_MODULUS = (1ULL << 33) * 300;

// Nearest-rank percentile of ascending values: q = 0.5 on four values gives rank 2, the second
// smallest. An empty list gives 0.
double percentile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) {
        return 0;
    }
    size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    rank = std::max<size_t>(rank, 1);
    return sorted[std::min(rank, sorted.size()) - 1];
}

}  // namespace

void PcrTiming::add(int64_t arrival_ns, uint64_t pcr, bool new_segment) {
    if (segments_.empty() || new_segment) {
        segments_.emplace_back();
        first_arrival_ns_ = arrival_ns;
        last_pcr_ = pcr;
        last_pcr_s_ = 0;
    } else {
        // The modular step carries the count across a PCR wrap, so pcr_s keeps rising.
        const uint64_t delta = (pcr + PCR_MODULUS - last_pcr_) % PCR_MODULUS;
        last_pcr_s_ += static_cast<double>(delta) / 27e6;
        last_pcr_ = pcr;
    }
    // Both times count from the segment's first PCR, which keeps the doubles small before the fit.
    segments_.back().push_back({static_cast<double>(arrival_ns - first_arrival_ns_) / 1e9, last_pcr_s_});
}

PcrTiming::Figures PcrTiming::figures() const {
    Figures f;
    std::vector<double> residuals;
    size_t longest = 0;
    for (const std::vector<Point>& points : segments_) {
        if (points.size() < 3) {
            continue;
        }
        // Least squares of d = arrival - pcr against pcr, on centred values for precision.
        const double n = static_cast<double>(points.size());
        double mean_p = 0, mean_d = 0;
        for (const Point& pt : points) {
            mean_p += pt.pcr_s;
            mean_d += pt.arrival_s - pt.pcr_s;
        }
        mean_p /= n;
        mean_d /= n;
        double spp = 0, spd = 0;
        for (const Point& pt : points) {
            const double dp = pt.pcr_s - mean_p;
            spp += dp * dp;
            spd += dp * (pt.arrival_s - pt.pcr_s - mean_d);
        }
        // When the sender's clock is fast, PCR outruns arrival, so d falls and the slope is
        // negative. For example, PCR advancing 1.00001 s per second of arrival gives a slope of
        // about −1e-5, which is a drift of +10 ppm.
        const double slope = spp > 0 ? spd / spp : 0;
        for (const Point& pt : points) {
            const double fitted = mean_d + slope * (pt.pcr_s - mean_p);
            // Residuals are stored in ms, as absolute values.
            residuals.push_back(std::fabs(pt.arrival_s - pt.pcr_s - fitted) * 1e3);
        }
        // Only a strictly longer segment replaces the drift, so of equal lengths the earliest one
        // counts.
        if (points.size() > longest) {
            longest = points.size();
            f.drift_ppm = -slope * 1e6;
        }
    }
    if (residuals.empty()) {
        return f;
    }
    std::sort(residuals.begin(), residuals.end());
    f.count = residuals.size();
    f.p50_ms = percentile(residuals, 0.50);
    f.p99_ms = percentile(residuals, 0.99);
    f.p999_ms = percentile(residuals, 0.999);
    f.max_ms = residuals.back();
    return f;
}
