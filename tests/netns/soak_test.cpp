// The soak: the real daemon on the test bed with eight inputs (six live ffmpeg sources, two files
// replayed by multicat) and four outputs of two or three candidates each, configured and edited
// with orrelctl as an operator would, while at random intervals of a few seconds a source stops
// or comes back, an input's port is edited (its source moves with it), a route is removed or
// added again, a one-shot switch back is requested, or another process holds the status
// database for 3 s; halfway through the daemon is killed with SIGKILL and started again.
//
// Every 10 s it records the daemon's resident memory, descriptors and threads and starts an 8-s
// tsinfo --monitor probe on each output; a watcher of our own follows every output packet by
// packet, so that switches, their durations and the time on air come from the wire. At the end
// every source and route is restored and each output must be back on its preferred source.
//
// Verdicts: the daemon never dies but when killed; an output is never off air for longer than
// the design allows while it has a source to carry (the design's bound after any change that
// concerns it: PAT timeout, a pass, a held status database, a source starting up); no
// first-priority error outside switch moments while it has a source; descriptors and threads do
// not grow; every operator command succeeds. Memory and log figures are printed as a table.
//
// ORREL_SOAK_MINUTES sets the length (default 2, as the test suite runs it; scripts/soak runs
// 30), ORREL_SOAK_SEED the random sequence.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "daemonbed.h"
#include "outputwatch.h"
#include "stallwatch.h"
#include "tsprobe.h"

namespace {

using daemonbed::Bed;
using daemonbed::readFile;
using daemonbed::realtimeNs;
using daemonbed::Source;

constexpr uint64_t S = 1000000000ull;
constexpr int INPUTS = 8;
constexpr int OUTPUTS = 4;
// Inputs whose source is a file that multicat replays; the others are live ffmpeg.
const std::set<int> FILE_SOURCES = {3, 7};
// How long an output may be off air after a change that concerns it: 2 s of PAT timeout, a
// pass, 3 s of a held status database and its busy timeout, a source starting up, and a margin
// for a busy machine.
constexpr uint64_t GRACE_NS = 15 * S;
constexpr uint64_t SAMPLE_NS = 10 * S;
constexpr int PROBE_SECONDS = 8;
// A source stopped by the soak comes back after this long at the latest.
constexpr uint64_t LONGEST_STOP_NS = 20 * S;
constexpr int MOST_STOPPED = 3;
// Around a switch or a gap seen on the wire: the moments the probe may rightly complain about.
constexpr uint64_t SWITCH_BEFORE_NS = 1 * S;
constexpr uint64_t SWITCH_AFTER_NS = 6 * S;

struct Route {
    int output;
    int input;
    int priority;
    bool present = true;
};

struct Resources {
    uint64_t ns;
    int instance;
    long rss_kb;
    int fds;
    int threads;
};

struct Probe {
    int output;
    uint64_t started_ns;
    pid_t pid;
    std::string file;
};

struct Finding {
    int output;
    uint64_t ns;
    std::string text;
};

int envInt(const char* name, int fallback) {
    const char* v = getenv(name);
    return v != nullptr && *v != 0 ? std::atoi(v) : fallback;
}

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

class Soak : public ::testing::Test {
  protected:
    Soak()
        : minutes(envInt("ORREL_SOAK_MINUTES", 2)),
          seed(static_cast<uint32_t>(envInt("ORREL_SOAK_SEED", 0))) {
        if (seed == 0)
            seed = static_cast<uint32_t>(realtimeNs());
        rng.seed(seed);
        bed.source_seconds = minutes * 60 + 600;
        for (int i = 0; i < INPUTS; ++i)
            sources.push_back(
                Source{i + 1, 0x1000 + 0x10 * i, 0x100 + 0x10 * i, fmt("239.1.1.%d", i + 1), 5000 + 2 * i});
        base_ports.resize(INPUTS);
        for (int i = 0; i < INPUTS; ++i)
            base_ports[i] = sources[static_cast<size_t>(i)].port;
        running.assign(INPUTS, false);
        stopped_at.assign(INPUTS, 0);
        changed_at.assign(OUTPUTS, 0);
        routes = {{0, 0, 1}, {0, 1, 2}, {1, 2, 1}, {1, 3, 2}, {1, 4, 3},
                  {2, 5, 1}, {2, 6, 2}, {3, 7, 1}, {3, 1, 2}, {3, 3, 3}};
    }
    ~Soak() override { bed.keepFiles(HasFailure()); }

    static std::string inputName(int i) { return "in-" + std::to_string(i + 1); }
    static std::string outputName(int o) { return "out-" + std::to_string(o + 1); }
    static std::string outputGroup(int o) { return fmt("239.2.2.%d", o + 1); }
    static int outputPort(int o) { return 1234 + 2 * o; }
    // The source an output packet belongs to, by its PID; -1 for tables.
    static int sourceOf(int pid) {
        if (pid < 0x100 || pid >= 0x100 + 0x10 * INPUTS || (pid & 0x0F) > 1)
            return -1;
        return (pid - 0x100) >> 4;
    }
    std::string filePath(int i) const { return bed.dir + "/source" + std::to_string(i + 1) + ".ts"; }

    // An operator command; a failure is a test failure.
    bool orrelctl(const std::string& args) {
        std::string out;
        const int rc = testbed::run(std::string(ORRELCTL_BINARY) + " --cfg-db '" + bed.cfg +
                                        "' --status-db '" + bed.status + "' " + args + " 2>&1",
                                    &out);
        ++commands;
        EXPECT_EQ(rc, 0) << "orrelctl " << args << ": " << out;
        return rc == 0;
    }
    void note(const std::string& what) {
        const uint64_t now = realtimeNs();
        events.push_back(fmt("%7.1f s  ", static_cast<double>(now - run_from) / 1e9) + what);
    }
    // Everything that changes what an output can carry restarts its grace.
    void touchOutputsOf(int input) {
        const uint64_t now = realtimeNs();
        for (const Route& r : routes)
            if (r.input == input)
                changed_at[static_cast<size_t>(r.output)] = now;
    }
    void touchAll() {
        for (uint64_t& t : changed_at)
            t = realtimeNs();
    }

    void startSource(int i) {
        Source& s = sources[static_cast<size_t>(i)];
        if (FILE_SOURCES.count(i))
            bed.startFileSource(s, filePath(i));
        else
            bed.startSource(s);
        running[static_cast<size_t>(i)] = true;
        touchOutputsOf(i);
    }
    void stopSource(int i) {
        bed.stopSource(sources[static_cast<size_t>(i)]);
        running[static_cast<size_t>(i)] = false;
        stopped_at[static_cast<size_t>(i)] = realtimeNs();
        touchOutputsOf(i);
    }

    // One random disturbance.
    void disturb() {
        std::discrete_distribution<int> kind({4, 2, 2, 1, 1});
        std::uniform_int_distribution<int> input(0, INPUTS - 1), output(0, OUTPUTS - 1);
        switch (kind(rng)) {
            case 0: {
                const int i = input(rng);
                const int stopped = static_cast<int>(std::count(running.begin(), running.end(), false));
                if (running[static_cast<size_t>(i)] && stopped < MOST_STOPPED) {
                    stopSource(i);
                    note("source of " + inputName(i) + " stopped");
                } else if (!running[static_cast<size_t>(i)]) {
                    startSource(i);
                    note("source of " + inputName(i) + " started again");
                }
                break;
            }
            case 1: {
                const int i = input(rng);
                Source& s = sources[static_cast<size_t>(i)];
                const int port = s.port == base_ports[static_cast<size_t>(i)]
                                     ? s.port + 100
                                     : base_ports[static_cast<size_t>(i)];
                const bool was_running = running[static_cast<size_t>(i)];
                if (was_running)
                    stopSource(i);
                orrelctl("input set " + inputName(i) + " port=" + std::to_string(port));
                s.port = port;
                if (was_running)
                    startSource(i);
                touchOutputsOf(i);
                note(inputName(i) + " edited: port " + std::to_string(port) +
                     (was_running ? ", its source moved" : ""));
                break;
            }
            case 2: {
                const int o = output(rng);
                std::vector<Route*> present, absent;
                for (Route& r : routes)
                    if (r.output == o)
                        (r.present ? present : absent).push_back(&r);
                if (!absent.empty() && (present.size() < 2 || rng() % 2 == 0)) {
                    Route& r = *absent[rng() % absent.size()];
                    orrelctl("route add " + outputName(o) + " --from " + inputName(r.input) +
                             " --service Alpha --priority " + std::to_string(r.priority));
                    r.present = true;
                    note("route " + inputName(r.input) + " -> " + outputName(o) + " added again");
                } else if (present.size() >= 2) {
                    Route& r = *present[rng() % present.size()];
                    orrelctl("route rm " + outputName(o) + " --from " + inputName(r.input));
                    r.present = false;
                    note("route " + inputName(r.input) + " -> " + outputName(o) + " removed");
                }
                changed_at[static_cast<size_t>(o)] = realtimeNs();
                break;
            }
            case 3: {
                const int o = output(rng);
                orrelctl("switch-up " + outputName(o));
                changed_at[static_cast<size_t>(o)] = realtimeNs();
                note("one-shot switch back requested on " + outputName(o));
                break;
            }
            case 4:
                lockers.push_back(
                    bed.dut.spawn("(echo 'BEGIN EXCLUSIVE;'; sleep 3; echo 'COMMIT;') | sqlite3 '" +
                                  bed.status + "' >/dev/null 2>&1"));
                note("status database held for 3 s");
                break;
        }
    }

    bool available(int o) const {
        if (!daemon_up)
            return false;
        for (const Route& r : routes)
            if (r.output == o && r.present && running[static_cast<size_t>(r.input)])
                return true;
        return false;
    }
    // Once a second: whether each output should be on air and whether it is.
    void watchSecond(const testbed::OutputWatch& watch) {
        const uint64_t now = realtimeNs();
        Second s{now, {}, {}};
        for (int o = 0; o < OUTPUTS; ++o) {
            s.expected[o] = available(o) && now >= changed_at[static_cast<size_t>(o)] + GRACE_NS &&
                            now >= daemon_started + GRACE_NS;
            const uint64_t last = watch.lastPacketNs(static_cast<size_t>(o));
            s.on_air[o] = last != 0 && last + 1500000000ull >= now;
        }
        seconds.push_back(s);
    }
    bool expectedAt(int o, uint64_t ns) const {
        auto it = std::lower_bound(seconds.begin(), seconds.end(), ns,
                                   [](const Second& s, uint64_t t) { return s.ns < t; });
        // Both seconds around the moment must agree that the output had a source.
        if (it == seconds.end() || it == seconds.begin())
            return false;
        return it->expected[o] && std::prev(it)->expected[o];
    }

    void sampleResources() {
        Resources r{realtimeNs(), instance, bed.rssKb(), 0, 0};
        if (DIR* d = opendir(("/proc/" + std::to_string(bed.daemon) + "/fd").c_str())) {
            while (dirent* e = readdir(d))
                r.fds += e->d_name[0] != '.';
            closedir(d);
        }
        for (const std::string& line :
             daemonbed::lines(readFile("/proc/" + std::to_string(bed.daemon) + "/status")))
            if (line.rfind("Threads:", 0) == 0)
                r.threads = std::atoi(line.c_str() + 8);
        resources.push_back(r);
    }
    void startProbes() {
        for (int o = 0; o < OUTPUTS; ++o) {
            const std::string file =
                fmt("%s/probe-%d-%03zu.json", bed.dir.c_str(), o + 1, probes.size() / OUTPUTS);
            const uint64_t now = realtimeNs();
            probes.push_back({o, now,
                              bed.sink.spawn(fmt(
                                  "exec nice -n -5 %s --monitor --json --seconds %d udp://%s:%d@%s >%s 2>&1",
                                  TSINFO_BINARY, PROBE_SECONDS, outputGroup(o).c_str(), outputPort(o),
                                  bed.out.b.c_str(), file.c_str())),
                              file});
        }
    }
    void finishProbes() {
        for (Probe& p : probes)
            if (p.pid > 0) {
                bed.sink.stop(p.pid);
                p.pid = -1;
            }
    }

    void killAndRestart() {
        note("daemon killed with SIGKILL");
        kill(bed.daemon, SIGKILL);
        bed.finish(bed.daemon);
        daemon_up = false;
        killed_at = realtimeNs();
        touchAll();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        bed.startDaemon();
        ++instance;
        daemon_up = true;
        daemon_started = realtimeNs();
        touchAll();
        note("daemon started again");
    }

    struct Second {
        uint64_t ns;
        bool expected[OUTPUTS];
        bool on_air[OUTPUTS];
    };

    const int minutes;
    uint32_t seed;
    std::mt19937 rng;
    Bed bed;
    std::vector<Source> sources;
    std::vector<int> base_ports;
    std::vector<bool> running;
    std::vector<uint64_t> stopped_at;
    std::vector<uint64_t> changed_at;
    std::vector<Route> routes;
    std::vector<std::string> events;
    std::vector<pid_t> lockers;
    std::vector<Second> seconds;
    std::vector<Resources> resources;
    std::vector<Probe> probes;
    int commands = 0;
    int instance = 1;
    bool daemon_up = false;
    uint64_t daemon_started = 0;
    uint64_t killed_at = 0;
    uint64_t run_from = 0;
};

TEST_F(Soak, EightInputsFourOutputsUnderDisturbance) {
    printf("soak: %d minutes, seed %u, files in %s\n", minutes, seed, bed.dir.c_str());
    // --- The files that multicat replays, made while nothing runs yet.
    {
        std::vector<std::thread> makers;
        std::vector<int> made(INPUTS, 0);
        for (int i : FILE_SOURCES)
            makers.emplace_back([&, i] {
                made[static_cast<size_t>(i)] =
                    bed.makeSourceFile(sources[static_cast<size_t>(i)], minutes * 60 + 300, filePath(i));
            });
        for (std::thread& t : makers)
            t.join();
        for (int i : FILE_SOURCES)
            ASSERT_TRUE(made[static_cast<size_t>(i)]) << filePath(i);
    }
    // --- The configuration, as an operator makes it.
    for (int i = 0; i < INPUTS; ++i)
        ASSERT_TRUE(orrelctl("input add " + inputName(i) + " --group " +
                             sources[static_cast<size_t>(i)].group + ":" +
                             std::to_string(sources[static_cast<size_t>(i)].port) + " --if " + bed.in.b));
    for (int o = 0; o < OUTPUTS; ++o)
        ASSERT_TRUE(orrelctl("output add " + outputName(o) + " --group " + outputGroup(o) + ":" +
                             std::to_string(outputPort(o)) + " --if " + bed.out.a));
    for (const Route& r : routes)
        ASSERT_TRUE(orrelctl("route add " + outputName(r.output) + " --from " + inputName(r.input) +
                             " --service Alpha --priority " + std::to_string(r.priority)));
    ASSERT_TRUE(orrelctl("set mux_switch_down_timeout 0"));
    ASSERT_TRUE(orrelctl("set mux_switch_up_timeout 3"));
    ASSERT_TRUE(orrelctl("set mux_switch_up_auto 1"));

    std::vector<testbed::OutputWatch::Output> watched;
    for (int o = 0; o < OUTPUTS; ++o)
        watched.push_back({outputGroup(o), outputPort(o)});
    testbed::OutputWatch watch(bed.sink, bed.out.b, watched, sourceOf);
    bed.startDaemon();
    daemon_up = true;
    const uint64_t first_start = realtimeNs();
    daemon_started = first_start;
    for (int i = 0; i < INPUTS; ++i)
        startSource(i);
    // Each output on its preferred source.
    auto preferred = [&](int o) {
        for (const Route& r : routes)
            if (r.output == o && r.priority == 1)
                return r.input;
        return -1;
    };
    auto onPreferred = [&] {
        for (int o = 0; o < OUTPUTS; ++o) {
            const auto segments = watch.segments(static_cast<size_t>(o));
            if (segments.empty() || segments.back().source != preferred(o) ||
                segments.back().last_ns + 1000000000ull < realtimeNs())
                return false;
        }
        return true;
    };
    ASSERT_NE(Bed::waitUntil(onPreferred, 60), 0u) << readFile(bed.log);

    // --- The run.
    testbed::StallWatch stalls;
    run_from = realtimeNs();
    const uint64_t run_to = run_from + static_cast<uint64_t>(minutes) * 60 * S;
    const uint64_t kill_at = run_from + (run_to - run_from) / 2;
    std::uniform_real_distribution<double> pause(2.0, 6.0);
    uint64_t next_disturbance = run_from + static_cast<uint64_t>(pause(rng) * 1e9);
    uint64_t next_sample = run_from;
    uint64_t next_second = run_from;
    bool killed = false;
    int unexpected_deaths = 0;
    while (realtimeNs() < run_to) {
        const uint64_t now = realtimeNs();
        if (now >= next_sample) {
            finishProbes();
            if (daemon_up)
                sampleResources();
            startProbes();
            next_sample += SAMPLE_NS;
        }
        if (now >= next_second) {
            watchSecond(watch);
            next_second += S;
        }
        if (daemon_up && !bed.daemonRunning()) {
            ++unexpected_deaths;
            const std::string text = readFile(bed.log);
            ADD_FAILURE() << "the daemon died; the end of its log:\n"
                          << text.substr(text.size() - std::min<size_t>(text.size(), 3000));
            note("the daemon died; started again");
            daemon_up = false;
            bed.finish(bed.daemon);
            bed.startDaemon();
            daemon_up = true;
            daemon_started = realtimeNs();
            touchAll();
        }
        if (!killed && now >= kill_at) {
            killed = true;
            killAndRestart();
        } else if (now >= next_disturbance) {
            disturb();
            next_disturbance = realtimeNs() + static_cast<uint64_t>(pause(rng) * 1e9);
        }
        for (int i = 0; i < INPUTS; ++i)
            if (!running[static_cast<size_t>(i)] &&
                now > stopped_at[static_cast<size_t>(i)] + LONGEST_STOP_NS) {
                startSource(i);
                note("source of " + inputName(i) + " started again (stopped long enough)");
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const uint64_t ended = realtimeNs();

    // --- Everything back as configured: each output returns to its preferred source.
    note("restoring every source and route");
    for (Route& r : routes)
        if (!r.present) {
            orrelctl("route add " + outputName(r.output) + " --from " + inputName(r.input) +
                     " --service Alpha --priority " + std::to_string(r.priority));
            r.present = true;
        }
    for (int i = 0; i < INPUTS; ++i)
        if (!running[static_cast<size_t>(i)])
            startSource(i);
    const uint64_t restored = Bed::waitUntil(onPreferred, static_cast<double>(GRACE_NS) / 1e9 + 15);
    EXPECT_NE(restored, 0u) << "not every output back on its preferred source";
    finishProbes();
    sampleResources();
    stalls.stop();
    watch.stop();
    for (pid_t p : lockers)
        bed.dut.stop(p);
    EXPECT_TRUE(bed.daemonRunning());
    EXPECT_EQ(unexpected_deaths, 0);
    const std::string log = readFile(bed.log);

    // --- Switches and gaps on the wire; the moments around them.
    struct Window {
        uint64_t from, to;
    };
    std::vector<std::vector<Window>> windows(OUTPUTS);
    std::vector<std::vector<double>> failovers(OUTPUTS), switches_back(OUTPUTS);
    std::vector<int> gaps(OUTPUTS, 0);
    auto priority = [&](int o, int i) {
        for (const Route& r : routes)
            if (r.output == o && r.input == i)
                return r.priority;
        return 99;
    };
    for (int o = 0; o < OUTPUTS; ++o) {
        const auto segments = watch.segments(static_cast<size_t>(o));
        for (size_t k = 1; k < segments.size(); ++k) {
            windows[o].push_back(
                {segments[k - 1].last_ns - SWITCH_BEFORE_NS, segments[k].first_ns + SWITCH_AFTER_NS});
            if (segments[k].first_ns < run_from || segments[k - 1].last_ns > ended)
                continue;
            const double took = static_cast<double>(segments[k].first_ns - segments[k - 1].last_ns) / 1e9;
            if (segments[k].source == segments[k - 1].source)
                ++gaps[o];
            else if (priority(o, segments[k].source) < priority(o, segments[k - 1].source))
                switches_back[o].push_back(took);
            else
                failovers[o].push_back(took);
        }
    }
    auto inWindow = [&](int o, uint64_t ns) {
        for (const Window& w : windows[o])
            if (ns >= w.from && ns <= w.to)
                return true;
        return false;
    };

    // --- The probes' first-priority errors: at switch moments, while an output was disturbed (it
    // had no source to carry, or a change that concerns it is not a grace old), while the machine
    // stood still, or otherwise: a fault.
    std::vector<int> errors_switch(OUTPUTS, 0), errors_without(OUTPUTS, 0), errors_stalled(OUTPUTS, 0);
    std::vector<Finding> faults;
    int reports = 0, probes_on_air = 0;
    for (const Probe& p : probes) {
        const nlohmann::json report = tsprobe::parse(readFile(p.file));
        if (report.is_discarded())
            continue;
        ++reports;
        if (report.value("packets", 0) == 0)
            continue;
        ++probes_on_air;
        // The probe's clock starts with the first datagram it took.
        const uint64_t begin = watch.firstPacketFrom(static_cast<size_t>(p.output), p.started_ns);
        const uint64_t origin = begin != 0 && begin < p.started_ns + 1000000000ull ? p.started_ns : begin;
        for (const tsprobe::Error& e : tsprobe::firstPriorityErrors(report, origin)) {
            const int o = p.output;
            if (e.ns == 0 || inWindow(o, e.ns))
                ++errors_switch[o];
            else if (!expectedAt(o, e.ns))
                ++errors_without[o];
            else if (stalls.stalledWithin(e.ns - S, e.ns + S / 100) >= S / 10)
                ++errors_stalled[o];
            else
                faults.push_back({o, e.ns, e.text});
        }
    }

    // --- Time off air while an output had a source and its grace was over.
    std::vector<int> off_air(OUTPUTS, 0), expected_seconds(OUTPUTS, 0);
    for (const Second& s : seconds)
        for (int o = 0; o < OUTPUTS; ++o) {
            if (!s.expected[o])
                continue;
            ++expected_seconds[o];
            if (!s.on_air[o] && stalls.stalledWithin(s.ns - 2 * S, s.ns) < S / 2) {
                ++off_air[o];
                faults.push_back({o, s.ns, "off air while it had a source"});
            }
        }

    // --- The table.
    printf("\n=== soak: %d minutes, seed %u, %zu disturbances, %d operator commands\n", minutes, seed,
           events.size(), commands);
    for (const std::string& e : events)
        printf("  %s\n", e.c_str());
    // Whole minutes: the last one takes the moment the loop ran over.
    const int total_minutes = std::max(1, static_cast<int>((ended - run_from + S * 30) / (S * 60)));
    auto minuteOf = [&](uint64_t ns) {
        return std::min(total_minutes - 1, static_cast<int>((ns - run_from) / (S * 60)));
    };
    std::vector<int> log_lines(static_cast<size_t>(total_minutes), 0);
    for (const daemonbed::LogLine& l : daemonbed::timedLog(log))
        if (l.ns >= run_from && l.ns < ended)
            ++log_lines[static_cast<size_t>(minuteOf(l.ns))];
    printf("\n minute  outputs on air  log lines  resident kB  descriptors  threads\n");
    for (int m = 0; m < total_minutes; ++m) {
        const uint64_t from = run_from + static_cast<uint64_t>(m) * 60 * S;
        const uint64_t to = m + 1 == total_minutes ? ended : from + 60 * S;
        double on_air = 0;
        for (int o = 0; o < OUTPUTS; ++o)
            on_air += static_cast<double>(watch.onAirWithin(static_cast<size_t>(o), from, to)) /
                      static_cast<double>(to - from);
        const Resources* last = nullptr;
        for (const Resources& r : resources)
            if (r.ns >= from && r.ns < to)
                last = &r;
        printf(" %6d  %14.2f  %9d  %11ld  %11d  %7d\n", m + 1, on_air, log_lines[static_cast<size_t>(m)],
               last ? last->rss_kb : -1L, last ? last->fds : -1, last ? last->threads : -1);
    }
    auto spread = [](std::vector<double> v) {
        if (v.empty())
            return std::string("     -");
        std::sort(v.begin(), v.end());
        return fmt("%3zu  %5.2f / %5.2f", v.size(), v[v.size() / 2], v.back());
    };
    printf(
        "\n output  failovers: n  median / max s  switches back: n  median / max s  gaps  "
        "first-priority errors: outside  at switches  disturbed  machine stalled  "
        "s expected on air  off air\n");
    for (int o = 0; o < OUTPUTS; ++o) {
        int outside = 0;
        for (const Finding& x : faults)
            outside += x.output == o && x.text != "off air while it had a source";
        printf(" %-6s  %24s  %28s  %4d  %30d  %11d  %9d  %15d  %17d  %7d\n", outputName(o).c_str(),
               spread(failovers[o]).c_str(), spread(switches_back[o]).c_str(), gaps[o], outside,
               errors_switch[o], errors_without[o], errors_stalled[o], expected_seconds[o], off_air[o]);
    }
    printf(" probes: %zu started, %d reports, %d with traffic\n", probes.size(), reports, probes_on_air);
    // Growth per daemon instance, from its first sample after a minute of life to its last.
    for (int k = 1; k <= instance; ++k) {
        const uint64_t life_from = k == 1 ? first_start : killed_at;
        const Resources* base = nullptr;
        const Resources* last = nullptr;
        for (const Resources& r : resources) {
            if (r.instance != k)
                continue;
            if (base == nullptr && r.ns >= life_from + 60 * S)
                base = &r;
            last = &r;
        }
        if (base == nullptr || last == nullptr || last == base) {
            printf(" daemon %d: lived too short for growth after its first minute\n", k);
            continue;
        }
        printf(
            " daemon %d: after its first minute, over %.0f s: resident %+.1f %% (%ld -> %ld kB), descriptors "
            "%+d (%d -> %d), threads %+d (%d -> %d)\n",
            k, static_cast<double>(last->ns - base->ns) / 1e9,
            100.0 * static_cast<double>(last->rss_kb - base->rss_kb) / static_cast<double>(base->rss_kb),
            base->rss_kb, last->rss_kb, last->fds - base->fds, base->fds, last->fds,
            last->threads - base->threads, base->threads, last->threads);
        // Descriptors and threads come with streams, which the soak restores: none may be left over.
        EXPECT_LE(last->fds, base->fds + 2) << "daemon " << k << " descriptors";
        EXPECT_EQ(last->threads, base->threads) << "daemon " << k << " threads";
    }
    std::vector<uint64_t> stall_lengths;
    for (const auto& st : stalls.stalls())
        stall_lengths.push_back(st.to_ns - st.from_ns);
    printf(" the machine stood still %zu times, at most %.0f ms\n", stall_lengths.size(),
           stall_lengths.empty()
               ? 0.0
               : static_cast<double>(*std::max_element(stall_lengths.begin(), stall_lengths.end())) / 1e6);

    for (const Finding& f : faults)
        ADD_FAILURE() << outputName(f.output) << " at " << static_cast<double>(f.ns - run_from) / 1e9
                      << " s: " << f.text;
    EXPECT_GT(probes_on_air, 0);
    EXPECT_EQ(log.find("Check failed"), std::string::npos);
    for (const daemonbed::LogLine& l : daemonbed::timedLog(log))
        EXPECT_FALSE(l.text[0] == 'F' && daemonbed::logTimeNs(l.text) != 0) << l.text;
}

}  // namespace
