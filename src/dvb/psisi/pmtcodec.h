#pragma once

#include "pmt.h"
#include "sectioncodec.h"

class PmtCodec : public SectionCodec {
  public:
    std::unique_ptr<Section> decodeSection(const SectionData* sd) override;
    // Writes program_info and every stream's raw entry as they are held.
    unsigned encodeSection(const Section* section, SectionData* sd) override;
    // Monitoring probes count more than 0.5 s between two PMTs as an error; 400 ms leaves
    // room for the transmit thread's wake-up latency and scheduling delays.
    uint64_t transmitIntervalUs() const override { return 400000; }

    static EsClass getElementaryStreamClass(const PmtEsPayload& es);
};
