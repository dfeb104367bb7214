#pragma once

#include <cstdint>
#include <string>

class TsAnalyzer;

// What was measured and how: the source, the clock the times come from and what the reader
// passed over.
struct MonitorSource {
    std::string kind;  // "file", "pcap" or "udp"
    std::string name;
    std::string clock;            // "stream", "arrival" or "none"
    std::string clock_detail;     // e.g. "PCR of PID 0x0100"
    std::string destination;      // captures and live input: ADDR:PORT taken
    uint64_t skipped_bytes = 0;   // files: bytes passed over while searching for packets
    uint64_t ignored_frames = 0;  // captures: frames of other traffic
};

// The probe's report, for people (text) and for scripts (JSON).
class MonitorReport {
  public:
    MonitorReport(const TsAnalyzer& analyzer, const MonitorSource& source) : a_(analyzer), source_(source) {}

    std::string text() const;
    std::string json() const;

  private:
    const TsAnalyzer& a_;
    const MonitorSource& source_;
};
