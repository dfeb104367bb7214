#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>

#include "dvb/inputmux.h"
#include "net/linux_pf_packet/ethlinuxif.h"
#include "stream.h"

// A received transport stream: its demultiplexer, and the status visit that reports its
// services, elementary streams, bitrates and what became of its datagrams.
class InputStream : public Stream {
  public:
    // Steady-clock nanoseconds.
    using Clock = std::function<int64_t()>;

    // What the engine made of the stream's datagrams, as one visit reads it.
    struct FrameReport {
        // TS packets per datagram of the packaging last detected; 0 while none was.
        unsigned ts_per_datagram = 0;
        InputFrameStats stats;
        SeamlessLegStats seamless;
    };
    using FrameReader = std::function<FrameReport()>;

    // Bitrates come from the byte counters of `engine`.
    InputStream(unsigned int sid, const Node& config, EthLinuxIf& engine);
    ~InputStream() override;

    void beginStatusVisit() override;
    std::string toString() const override;
    // Starts the demultiplexer over. Returns 0.
    int init() override;

    // Replaces the steady clock of the bitrate samples.
    void setClock(Clock clock);
    // Replaces the engine as the source of the frame report.
    void setFrameReader(FrameReader reader);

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
    // Packaging, RTP counts and refusals on the stream node.
    void putFrameReport(Node& stream_node);

    EthLinuxIf& engine;
    Clock clock;
    FrameReader frame_reader;
    // Refused datagrams per reason as the last visit read them: a visit that finds more is one
    // during which refusals went on.
    uint64_t refused_seen[REFUSAL_KINDS] = {};
};

std::ostream& operator<<(std::ostream& os, const InputStream& stream);
std::ostream& operator<<(std::ostream& os, const InputStream* stream);
