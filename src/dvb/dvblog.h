#pragma once

#include <glog/logging.h>

// LOG(severity) that formats nothing when the severity is below glog's minimum level. glog builds
// the text of every LOG line and drops it only when the line ends; the PSI/SI path logs a line per
// table change and per program, and input made to churn tables must not make us format text that
// nobody reads. Log sinks see no line below the minimum level either, so nothing changes for
// them.
#define DVB_LOG(severity) LOG_IF(severity, google::GLOG_##severity >= FLAGS_minloglevel)
