#pragma once

#include <memory>
#include <string>

#include "dvb/outputmux.h"
#include "net/linux_pf_packet/datagrambuilder.h"
#include "stream.h"

class StreamManager;

// A transmitted transport stream: its multiplexer, how its packets travel, and the status visit
// that reports both and its candidate programs.
class OutputStream : public Stream {
  public:
    // `manager` names the configuration ids of the candidates' inputs.
    OutputStream(unsigned int sid, const Node& config, const StreamManager& manager);
    ~OutputStream() override;

    void beginStatusVisit() override;
    std::string toString() const override;
    // Starts the multiplexer's table generators. Returns 0.
    int init() override;

    std::unique_ptr<OutputMux> output_mux;
    // As configured when the stream was created: TS packets per datagram, bare or in RTP.
    unsigned int ts_per_datagram = 1;
    Encapsulation encapsulation = ENCAP_UDP;
    // A constant bitrate (bit/s), or 0 for the program's own rate.
    int bitrate = 0;

  private:
    const StreamManager& manager;
};
