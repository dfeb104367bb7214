// Runs the daemon binary as an operator would and checks what it prints. Start-up failures are
// provoked for real: a seccomp filter in the child makes chosen system calls fail before the
// daemon is executed, and the start-up steps that need a usable interface run on the loopback
// interface of a network namespace of the child's own (the OrrelOwnNetwork tests, run with the
// network test bed), where the daemon also runs until it is stopped.
#include <dirent.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orm/dbschema.h"
#include "realtime.h"

namespace {

struct Result {
    std::string out;
    int status;
};

Result run(const std::string& args) {
    std::string cmd = std::string(ORREL_BINARY) + " " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    Result r{"", -1};
    if (p == nullptr)
        return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        r.out.append(buf.data(), n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    std::string l;
    while (std::getline(in, l))
        v.push_back(l);
    return v;
}

void expectReport(const std::string& out) {
    auto l = lines(out);
    ASSERT_EQ(l.size(), 9u) << out;
    EXPECT_TRUE(std::regex_match(l[0], std::regex("Version [0-9]+\\.[0-9]+\\.[0-9]+"))) << l[0];
    EXPECT_EQ(l[1], "");
    EXPECT_EQ(l[2].rfind("  repository: ", 0), 0u) << l[2];
    EXPECT_EQ(l[3].rfind("   changeset: ", 0), 0u) << l[3];
    EXPECT_EQ(l[4].rfind("last changed: ", 0), 0u) << l[4];
    EXPECT_EQ(l[5].rfind("          by: ", 0), 0u) << l[5];
    EXPECT_EQ(l[6], "");
    EXPECT_TRUE(std::regex_match(l[7], std::regex("Release built .+ using GCC [0-9]+\\.[0-9]+\\.[0-9]+")))
        << l[7];
    EXPECT_TRUE(std::regex_match(l[8], std::regex("at .+ by .*"))) << l[8];
}

TEST(Orrel, InfoPrintsReportAndExits) {
    Result r = run("--info --cfg_db=/nonexistent/cfg.db --status_db=/nonexistent/status.db --rxif=nosuchif");
    EXPECT_EQ(r.status, 0);
    expectReport(r.out);
}

TEST(Orrel, InfoWithDaemonStaysInForeground) {
    Result r = run("--info --daemon");
    EXPECT_EQ(r.status, 0);
    expectReport(r.out);
}

TEST(Orrel, HelpListsEveryFlagWithDefault) {
    Result r = run("--help");
    // gflags wraps long lines; compare with all white space runs folded to one blank.
    std::string help = std::regex_replace(r.out, std::regex("\\s+"), " ");
    struct Flag {
        const char* name;
        const char* help;
        const char* type;
        const char* def;
    };
    const Flag flags[] = {
        {"info", "Print verbose version information and exit", "bool", "false"},
        {"daemon", "Run as a daemon", "bool", "false"},
        {"rxif", "RX ethernet interfaces, comma separated", "string", "\"eth1\""},
        {"txif", "TX ethernet interfaces, comma separated", "string", "\"eth1\""},
        {"cfg_db", "Full path (including filename) to configuration database", "string",
         "\"/etc/mux/mux_config.db\""},
        {"status_db", "Full path (including filename) to status database", "string",
         "\"/etc/mux/mux_status.db\""},
        {"saveinput", "Save input stream to file", "string", "\"\""},
        {"pcr_verbose_sid", "Verbose PCR debug for this SID", "int32", "-1"},
        {"tx_verbose_sid", "Verbose PCR debug for this SID", "int32", "-1"},
        {"non_pcr_interframe_gap", "Minimal interframe gap for outgoing ethernet frames (in TSC units).",
         "int32", "2200"},
        {"tx_delay", "Insert delay for outgoing packets in [ms]", "int32", "150"},
    };
    for (const auto& f : flags) {
        std::string expected =
            std::string("-") + f.name + " (" + f.help + ") type: " + f.type + " default: " + f.def;
        EXPECT_NE(help.find(expected), std::string::npos) << "missing: " << expected;
    }
}

// A system call the child's seccomp filter refuses with `error`, when its arguments (low 32
// bits) equal the values given.
struct Refusal {
    int nr;
    int error;
    std::vector<std::pair<unsigned, uint32_t>> args;  // argument index, value
};

// What the daemon wrote to standard error until it ended, and how it ended.
struct DaemonRun {
    std::string err;
    int status = -1;
    bool signaled(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
};

#if defined(__x86_64__)
bool installRefusals(const std::vector<Refusal>& refusals) {
    std::vector<sock_filter> f;
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    for (const Refusal& r : refusals) {
        // Load the number; on a match test each argument; any mismatch goes to the next block.
        const unsigned size = 3 + 2 * static_cast<unsigned>(r.args.size());
        f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(r.nr), 0,
                             static_cast<uint8_t>(size - 2)));
        for (unsigned j = 0; j < r.args.size(); ++j) {
            f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                                 static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * r.args[j].first)));
            f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, r.args[j].second, 0,
                                 static_cast<uint8_t>(size - (3 + 2 * j) - 1)));
        }
        f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(r.error) & 0xFFFF)));
    }
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}
#endif

// Runs the daemon with `args`, in a network namespace of its own when `own_network`, with the
// refusals in force. Standard error is read until every process that holds it (a detached
// daemon too) has let go of it; the bound only ends a run that never does.
DaemonRun runDaemon(const std::vector<std::string>& args, const std::vector<Refusal>& refusals = {},
                    bool own_network = false) {
    DaemonRun daemon;
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0)
        return daemon;
    const pid_t pid = fork();
    if (pid == 0) {
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        dup2(err[1], STDERR_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        if (own_network && unshare(CLONE_NEWNET) != 0)
            _exit(90);
#if defined(__x86_64__)
        if (!refusals.empty() && !installRefusals(refusals))
            _exit(91);
#else
        if (!refusals.empty())
            _exit(91);
#endif
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(ORREL_BINARY));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(ORREL_BINARY, argv.data());
        _exit(92);
    }
    close(err[1]);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    char buf[4096];
    for (;;) {
        pollfd p{err[0], POLLIN, 0};
        if (std::chrono::steady_clock::now() > give_up) {
            kill(pid, SIGKILL);
            break;
        }
        if (poll(&p, 1, 1000) <= 0)
            continue;
        const ssize_t n = read(err[0], buf, sizeof(buf));
        if (n <= 0)
            break;
        daemon.err.append(buf, static_cast<size_t>(n));
    }
    close(err[0]);
    waitpid(pid, &daemon.status, 0);
    return daemon;
}

long long offsetNow() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(realtime::get_tsc() * realtime::NS_PER_TICK) -
           (static_cast<long long>(ts.tv_sec) * 1000000000ll + ts.tv_nsec);
}

// The offset between the receive clock (here the real-time clock) and the time base is negative,
// and its microseconds are the ticks divided by 50.
TEST(Orrel, TimeBaseOffsetIsLoggedSigned) {
    const long long before = offsetNow();
    const DaemonRun daemon = runDaemon({"--logtostderr", "--rxif=nosuchif", "--txif=nosuchif"});
    const long long after = offsetNow();
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(daemon.err, m,
                          std::regex("receive clock CLOCK_REALTIME: time base - receive clock (-?[0-9]+) ns "
                                     "\\((-?[0-9]+) us\\)")))
        << daemon.err;
    const long long ns = std::stoll(m[1]);
    EXPECT_LT(ns, 0);
    // The two clocks move apart only by slewing between the readings.
    EXPECT_GE(ns, std::min(before, after) - 1000000000);
    EXPECT_LE(ns, std::max(before, after) + 1000000000);
    EXPECT_EQ(std::stoll(m[2]), ns / 1000);
    EXPECT_TRUE(daemon.signaled(SIGABRT));
    EXPECT_NE(daemon.err.find("cannot init network engine"), std::string::npos);
}

// Detached, the daemon creates its files without write permission for group and others.
TEST(Orrel, DetachedDaemonCreatesNoFilesWritableByOthers) {
    char tmpl[] = "/tmp/orrel_daemon.XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const DaemonRun daemon =
        runDaemon({"--daemon", "--log_dir=" + dir, "--rxif=nosuchif", "--txif=nosuchif"});
    EXPECT_EQ(daemon.status, 0);  // the parent
    // The detached child ends at the failed initialisation; its log shows when.
    std::vector<std::string> files;
    bool ended = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ended && std::chrono::steady_clock::now() < give_up) {
        files.clear();
        DIR* d = opendir(dir.c_str());
        ASSERT_NE(d, nullptr);
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            files.push_back(dir + "/" + name);
            std::ifstream in(files.back());
            const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            ended = ended || content.find("cannot init network engine") != std::string::npos;
        }
        closedir(d);
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(ended);
    for (const std::string& f : files) {
        struct stat st;
        ASSERT_EQ(lstat(f.c_str(), &st), 0) << f;
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(st.st_mode & 022, 0u) << f << " mode " << std::oct << (st.st_mode & 07777);
        }
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

#if defined(__x86_64__)
// When "/dev/null" cannot be opened, detaching stops with a message on the standard error it
// still has, instead of running with descriptors 0 to 2 left for the next files and sockets.
TEST(Orrel, DetachingWithoutDevNullEndsWithAMessage) {
    const DaemonRun daemon = runDaemon({"--daemon", "--logtostderr", "--rxif=nosuchif", "--txif=nosuchif"},
                                       {{__NR_openat, EACCES, {{2, O_RDWR}}}});
    EXPECT_NE(daemon.err.find("Cant open /dev/null for the standard descriptors: Permission denied"),
              std::string::npos)
        << daemon.err;
    EXPECT_EQ(daemon.err.find("cannot init network engine"), std::string::npos) << daemon.err;
}

// A kernel that refuses TPACKET_V2 rings ends start-up with a fatal line at the first ring.
TEST(OrrelOwnNetwork, KernelWithoutTpacketV2EndsStartUp) {
    const DaemonRun daemon =
        runDaemon({"--logtostderr", "--rxif=lo", "--txif=lo"},
                  {{__NR_setsockopt, EINVAL, {{1, SOL_PACKET}, {2, PACKET_VERSION}}}}, true);
    EXPECT_TRUE(daemon.signaled(SIGABRT)) << daemon.status;
    EXPECT_TRUE(std::regex_search(
        daemon.err,
        std::regex("F[0-9 :.]+.*setsockopt\\(PACKET_VERSION, TPACKET_V2\\): no TPACKET_V2 rings on this "
                   "kernel: Invalid argument")))
        << daemon.err;
    EXPECT_EQ(daemon.err.find("Running!"), std::string::npos) << daemon.err;
}

// Memory that cannot be locked is reported and start-up goes on; an engine thread that cannot be
// created ends it with a fatal line. The signal thread, created first, is missed with a warning.
TEST(OrrelOwnNetwork, UnlockedMemoryIsReportedAndAMissingEngineThreadIsFatal) {
    const DaemonRun daemon = runDaemon({"--logtostderr", "--rxif=lo", "--txif=lo"},
                                       {{__NR_mlock, ENOMEM, {}},
                                        {__NR_mlockall, ENOMEM, {}},
                                        {__NR_clone3, ENOSYS, {}},
                                        {__NR_clone, EAGAIN, {}}},
                                       true);
    EXPECT_TRUE(daemon.signaled(SIGABRT)) << daemon.status;
    EXPECT_TRUE(std::regex_search(
        daemon.err, std::regex("W[0-9 :.]+.*lo: mlock\\(stream_addr_map\\): Cannot allocate memory")))
        << daemon.err;
    EXPECT_TRUE(std::regex_search(
        daemon.err,
        std::regex("W[0-9 :.]+.*mlockall\\(MCL_CURRENT\\): memory not locked: Cannot allocate memory")))
        << daemon.err;
    EXPECT_TRUE(std::regex_search(
        daemon.err, std::regex("F[0-9 :.]+.*cannot start network engine: Resource temporarily unavailable")))
        << daemon.err;
    EXPECT_TRUE(
        std::regex_search(daemon.err, std::regex("W[0-9 :.]+.*cannot start the signal thread, SIGTERM and "
                                                 "SIGINT end the daemon uncleanly: ")))
        << daemon.err;
    EXPECT_EQ(daemon.err.find("Running!"), std::string::npos);
}

// The daemon started on the loopback interface of a network namespace of its own, on empty
// databases, running until it is signalled; its standard error goes to a file that the test
// reads as it grows.
class RunningDaemon {
  public:
    explicit RunningDaemon(const std::vector<std::string>& args) {
        char tmpl[] = "/tmp/orrel_stop.XXXXXX";
        dir_ = mkdtemp(tmpl);
        const std::string err_path = dir_ + "/stderr";
        // Empty databases: the daemon runs with nothing to do, as after installation.
        createDatabaseFromSchema(dir_ + "/cfg.db", SCHEMA_CONFIG);
        createDatabaseFromSchema(dir_ + "/status.db", SCHEMA_STATUS);
        pid_ = fork();
        if (pid_ == 0) {
            const rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int null = open("/dev/null", O_RDWR);
            if (err < 0 || null < 0 || unshare(CLONE_NEWNET) != 0)
                _exit(90);
            dup2(err, STDERR_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDIN_FILENO);
            std::vector<std::string> all = {ORREL_BINARY,
                                            "--rxif=lo",
                                            "--txif=lo",
                                            "--log_dir=" + dir_,
                                            "--cfg_db=" + dir_ + "/cfg.db",
                                            "--status_db=" + dir_ + "/status.db"};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (std::string& a : all)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(ORREL_BINARY, argv.data());
            _exit(92);
        }
    }
    ~RunningDaemon() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    RunningDaemon(const RunningDaemon&) = delete;
    RunningDaemon& operator=(const RunningDaemon&) = delete;

    std::string err() const { return readFile(dir_ + "/stderr"); }
    // What glog wrote to its INFO log file (every level), as it stands on disk.
    std::string infoLog() const { return readFile(dir_ + "/orrel.INFO"); }

    // True once start-up is done: the engine thread runs, the Muxer's threads exist and the main
    // thread sleeps in its idle loop. False when the daemon ended or the bound passed first.
    bool waitUntilIdle() {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < give_up) {
            if (waitpid(pid_, &status_, WNOHANG) == pid_) {
                reaped_ = true;
                return false;
            }
            if (hasThread("engine") && hasThread("muxer_rx") && hasThread("muxer_tx") && mainThreadSleeps())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Sends `sig` and returns how the daemon ended (the wait status); -1 when it did not end
    // within a bound far above what stopping takes.
    int signalAndWait(int sig) {
        kill(pid_, sig);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < give_up) {
            if (waitpid(pid_, &status_, WNOHANG) == pid_) {
                reaped_ = true;
                return status_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

  private:
    static std::string readFile(const std::string& path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    bool hasThread(const std::string& name) const {
        const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
        DIR* d = opendir(tasks.c_str());
        if (d == nullptr)
            return false;
        bool found = false;
        while (dirent* e = readdir(d))
            found =
                found || (e->d_name[0] != '.' && readFile(tasks + "/" + e->d_name + "/comm") == name + "\n");
        closedir(d);
        return found;
    }
    // The main thread's current system call is the sleep of the idle loop.
    bool mainThreadSleeps() const {
        const std::string call = readFile("/proc/" + std::to_string(pid_) + "/syscall");
        return call.rfind(std::to_string(SYS_clock_nanosleep) + " ", 0) == 0;
    }

    std::string dir_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

size_t count(const std::string& text, const std::regex& line) {
    return static_cast<size_t>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator()));
}

// SIGTERM (what systemd and kill send) and SIGINT (^C) stop a daemon that runs: one INFO line,
// which reaches the log file although glog buffers INFO lines, exit status 0, and no crash
// report from glog's failure handler.
TEST(OrrelOwnNetwork, StopSignalsEndTheDaemonCleanly) {
    for (const auto& [sig, name] : {std::pair<int, std::string>{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}}) {
        SCOPED_TRACE(name);
        RunningDaemon daemon({"--alsologtostderr"});
        ASSERT_TRUE(daemon.waitUntilIdle()) << daemon.err();
        const int status = daemon.signalAndWait(sig);
        ASSERT_NE(status, -1) << "still running after " << name << "\n" << daemon.err();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        const std::regex stop_line("(^|\n)I[0-9 :.]+ main\\.cpp:[0-9]+\\] Stopping on " + name + "\n");
        EXPECT_EQ(count(daemon.err(), stop_line), 1u) << daemon.err();
        EXPECT_EQ(count(daemon.infoLog(), stop_line), 1u) << daemon.infoLog();
        EXPECT_EQ(count(daemon.err(), std::regex("Stopping on")), 1u) << daemon.err();
        EXPECT_EQ(daemon.err().find("***"), std::string::npos) << daemon.err();
    }
}

// A crash still ends the daemon with glog's report and the signal, not with a clean stop.
TEST(OrrelOwnNetwork, FatalSignalsStillGetTheCrashReport) {
    RunningDaemon daemon({});
    ASSERT_TRUE(daemon.waitUntilIdle()) << daemon.err();
    const int status = daemon.signalAndWait(SIGSEGV);
    ASSERT_NE(status, -1) << daemon.err();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "wait status " << status;
    EXPECT_NE(daemon.err().find("*** SIGSEGV"), std::string::npos) << daemon.err();
    EXPECT_EQ(daemon.err().find("Stopping on"), std::string::npos) << daemon.err();
}
#endif

}  // namespace
