#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "intervalstats.h"
#include "pcraccuracy.h"
#include "pcrtiming.h"
#include "ratewindows.h"
#include "sectionassembler.h"
#include "synctracker.h"

// The first- and second-priority indicators of ETSI TR 101 290 that a probe can measure from the
// stream alone.
enum Indicator : int {
    TS_SYNC_LOSS,
    SYNC_BYTE_ERROR,
    PAT_ERROR,
    CONTINUITY_COUNT_ERROR,
    PMT_ERROR,
    PID_ERROR,
    TRANSPORT_ERROR,
    CRC_ERROR,
    PCR_REPETITION_ERROR,
    PCR_DISCONTINUITY_INDICATOR_ERROR,
    PCR_ACCURACY_ERROR,
    PTS_ERROR,
    INDICATOR_COUNT
};

// Name and number of an indicator as TR 101 290 gives them ("Continuity_count_error", "1.4").
const char* indicatorName(Indicator i);
const char* indicatorNumber(Indicator i);
bool isFirstPriority(Indicator i);

// Follows one transport stream packet by packet: the error indicators, per PID counts, PCRs and
// presentation time stamps, the tables (PAT, PMT, SDT) and their repetition, and, where packets
// carry arrival times, the timing of every PCR. Times are nanoseconds on one clock of the caller's
// choosing (arrival times or the stream's own); a time of -1 means there is no clock, and every
// check that needs one is left out.
class TsAnalyzer {
  public:
    using Counts = std::array<uint64_t, INDICATOR_COUNT>;

    struct Options {
        int64_t pid_timeout_ns = 5000000000LL;
        bool arrival_times = false;  // times are when packets arrived: measure PCR timing
    };

    struct Event {
        int64_t time_ns;  // since begin(), -1 without clock
        Indicator indicator;
        int pid;  // -1 when it concerns no single PID
        std::string detail;
    };

    struct PidInfo {
        uint64_t packets = 0;
        Counts errors{};
        // What the PID is: "PAT", "PMT", "SDT/BAT", "NIT", a stream_type, or empty.
        std::string kind;
        int program = -1;  // the program whose PMT or elementary stream it is, -1 for none
        bool scrambled = false;
        bool carries_pcr = false;
        bool carries_pts = false;
        IntervalStats pcr_intervals;
        std::unique_ptr<PcrTiming> pcr_timing;  // with arrival times only
        std::unique_ptr<PcrAccuracy> pcr_accuracy;

        // Internal state of the checks.
        int last_cc = -1;
        int repeats = 0;
        int64_t last_seen_ns = -1;
        bool referenced = false;  // an elementary stream of some PMT: must not go missing
        bool pmt = false;
        bool pmt_missing = false;
        uint64_t last_pcr = 0;
        int64_t last_pcr_ns = -1;
        uint64_t pcr_losses = 0;  // losses_ when the PID's last PCR came
        int64_t last_pts_ns = -1;
        std::unique_ptr<SectionAssembler> sections;
    };

    struct Program {
        int number = 0;
        int pmt_pid = -1;
        int pcr_pid = -1;
        int pmt_version = -1;
        std::map<int, int> streams;  // elementary PID -> stream_type
        std::string service_name;
        std::string provider_name;
        IntervalStats pmt_intervals;
        int64_t pmt_last_ns = -1;  // last PMT, or when the PAT first listed the program
        bool pmt_seen = false;
    };

    struct Table {
        IntervalStats intervals;
        int64_t last_ns = -1;
        bool seen = false;
    };

    static constexpr size_t MAX_EVENTS = 1000;

    explicit TsAnalyzer(const Options& options);
    TsAnalyzer(const TsAnalyzer&) = delete;
    TsAnalyzer& operator=(const TsAnalyzer&) = delete;

    // Start of the measurement (the PAT is due 0.5 s later).
    void begin(int64_t time_ns);
    // One 188-byte packet slot. What is analysed is a packet with its sync byte; the result says
    // whether the sync byte was there and whether synchronisation was lost just now.
    SyncTracker::Result packet(const unsigned char* p, int64_t time_ns);
    // A UDP payload: 1 to 7 packets, possibly behind an RTP header (version 2, payload type 33).
    void datagram(const unsigned char* data, size_t n, int64_t time_ns);
    // End of the measurement: tables and PIDs still missing count now.
    void finish(int64_t time_ns);

    // The PCR of a packet (27 MHz units) and its discontinuity_indicator; false when it has none.
    static bool pcrOf(const unsigned char* p, uint64_t& pcr, bool& discontinuity);

    const Counts& totals() const { return totals_; }
    uint64_t firstPriorityErrors() const;
    uint64_t secondPriorityErrors() const;
    const std::vector<Event>& events() const { return events_; }
    const std::map<int, Program>& programs() const { return programs_; }
    const PidInfo& pid(int pid) const { return *pids_[static_cast<size_t>(pid)]; }
    const Table& pat() const { return pat_; }
    const Table& sdt() const { return sdt_; }
    int transportStreamId() const { return transport_stream_id_; }
    // Services of the SDT actual: service_id -> name and provider.
    const std::map<int, std::pair<std::string, std::string>>& services() const { return services_; }

    uint64_t packets() const { return packets_; }
    uint64_t datagrams() const { return datagrams_; }
    uint64_t rtpDatagrams() const { return rtp_datagrams_; }
    uint64_t oddDatagrams() const { return odd_datagrams_; }
    // Bytes per second over whole 1 s windows of the clock.
    RateWindows::Figures rateWindows() const { return rate_windows_.figures(); }
    // PCR accuracy of every PCR PID together; rate_bps is that of the PID with the most PCRs.
    PcrAccuracy::Figures pcrAccuracy() const;
    // Null packets (PID 0x1FFF) in percent of all packets, 0 without packets.
    double nullPercent() const;
    // From begin() to the last packet (or to finish() when no packet came), -1 without clock.
    int64_t durationNs() const;

  private:
    void error(Indicator indicator, int pid, int64_t time_ns, std::string detail);
    void handlePcr(int pid, uint64_t pcr, bool discontinuity, int64_t time_ns);
    // Packets went missing: byte positions no longer follow time.
    void lost() { ++losses_; }
    void handlePes(int pid, const unsigned char* payload, unsigned n, int64_t time_ns);
    void onSection(int pid, const SectionData& section);
    void onPat(const SectionData& section);
    void onPmt(int pid, const SectionData& section);
    void onSdt(const SectionData& section);
    // Interval since the table's last arrival (-1 when unknown); notes this arrival.
    int64_t tableArrived(Table& table);
    void rebuildPrograms();
    void updateReferences();
    void watchSections(int pid);
    PidInfo& info(int pid) { return *pids_[static_cast<size_t>(pid)]; }

    Options options_;
    SyncTracker sync_;
    std::array<std::unique_ptr<PidInfo>, 8192> pids_;
    std::map<int, Program> programs_;
    // PAT sections of the current version: section_number -> program -> PMT PID.
    std::map<int, std::map<int, int>> pat_sections_;
    int pat_version_ = -1;
    int pat_last_section_ = -1;
    int transport_stream_id_ = -1;
    std::map<int, int> sdt_versions_;  // section_number -> version of the decoded SDT actual
    std::map<int, std::pair<std::string, std::string>> services_;
    Table pat_;
    Table sdt_;
    Counts totals_{};
    std::vector<Event> events_;

    int64_t begin_ns_ = -1;
    int64_t last_ns_ = -1;
    int64_t now_ns_ = -1;  // time of the packet being analysed
    uint64_t packets_ = 0;
    uint64_t datagrams_ = 0;
    uint64_t rtp_datagrams_ = 0;
    uint64_t odd_datagrams_ = 0;
    uint64_t position_ = 0;  // byte position of the packet being analysed
    uint64_t slots_ = 0;     // 188-byte packet slots seen, the byte position of the next one / 188
    uint64_t losses_ = 0;    // times packets went missing (continuity, RTP sequence, sync)
    int rtp_sequence_ = -1;
    RateWindows rate_windows_;
    std::vector<int> pcr_pids_;
};
