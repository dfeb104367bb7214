// The verdict of tsinfo --monitor --json on an output: its first-priority errors placed in time.
#pragma once

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace tsprobe {

inline bool isFirstPriority(const std::string& indicator) {
    static const std::set<std::string> first = {"TS_sync_loss",           "Sync_byte_error", "PAT_error",
                                                "Continuity_count_error", "PMT_error",       "PID_error"};
    return first.count(indicator) != 0;
}

struct Error {
    uint64_t ns;  // real-time clock; 0 when the report has no time for it
    std::string indicator;
    std::string text;
};

// The report of a run, or a discarded value when the output is not one.
inline nlohmann::json parse(const std::string& text) {
    return nlohmann::json::parse(text, nullptr, false);
}

// The first-priority errors of a report whose times count from `begin_ns` (the arrival of the
// first datagram the probe took).
inline std::vector<Error> firstPriorityErrors(const nlohmann::json& report, uint64_t begin_ns) {
    std::vector<Error> out;
    if (!report.is_object() || !report.contains("events"))
        return out;
    for (const auto& e : report["events"]) {
        const std::string indicator = e.value("indicator", "");
        if (!isFirstPriority(indicator))
            continue;
        const uint64_t at =
            e["time_s"].is_number() ? begin_ns + static_cast<uint64_t>(e["time_s"].get<double>() * 1e9) : 0;
        out.push_back({at, indicator, e.dump()});
    }
    return out;
}

}  // namespace tsprobe
