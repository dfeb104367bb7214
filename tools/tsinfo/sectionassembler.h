#pragma once

#include <functional>
#include <memory>

#include "dvb/psisi/sectiondata.h"

// Cuts the sections of one PSI/SI PID out of its packet payloads. Unlike the daemon's parser it
// hands over every section, intact or not, and all sections that start in one packet, and it
// takes headers that are split across packets: a probe must see each section that was sent.
class SectionAssembler {
  public:
    // Gets each complete section; whether its CRC is right is for the handler to check.
    using Handler = std::function<void(const SectionData&)>;

    explicit SectionAssembler(Handler handler);

    // The payload of one packet of the PID (after any adaptation field).
    void payload(const unsigned char* data, unsigned n, bool unit_start);
    // Drops the section in progress (a packet of the PID was lost).
    void discard() { state_ = IDLE; }

  private:
    enum State { IDLE, HEADER, BODY };

    // Continues the section in progress with up to n bytes; returns how many it took.
    unsigned continueSection(const unsigned char* data, unsigned n);
    // Sections starting at data, back to back, until stuffing or the end of the payload.
    void startSections(const unsigned char* data, unsigned n);

    Handler handler_;
    std::unique_ptr<SectionData> section_;
    State state_ = IDLE;
    unsigned char head_[8] = {};
    unsigned head_length_ = 0;
};
