#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "statussnapshot.h"

// The status as an operator reads it on a terminal: interfaces, inputs with their services and
// elementary streams, outputs with their candidates, bitrates in kbit/s and Mbit/s.
class StatusTextView {
  public:
    static std::string render(const StatusSnapshot& snapshot);

    // "850 bit/s", "12.5 kbit/s", "4.21 Mbit/s"; "-" when there is no value.
    static std::string formatBitrate(std::optional<int64_t> bits_per_second);
};
