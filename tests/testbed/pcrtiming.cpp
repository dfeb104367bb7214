/*
 * Measures how one service's PCR packets were timed through the engine by tying input and output
 * captures to the engine's log. Input PCR packets inside each PcrPid window become timed entries,
 * and output PCR packets are keyed by their bytes to give each input packet its departure time.
 * The log is read line by line: delay lines set the current delay, base, backward-PCR and
 * time-jump lines each pin a segment start to one timed packet, and reset lines mark the packet
 * before the next start as exempt. Each segment yields one sample per forwarded PCR packet of its
 * PID, which figures and describe summarize.
 */
#include "pcrtiming.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>
#include <sstream>

namespace testbed {

namespace {

// Conversions multiply ticks by this: 50000 ticks make 1 ms, as used below.
constexpr int64_t NS_PER_TICK = 20;
constexpr int64_t FILL_NS = 5000000000;           // PCR time the jitter filter takes to fill
constexpr int64_t PLACE_TOLERANCE_TICKS = 50000;  // 1 ms: capture and engine stamps differ by µs
constexpr uint64_t LOG_SLOP_NS = 1000000;         // a log line's time has µs resolution

// The number after `key` in `line`, if it is there.
bool numberAfter(const std::string& line, const std::string& key, long long* value) {
    const size_t at = line.find(key);
    if (at == std::string::npos) {
        return false;
    }
    const char* start = line.c_str() + at + key.size();
    char* end = nullptr;
    *value = strtoll(start, &end, 10);
    return end != start;
}

// Time of a glog line ("I20261211 14:54:50.283097 ...", local time) in ns since the epoch; the
// largest value when it has none.
uint64_t logTimeNs(const std::string& line) {
    // Parsing starts after the one-letter severity. tm_isdst = -1 lets mktime decide daylight
    // saving in the local zone, and the microseconds are added after conversion.
    struct tm t {};
    unsigned micros = 0;
    if (line.size() < 2 || sscanf(line.c_str() + 1, "%4d%2d%2d %2d:%2d:%2d.%6u", &t.tm_year, &t.tm_mon,
                                  &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec, &micros) != 7) {
        return std::numeric_limits<uint64_t>::max();
    }
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    t.tm_isdst = -1;
    return static_cast<uint64_t>(mktime(&t)) * 1000000000u + micros * 1000ull;
}

// A PCR packet of the input that the ring may have timed.
struct Timed {
    uint64_t in_ns;
    uint64_t pcr_ticks;
    int pid;
    const Bytes* bytes;
};

}  // namespace

PcrTiming::PcrTiming(const std::vector<CapturedTs>& in, const std::vector<CapturedTs>& out,
                     const std::string& log, unsigned sid, const std::vector<PcrPid>& pcr_pids) {
    std::vector<Timed> timed;
    // Kept in capture order; a packet inside two overlapping windows of the same PID is added
    // twice.
    for (const CapturedTs& p : in) {
        if (!p.hasPcr()) {
            continue;
        }
        for (const PcrPid& w : pcr_pids) {
            if (p.pid() == w.pid && p.ns >= w.from_ns && p.ns < w.to_ns) {
                timed.push_back({p.ns, p.pcrTicks(), p.pid(), &p.bytes});
            }
        }
    }
    // emplace keeps the first departure if identical bytes leave twice.
    std::map<Bytes, uint64_t> sent;  // PCR packets are unique by their PCR
    for (const CapturedTs& p : out) {
        if (p.hasPcr()) {
            sent.emplace(p.bytes, p.ns);
        }
    }

    // Segments: where each restart of the filter took its base.
    struct Start {
        size_t index;
        std::string cause;
        int64_t delay_ticks;
    };
    std::vector<Start> starts;
    std::vector<size_t> exempt;
    const std::string prefix = "SID " + std::to_string(sid) + ": ";
    long long delay_ticks = 0;
    bool lead_reset = false;
    std::istringstream lines(log);
    std::string line;
    // The engine logs a restart while it handles the packet, after the packet arrived: of the
    // packets that fit, the last one to arrive before the line was written.
    auto place = [&](uint64_t logged_ns, const std::string& cause, int64_t delay, auto fits) {
        const size_t from = starts.empty() ? 0 : starts.back().index + 1;
        size_t found = timed.size();
        for (size_t i = from; i < timed.size() && timed[i].in_ns <= logged_ns + LOG_SLOP_NS; ++i) {
            if (fits(timed[i])) {
                found = i;
            }
        }
        if (found == timed.size()) {
            faults_.push_back("no input PCR packet for \"" + cause + "\"");
            return;
        }
        if (lead_reset && found > 0) {
            exempt.push_back(found - 1);
        }
        lead_reset = false;
        starts.push_back({found, cause, delay});
    };
    while (std::getline(lines, line)) {
        long long value;
        const uint64_t logged_ns = logTimeNs(line);
        const size_t at = line.find(prefix);
        // Either line sets the delay given to every start placed after it.
        if (numberAfter(line, "OUT SID " + std::to_string(sid) + " delay ", &value) ||
            numberAfter(line, "TXQ empty, new delay ", &value)) {
            delay_ticks = value;
        } else if (numberAfter(line, prefix + "new base PCR ", &value) ||
                   (numberAfter(line, prefix + "backward PCR prev_pcr ", &value) &&
                    numberAfter(line, " to pcr ", &value))) {
            // For a backward jump the second numberAfter overwrites `value`, so the PCR jumped to
            // is the one placed, matched by exact tick value.
            const uint64_t pcr = static_cast<uint64_t>(value);
            place(logged_ns, line.substr(at), delay_ticks,
                  [pcr](const Timed& t) { return t.pcr_ticks == pcr; });
        } else if (at != std::string::npos && line.find("time jump, resync", at) != std::string::npos) {
            // The lateness that tripped it follows on the next line, relative to the base.
            std::string next;
            long long delta = 0;
            // A missing or unmatched next line, or no earlier base, records a fault; the next line
            // has been read either way.
            if (!std::getline(lines, next) || !numberAfter(next, "delta ", &delta) || starts.empty()) {
                faults_.push_back("time jump without its lateness or base");
                continue;
            }
            const Timed base = timed[starts.back().index];
            place(logged_ns, prefix + "time jump, delta " + std::to_string(delta), starts.back().delay_ticks,
                  [&base, delta](const Timed& t) {
                      // Lateness against the base in ticks: time since the base's arrival minus
                      // PCR advance since the base's PCR. Arriving 2 s later (100,000,000 ticks)
                      // with the PCR 1.9 s ahead (95,000,000 ticks) gives 5,000,000; it must match
                      // the logged delta within 50000 ticks, on the base's PID.
                      const int64_t d =
                          (static_cast<int64_t>(t.in_ns) - static_cast<int64_t>(base.in_ns)) / NS_PER_TICK -
                          (static_cast<int64_t>(t.pcr_ticks) - static_cast<int64_t>(base.pcr_ticks));
                      return t.pid == base.pid && std::llabs(d - delta) <= PLACE_TOLERANCE_TICKS;
                  });
        } else if (line.find(prefix + "delay ") != std::string::npos &&
                   line.find(", reset") != std::string::npos) {
            // Consumed by the next start that is placed successfully.
            lead_reset = true;
        }
    }

    // A segment spans from its start up to the next start, or the end. line_ns is the running
    // minimum of arrival minus PCR, so each sample uses the earliest line seen so far, and packets
    // missing from the output still lower it. A sample counts as filled once its PCR is 5 s past
    // the segment's base.
    for (size_t s = 0; s < starts.size(); ++s) {
        const size_t begin = starts[s].index;
        const size_t end = s + 1 < starts.size() ? starts[s + 1].index : timed.size();
        Segment seg;
        seg.cause = starts[s].cause;
        seg.pid = timed[begin].pid;
        seg.start_ns = timed[begin].in_ns;
        seg.delay_ns = starts[s].delay_ticks * NS_PER_TICK;
        seg.line_ns = std::numeric_limits<int64_t>::max();
        const int64_t base_pcr_ns = static_cast<int64_t>(timed[begin].pcr_ticks) * NS_PER_TICK;
        for (size_t i = begin; i < end; ++i) {
            const Timed& t = timed[i];
            if (t.pid != seg.pid) {
                continue;
            }
            const int64_t pcr_ns = static_cast<int64_t>(t.pcr_ticks) * NS_PER_TICK;
            seg.line_ns = std::min(seg.line_ns, static_cast<int64_t>(t.in_ns) - pcr_ns);
            auto left = sent.find(*t.bytes);
            if (left == sent.end()) {
                continue;
            }
            samples_.push_back({segments_.size(), t.in_ns, left->second, pcr_ns, seg.line_ns,
                                pcr_ns - base_pcr_ns >= FILL_NS,
                                std::find(exempt.begin(), exempt.end(), i) != exempt.end()});
        }
        segments_.push_back(seg);
    }
}

// lead_min covers every non-exempt sample, filled or not; the percentiles, in ms, use only filled,
// non-exempt samples.
PcrTiming::Figures PcrTiming::figures() const {
    std::vector<double> lead, late, delay;
    Figures f;
    f.lead_min = samples_.empty() ? 0 : std::numeric_limits<double>::max();
    for (const Sample& s : samples_) {
        const Segment& seg = segments_[s.segment];
        if (!s.exempt) {
            f.lead_min = std::min(f.lead_min, static_cast<double>(s.leadNs(seg)) / 1e6);
        }
        if (!s.filled || s.exempt) {
            continue;
        }
        lead.push_back(static_cast<double>(s.leadNs(seg)) / 1e6);
        late.push_back(static_cast<double>(s.lateNs(seg)) / 1e6);
        delay.push_back(static_cast<double>(s.out_ns - s.in_ns) / 1e6);
    }
    f.samples = lead.size();
    f.lead_p50 = percentile(lead, 50);
    f.lead_p99 = percentile(lead, 99);
    f.lead_max = percentile(lead, 100);
    f.late_p50 = percentile(late, 50);
    f.late_p99 = percentile(late, 99);
    f.late_max = percentile(late, 100);
    f.delay_p50 = percentile(delay, 50);
    f.delay_p99 = percentile(delay, 99);
    f.delay_max = percentile(delay, 100);
    return f;
}

// early counts every sample that left more than 1 ms early, but only the first five are printed;
// exempt ones are marked as sent at once.
std::string PcrTiming::describe() const {
    std::string text;
    char buf[400];
    for (const Segment& s : segments_) {
        snprintf(buf, sizeof buf, "  %.3f s  PID 0x%x  delay %.3f ms  %s\n",
                 static_cast<double>(s.start_ns) / 1e9, s.pid, static_cast<double>(s.delay_ns) / 1e6,
                 s.cause.c_str());
        text += buf;
    }
    size_t early = 0;
    for (const Sample& s : samples_) {
        const Segment& seg = segments_[s.segment];
        if (s.leadNs(seg) < -1000000 && early++ < 5) {
            snprintf(buf, sizeof buf,
                     "  early: arrived %.6f s, %.3f ms after its line, left %.3f ms before line + delay%s\n",
                     static_cast<double>(s.in_ns) / 1e9, static_cast<double>(s.lateNs(seg)) / 1e6,
                     static_cast<double>(-s.leadNs(seg)) / 1e6, s.exempt ? " (sent at once by design)" : "");
            text += buf;
        }
    }
    const Figures f = figures();
    snprintf(buf, sizeof buf,
             "  %zu PCR packets after filling (ms, p50 / p99 / max):\n"
             "    source, arrival after its line:         %8.3f %8.3f %8.3f\n"
             "    output, departure after line + delay:   %8.3f %8.3f %8.3f   (earliest of all %.3f)\n"
             "    input to output delay:                  %8.3f %8.3f %8.3f\n",
             f.samples, f.late_p50, f.late_p99, f.late_max, f.lead_p50, f.lead_p99, f.lead_max, f.lead_min,
             f.delay_p50, f.delay_p99, f.delay_max);
    text += buf;
    return text;
}

}  // namespace testbed
