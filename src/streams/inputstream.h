#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>

#include "dvb/inputmux.h"
#include "stream.h"

class EthLinuxIf;

// A received transport stream: its demultiplexer, and the status visit that reports its
// services, elementary streams and bitrates.
class InputStream : public Stream {
  public:
    // Steady-clock nanoseconds.
    using Clock = std::function<int64_t()>;

    // Bitrates come from the byte counters of `engine`.
    InputStream(unsigned int sid, const Node& config, EthLinuxIf& engine);
    ~InputStream() override;

    void beginStatusVisit() override;
    std::string toString() const override;
    // Starts the demultiplexer over. Returns 0.
    int init() override;

    // Replaces the steady clock of the bitrate samples.
    void setClock(Clock clock);

    std::unique_ptr<InputMux> input_mux;
    // Time of the last bitrate sample; the lowest value until the first.
    int64_t last_sample_ns = std::numeric_limits<int64_t>::min();

  private:
    // How the counters are read in one visit.
    struct Sample {
        // No earlier sample: counters are cleared, 0 is reported.
        bool first = false;
        // Microseconds since the last sample; when not positive the counters are left alone.
        int64_t elapsed_us = 0;
    };
    Sample startSample();
    // Bits per second of what `take` hands over (the counter, read and cleared at once).
    static int bitrate(const Sample& sample, const std::function<uint32_t()>& take);

    EthLinuxIf& engine;
    Clock clock;
};

std::ostream& operator<<(std::ostream& os, const InputStream& stream);
std::ostream& operator<<(std::ostream& os, const InputStream* stream);
