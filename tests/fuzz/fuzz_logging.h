// Logging for the fuzz targets: every line is formatted as in the daemon with verbose logging on,
// and none is written anywhere, so that formatting is fuzzed without flooding the terminal or the
// disk.
#pragma once

#include <glog/logging.h>

#include <cstdlib>

inline void formatEveryLogLineWriteNone(const char* argv0) {
    // Without TZ the C library reads the time zone file for the time stamp of every line.
    setenv("TZ", "UTC", 1);
    if (!google::IsGoogleLoggingInitialized()) {
        google::InitGoogleLogging(argv0);
    }
    FLAGS_logtostderr = false;
    FLAGS_alsologtostderr = false;
    FLAGS_stderrthreshold = google::GLOG_FATAL;
    for (google::LogSeverity s : {google::GLOG_INFO, google::GLOG_WARNING, google::GLOG_ERROR}) {
        // An empty file name: no log file for this severity.
        google::SetLogDestination(s, "");
    }
    FLAGS_minloglevel = google::GLOG_INFO;
    FLAGS_v = 3;
}
