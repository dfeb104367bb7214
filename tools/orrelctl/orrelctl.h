#pragma once

#include <functional>
#include <ostream>

// Where a run of the tool writes and when its long-running commands (status --watch, alarms
// watch) end.
struct OrrelctlContext {
    std::ostream& out;
    std::ostream& err;
    // Polled by the loops; true ends them.
    std::function<bool()> stop = [] { return false; };
    // Standard output is a terminal: status --watch redraws the screen.
    bool terminal = false;
};

// The whole command line of orrelctl. Returns the exit status: 0 done, 1 a runtime failure (a
// database busy beyond the timeout, an I/O error), 2 refused input (nothing was changed).
int orrelctlMain(int argc, const char* const* argv, OrrelctlContext& context);
