// orrelctl: the operator's command-line tool for the orrel daemon. Everything but the process
// frame lives in orrelctl_lib.

#include <glog/logging.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <iostream>

#include "orrelctl.h"

namespace {

std::atomic<bool> stop_requested{false};

void requestStop(int) {
    stop_requested.store(true);
}

}  // namespace

int main(int argc, char** argv) {
    // The database layer logs its failures; the tool reports them itself, in its own words.
    FLAGS_logtostderr = true;
    FLAGS_minloglevel = google::GLOG_FATAL;
    google::InitGoogleLogging(argv[0]);

    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    OrrelctlContext context{std::cout, std::cerr};
    context.stop = [] { return stop_requested.load(); };
    context.terminal = isatty(STDOUT_FILENO) == 1;
    return orrelctlMain(argc, argv, context);
}
