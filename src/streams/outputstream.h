#pragma once

#include <memory>
#include <string>

#include "dvb/outputmux.h"
#include "stream.h"

class StreamManager;

// A transmitted transport stream: its multiplexer, and the status visit that reports its
// candidate programs.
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

  private:
    const StreamManager& manager;
};
