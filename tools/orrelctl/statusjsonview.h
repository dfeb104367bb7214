#pragma once

#include <nlohmann/json.hpp>

#include "statussnapshot.h"

// The status tree for scripts and the web page; its shape is documented in the README
// ("orrelctl status --json") and is kept stable. Bitrates are integers in bits per second; a value
// the daemon has not written is null.
class StatusJsonView {
  public:
    static nlohmann::json toJson(const StatusSnapshot& snapshot);
};
