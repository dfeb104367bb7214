#pragma once

#include <string>

#include "statussnapshot.h"

// The status snapshot for a Prometheus scrape, in the text exposition format 0.0.4: one gauge
// family per measured quantity, labelled by the operator's stream names, so that dashboards and
// alert rules survive a restart of the daemon (which renumbers everything else).
class MetricsView {
  public:
    // The Content-Type of the rendered text.
    static const char* const CONTENT_TYPE;

    static std::string render(const StatusSnapshot& snapshot);

    // A label value as the format quotes it: backslash, double quote and line feed escaped, and
    // bytes that are not UTF-8 replaced by U+FFFD (a scraper refuses the whole page for one).
    static std::string escapeLabelValue(const std::string& value);
};
