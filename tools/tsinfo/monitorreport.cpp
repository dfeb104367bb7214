#include "monitorreport.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "tsanalyzer.h"
#include "tspacket.h"
#include "utils.h"

using utils::string_format;

namespace {

constexpr size_t TEXT_EVENTS = 20;

double bitrate(uint64_t packets, int64_t duration_ns) {
    return duration_ns > 0
               ? static_cast<double>(packets) * TS_PACKET_SIZE * 8 * 1e9 / static_cast<double>(duration_ns)
               : 0.0;
}

double ms(int64_t ns) {
    return static_cast<double>(ns) / 1e6;
}

std::string clockText(const MonitorSource& s) {
    if (s.clock == "stream") {
        return "the stream's own: " + s.clock_detail + ", packets between PCRs placed by position";
    }
    if (s.clock == "arrival") {
        return "arrival times (" + s.clock_detail + ")";
    }
    return "none (" + s.clock_detail + "): checks that need time are left out";
}

std::string intervalText(const IntervalStats& i) {
    if (i.count == 0) {
        return "-";
    }
    return string_format("%llu intervals, %.1f / %.1f / %.1f ms", static_cast<unsigned long long>(i.count),
                         ms(i.min_ns), i.meanNs() / 1e6, ms(i.max_ns));
}

nlohmann::json intervalJson(const IntervalStats& i) {
    if (i.count == 0) {
        return nullptr;
    }
    return {{"count", i.count},
            {"min_ms", ms(i.min_ns)},
            {"mean_ms", i.meanNs() / 1e6},
            {"max_ms", ms(i.max_ns)}};
}

std::string errorList(const TsAnalyzer::Counts& errors) {
    std::string out;
    for (int i = 0; i < INDICATOR_COUNT; ++i) {
        if (errors[i] != 0) {
            out +=
                string_format("%s%s %llu", out.empty() ? "" : ", ", indicatorName(static_cast<Indicator>(i)),
                              static_cast<unsigned long long>(errors[i]));
        }
    }
    return out.empty() ? "-" : out;
}

std::string accuracyText(const PcrAccuracy::Figures& f) {
    std::string out = string_format("max %.0f ns, p99.9 %.0f ns over %zu PCRs, %llu beyond 500 ns", f.max_ns,
                                    f.p999_ns, f.count, static_cast<unsigned long long>(f.beyond_limit));
    if (f.rate_bps > 0) {
        out += string_format("; rate from PCRs %.6f Mbit/s", f.rate_bps / 1e6);
    }
    return out;
}

nlohmann::json accuracyJson(const PcrAccuracy::Figures& f) {
    if (f.count == 0 && f.rate_bps <= 0) {
        return nullptr;
    }
    nlohmann::json j = {{"count", f.count}, {"beyond_500_ns", f.beyond_limit}};
    j["max_ns"] = f.count > 0 ? nlohmann::json(f.max_ns) : nlohmann::json(nullptr);
    j["p999_ns"] = f.count > 0 ? nlohmann::json(f.p999_ns) : nlohmann::json(nullptr);
    j["pcr_rate_bps"] = f.rate_bps > 0 ? nlohmann::json(f.rate_bps) : nlohmann::json(nullptr);
    return j;
}

}  // namespace

std::string MonitorReport::text() const {
    const int64_t duration = a_.durationNs();
    std::string out = "Monitor: " + source_.kind + " " + source_.name + "\n";
    out += "Clock: " + clockText(source_) + "\n";
    out += string_format("Read: %llu packets", static_cast<unsigned long long>(a_.packets()));
    if (duration >= 0) {
        out += string_format(" in %.3f s, %.3f Mbit/s", static_cast<double>(duration) / 1e9,
                             bitrate(a_.packets(), duration) / 1e6);
    }
    if (!source_.destination.empty()) {
        out += string_format(", %llu datagrams to %s", static_cast<unsigned long long>(a_.datagrams()),
                             source_.destination.c_str());
        if (a_.rtpDatagrams() != 0) {
            out += string_format(" (%llu with RTP)", static_cast<unsigned long long>(a_.rtpDatagrams()));
        }
        if (a_.oddDatagrams() != 0) {
            out +=
                string_format(", %llu not whole packets", static_cast<unsigned long long>(a_.oddDatagrams()));
        }
    }
    if (source_.skipped_bytes != 0) {
        out += string_format(", %llu bytes skipped", static_cast<unsigned long long>(source_.skipped_bytes));
    }
    if (a_.transportStreamId() >= 0) {
        out += string_format(", transport_stream_id %d", a_.transportStreamId());
    }
    out += "\n\nTR 101 290 indicators\n";
    for (int i = 0; i < INDICATOR_COUNT; ++i) {
        const Indicator ind = static_cast<Indicator>(i);
        out += string_format("  %-4s %-34s %llu\n", indicatorNumber(ind), indicatorName(ind),
                             static_cast<unsigned long long>(a_.totals()[i]));
    }
    const auto& events = a_.events();
    if (!events.empty()) {
        uint64_t all = 0;
        for (uint64_t n : a_.totals()) {
            all += n;
        }
        out += string_format("\nErrors (first %zu of %llu)\n", std::min(events.size(), TEXT_EVENTS),
                             static_cast<unsigned long long>(all));
        for (size_t i = 0; i < events.size() && i < TEXT_EVENTS; ++i) {
            const TsAnalyzer::Event& e = events[i];
            out += e.time_ns >= 0 ? string_format("  %9.3f s  ", static_cast<double>(e.time_ns) / 1e9) : "  ";
            out += indicatorName(e.indicator);
            if (e.pid >= 0) {
                out += string_format(" PID 0x%04x", e.pid);
            }
            out += ": " + e.detail + "\n";
        }
    }

    out += "\nConstant rate (judges a constant-rate stream; a variable-rate one shows large figures)\n";
    const RateWindows::Figures w = a_.rateWindows();
    if (w.windows > 0) {
        out += string_format(
            "  Rate over 1 s windows: mean %.6f, min %.6f, max %.6f Mbit/s over %zu windows; largest "
            "deviation %.3f %%\n",
            w.mean_bps / 1e6, w.min_bps / 1e6, w.max_bps / 1e6, w.windows, w.deviation_percent);
    } else {
        out += "  Rate over 1 s windows: - (no whole window)\n";
    }
    const PcrAccuracy::Figures accuracy = a_.pcrAccuracy();
    out += "  PCR accuracy against byte position: " +
           (accuracy.count > 0 || accuracy.rate_bps > 0 ? accuracyText(accuracy) : std::string("-")) + "\n";
    out += string_format("  Null packets: %.3f %%\n", a_.nullPercent());

    out += "\nTables: repetition (min / mean / max)\n";
    out += "  PAT  " + intervalText(a_.pat().intervals) + "\n";
    out += "  SDT  " + intervalText(a_.sdt().intervals) + "\n";
    for (const auto& [number, program] : a_.programs()) {
        out += string_format("  PMT of program %d  ", number) + intervalText(program.pmt_intervals) + "\n";
    }

    for (const auto& [number, program] : a_.programs()) {
        out += string_format("\nProgram %d", number);
        auto service = a_.services().find(number);
        if (service != a_.services().end()) {
            out += " \"" + service->second.first + "\" (" + service->second.second + ")";
        }
        out += string_format(": PMT PID 0x%04x", program.pmt_pid);
        if (program.pmt_version < 0) {
            out += ", no PMT seen\n";
            continue;
        }
        uint64_t packets = a_.pid(program.pmt_pid).packets;
        for (const auto& [pid, type] : program.streams) {
            packets += a_.pid(pid).packets;
        }
        if (program.pcr_pid >= 0 && program.streams.count(program.pcr_pid) == 0 &&
            program.pcr_pid != 0x1FFF) {
            packets += a_.pid(program.pcr_pid).packets;
        }
        out += string_format(", PCR PID 0x%04x", program.pcr_pid);
        if (duration > 0) {
            out += string_format(", %.3f Mbit/s", bitrate(packets, duration) / 1e6);
        }
        out += "\n";
        if (program.pcr_pid >= 0 && program.pcr_pid < 0x1FFF) {
            const TsAnalyzer::PidInfo& pcr = a_.pid(program.pcr_pid);
            if (pcr.pcr_timing) {
                const PcrTiming::Figures f = pcr.pcr_timing->figures();
                if (f.count > 0) {
                    out += string_format(
                        "  PCR timing (arrival - PCR, line removed): p50 %.3f ms, p99 %.3f ms, p99.9 %.3f "
                        "ms, "
                        "max %.3f ms over %zu PCRs; drift %+.1f ppm\n",
                        f.p50_ms, f.p99_ms, f.p999_ms, f.max_ms, f.count, f.drift_ppm);
                }
            }
            if (pcr.pcr_intervals.count != 0) {
                out += "  PCR repetition  " + intervalText(pcr.pcr_intervals) + "\n";
            }
            if (pcr.pcr_accuracy && pcr.pcr_accuracy->figures().count > 0) {
                out += "  PCR accuracy  " + accuracyText(pcr.pcr_accuracy->figures()) + "\n";
            }
        }
        for (const auto& [pid, type] : program.streams) {
            const TsAnalyzer::PidInfo& s = a_.pid(pid);
            out += string_format("  PID 0x%04x stream_type 0x%02x: %llu packets", pid, type,
                                 static_cast<unsigned long long>(s.packets));
            if (duration > 0) {
                out += string_format(", %.3f Mbit/s", bitrate(s.packets, duration) / 1e6);
            }
            out += "\n";
        }
    }

    out += "\nPIDs\n";
    out += string_format("  %-6s  %-17s %10s %10s  %s\n", "PID", "kind", "packets", "Mbit/s", "errors");
    for (int pid = 0; pid < 8192; ++pid) {
        const TsAnalyzer::PidInfo& s = a_.pid(pid);
        uint64_t errors = 0;
        for (uint64_t n : s.errors) {
            errors += n;
        }
        if (s.packets == 0 && errors == 0) {
            continue;
        }
        std::string kind = s.kind.empty() ? "-" : s.kind;
        if (s.scrambled) {
            kind += ", scrambled";
        }
        out += string_format("  0x%04x  %-17s %10llu %10.3f  %s\n", pid, kind.c_str(),
                             static_cast<unsigned long long>(s.packets), bitrate(s.packets, duration) / 1e6,
                             errorList(s.errors).c_str());
    }
    const uint64_t first = a_.firstPriorityErrors();
    const uint64_t second = a_.secondPriorityErrors();
    if (first == 0 && second == 0) {
        out += "\nResult: no errors\n";
    } else {
        out += string_format("\nResult: %llu first-priority, %llu second-priority errors\n",
                             static_cast<unsigned long long>(first), static_cast<unsigned long long>(second));
    }
    return out;
}

std::string MonitorReport::json() const {
    using nlohmann::json;
    const int64_t duration = a_.durationNs();
    json j;
    j["source"] = {{"kind", source_.kind}, {"name", source_.name}};
    if (!source_.destination.empty()) {
        j["source"]["destination"] = source_.destination;
    }
    j["clock"] = {{"kind", source_.clock}, {"detail", source_.clock_detail}};
    j["packets"] = a_.packets();
    j["duration_s"] = duration >= 0 ? json(static_cast<double>(duration) / 1e9) : json(nullptr);
    j["bitrate_bps"] = duration > 0 ? json(bitrate(a_.packets(), duration)) : json(nullptr);
    j["skipped_bytes"] = source_.skipped_bytes;
    j["datagrams"] = {{"count", a_.datagrams()},
                      {"rtp", a_.rtpDatagrams()},
                      {"not_whole_packets", a_.oddDatagrams()},
                      {"ignored_frames", source_.ignored_frames}};
    const RateWindows::Figures w = a_.rateWindows();
    const bool windows = w.windows > 0;
    j["rate_windows"] = w.windows;
    j["rate_window_mean_bps"] = windows ? json(w.mean_bps) : json(nullptr);
    j["rate_window_min_bps"] = windows ? json(w.min_bps) : json(nullptr);
    j["rate_window_max_bps"] = windows ? json(w.max_bps) : json(nullptr);
    j["rate_constancy_percent"] = windows ? json(w.deviation_percent) : json(nullptr);
    const PcrAccuracy::Figures accuracy = a_.pcrAccuracy();
    j["pcr_accuracy_count"] = accuracy.count;
    j["pcr_accuracy_max_ns"] = accuracy.count > 0 ? json(accuracy.max_ns) : json(nullptr);
    j["pcr_accuracy_p999_ns"] = accuracy.count > 0 ? json(accuracy.p999_ns) : json(nullptr);
    j["pcr_rate_bps"] = accuracy.rate_bps > 0 ? json(accuracy.rate_bps) : json(nullptr);
    j["null_percent"] = a_.nullPercent();
    j["transport_stream_id"] = a_.transportStreamId() >= 0 ? json(a_.transportStreamId()) : json(nullptr);
    json errors = json::object();
    for (int i = 0; i < INDICATOR_COUNT; ++i) {
        errors[indicatorName(static_cast<Indicator>(i))] = a_.totals()[i];
    }
    j["errors"] = errors;
    j["first_priority_errors"] = a_.firstPriorityErrors();
    j["second_priority_errors"] = a_.secondPriorityErrors();
    json events = json::array();
    for (const TsAnalyzer::Event& e : a_.events()) {
        events.push_back(
            {{"time_s", e.time_ns >= 0 ? json(static_cast<double>(e.time_ns) / 1e9) : json(nullptr)},
             {"indicator", indicatorName(e.indicator)},
             {"pid", e.pid >= 0 ? json(e.pid) : json(nullptr)},
             {"detail", e.detail}});
    }
    j["events"] = events;
    json programs = json::array();
    for (const auto& [number, program] : a_.programs()) {
        json p = {{"program_number", number}, {"pmt_pid", program.pmt_pid}};
        p["pmt_version"] = program.pmt_version >= 0 ? json(program.pmt_version) : json(nullptr);
        p["pcr_pid"] = program.pcr_pid >= 0 ? json(program.pcr_pid) : json(nullptr);
        auto service = a_.services().find(number);
        if (service != a_.services().end()) {
            p["service_name"] = service->second.first;
            p["provider_name"] = service->second.second;
        }
        uint64_t packets = a_.pid(program.pmt_pid).packets;
        json streams = json::array();
        for (const auto& [pid, type] : program.streams) {
            packets += a_.pid(pid).packets;
            streams.push_back({{"pid", pid}, {"stream_type", type}});
        }
        if (program.pcr_pid >= 0 && program.pcr_pid < 0x1FFF && program.streams.count(program.pcr_pid) == 0) {
            packets += a_.pid(program.pcr_pid).packets;
        }
        p["streams"] = streams;
        p["bitrate_bps"] = duration > 0 ? json(bitrate(packets, duration)) : json(nullptr);
        p["pmt_repetition"] = intervalJson(program.pmt_intervals);
        p["pcr_timing"] = nullptr;
        p["pcr_accuracy"] = nullptr;
        if (program.pcr_pid >= 0 && program.pcr_pid < 0x1FFF) {
            const TsAnalyzer::PidInfo& pcr = a_.pid(program.pcr_pid);
            p["pcr_repetition"] = intervalJson(pcr.pcr_intervals);
            if (pcr.pcr_accuracy) {
                p["pcr_accuracy"] = accuracyJson(pcr.pcr_accuracy->figures());
            }
            if (pcr.pcr_timing) {
                const PcrTiming::Figures f = pcr.pcr_timing->figures();
                if (f.count > 0) {
                    p["pcr_timing"] = {{"count", f.count},   {"p50_ms", f.p50_ms},
                                       {"p99_ms", f.p99_ms}, {"p999_ms", f.p999_ms},
                                       {"max_ms", f.max_ms}, {"drift_ppm", f.drift_ppm}};
                }
            }
        }
        programs.push_back(p);
    }
    j["programs"] = programs;
    j["tables"] = {{"PAT", intervalJson(a_.pat().intervals)}, {"SDT", intervalJson(a_.sdt().intervals)}};
    json pids = json::array();
    for (int pid = 0; pid < 8192; ++pid) {
        const TsAnalyzer::PidInfo& s = a_.pid(pid);
        uint64_t total = 0;
        json e = json::object();
        for (int i = 0; i < INDICATOR_COUNT; ++i) {
            if (s.errors[i] != 0) {
                e[indicatorName(static_cast<Indicator>(i))] = s.errors[i];
                total += s.errors[i];
            }
        }
        if (s.packets == 0 && total == 0) {
            continue;
        }
        json p = {{"pid", pid},
                  {"kind", s.kind},
                  {"packets", s.packets},
                  {"scrambled", s.scrambled},
                  {"errors", e}};
        p["program"] = s.program >= 0 ? json(s.program) : json(nullptr);
        p["bitrate_bps"] = duration > 0 ? json(bitrate(s.packets, duration)) : json(nullptr);
        if (s.pcr_intervals.count != 0) {
            p["pcr_repetition"] = intervalJson(s.pcr_intervals);
        }
        pids.push_back(p);
    }
    j["pids"] = pids;
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}
