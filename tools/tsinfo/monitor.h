#pragma once

#include <cstddef>

#include "monitoroptions.h"

class TsAnalyzer;
struct MonitorSource;

// tsinfo's monitoring mode: measures a TS file, a capture or a live UDP stream and prints the
// report. Exit status 0 without first-priority errors, 1 with, 2 for a wrong command line or a
// source that cannot be read.
class Monitor {
  public:
    explicit Monitor(const MonitorOptions& options) : options_(options) {}

    int run();

  private:
    int runFile(const unsigned char* data, size_t size);
    int runPcap();
    int runLive();
    int report(const TsAnalyzer& analyzer, const MonitorSource& source) const;
    int fail(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    MonitorOptions options_;
};

// The entry of "tsinfo --monitor": argv holds what follows "--monitor".
int monitorMain(int argc, char** argv);
