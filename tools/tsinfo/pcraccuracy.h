#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// How far each PCR of one PID sits from the value its byte position gives in a constant-rate
// stream. The transport rate is the stream's own, in PCR time: a least-squares line of PCR against
// byte position over a run of PCRs, so a sender whose clock is a few ppm off shows no error, and a
// single misplaced PCR shows once, not again in the PCR after it. A PCR discontinuity or a lost
// packet breaks the relation between bytes and time; the next PCR starts a new run. On a
// variable-rate stream the figures are large and mean nothing.
class PcrAccuracy {
  public:
    static constexpr double LIMIT_NS = 500;
    // A run is closed after this many PCRs (some 25 minutes at 40 a second), which bounds what a
    // probe left running for weeks holds: four bytes a PCR.
    static constexpr size_t MAX_RUN = 65536;

    struct Measured {
        int64_t time_ns;  // when the PCR came, -1 without clock
        double error_ns;  // PCR minus its value from the byte position
    };

    struct Figures {
        size_t count = 0;  // PCRs in runs long enough to fit
        double max_ns = 0;
        double p999_ns = 0;
        uint64_t beyond_limit = 0;  // |error| above LIMIT_NS
        double rate_bps = 0;        // bytes between PCRs over PCR time, 0 without two PCRs in a run
    };

    // One PCR (27 MHz units) in the packet starting at byte `position` of the stream.
    void add(uint64_t position, uint64_t pcr, int64_t time_ns);
    // The next PCR starts a new run.
    void restart() { restart_ = true; }
    // Fits every run; measured() and figures() hold the result afterwards.
    void finish();

    // Every PCR of the runs long enough to fit, in order: its error in ns.
    const std::vector<float>& errors() const { return errors_; }
    // Those beyond LIMIT_NS, with their times.
    const std::vector<Measured>& inaccurate() const { return inaccurate_; }
    Figures figures() const;
    // Count, maximum, p99.9 and those beyond the limit of absolute errors (rate_bps left 0).
    static Figures summarise(std::vector<double> abs_errors);

  private:
    struct Point {
        double position;  // bytes since the run's first PCR
        double ticks;     // 27 MHz units since the run's first PCR, unwrapped
        int64_t time_ns;
    };

    void closeRun();

    std::vector<Point> run_;
    std::vector<float> errors_;
    std::vector<Measured> inaccurate_;
    uint64_t first_position_ = 0;
    uint64_t last_pcr_ = 0;
    double last_ticks_ = 0;
    bool restart_ = true;
    double rate_bytes_ = 0;  // over all runs of two PCRs or more
    double rate_ticks_ = 0;
};
