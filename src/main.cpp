// Process entry of the orrel daemon: flags, logging, version report, daemon mode and the
// start-up sequence that brings the subsystems up before the main thread parks itself.

#include <fcntl.h>
#include <gflags/gflags.h>
#include <glog/logging.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "buildinfo.h"
#include "dvb/muxer.h"
#include "dvb/psisi/psisi_utils.h"
#include "net/linux_pf_packet/ethlinuxif.h"
#include "net/linux_pf_packet/rxdropwatch.h"
#include "orm/sqlitepersister.h"
#include "realtime.h"
#include "streams/housekeeper.h"
#include "utils.h"

DEFINE_bool(info, false, "Print verbose version information and exit");
DEFINE_bool(daemon, false, "Run as a daemon");
DEFINE_string(rxif, "eth1", "RX ethernet interfaces, comma separated");
DEFINE_string(txif, "eth1", "TX ethernet interfaces, comma separated");
DEFINE_string(cfg_db, "/etc/mux/mux_config.db", "Full path (including filename) to configuration database");
DEFINE_string(status_db, "/etc/mux/mux_status.db", "Full path (including filename) to status database");

[[noreturn]] static void start(int argc, char** argv);

// At most one line per ring in this time, however long the engine falls behind.
static constexpr unsigned RX_DROP_CHECK_SECONDS = 10;

// SIGTERM and SIGINT stop the daemon. They stay blocked in every thread and one thread of their
// own takes them with sigwait, so that stopping runs in an ordinary thread rather than in a signal
// handler, and glog's failure handler (which also claims SIGTERM) is left to real crashes.
static sigset_t stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

[[noreturn]] static void* waitForStopSignal(void*) {
    const sigset_t signals = stopSignals();
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    LOG(INFO) << "Stopping on " << (sig == SIGTERM ? "SIGTERM" : "SIGINT");
    // Nothing else needs flushing, and the other threads are not stopped: tearing down the
    // singletons under them would only risk a crash on the way out.
    google::FlushLogFiles(google::GLOG_INFO);
    _exit(0);
}

// In the process that runs the daemon: threads do not survive the fork of daemon mode. Without
// the thread the signals are let through again, so that they still end the daemon, if not cleanly.
static void startStopSignalThread() {
    pthread_t thread;
    const int result = pthread_create(&thread, nullptr, waitForStopSignal, nullptr);
    if (result != 0) {
        LOG(WARNING) << "cannot start the signal thread, SIGTERM and SIGINT end the daemon uncleanly: "
                     << strerror(result);
        const sigset_t signals = stopSignals();
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        return;
    }
    pthread_setname_np(thread, "signals");
    pthread_detach(thread);
}

template <class Clock>
static void logClockPeriod(const char* name) {
    LOG(INFO) << name << ": " << Clock::period::num << " / " << Clock::period::den;
}

[[noreturn]] static void start(int /*argc*/, char** /*argv*/) {
    startStopSignalThread();
    psisi_utils::generate_crc_table();

    logClockPeriod<std::chrono::steady_clock>("steady_clock");
    logClockPeriod<std::chrono::high_resolution_clock>("high_resolution_clock");

    LOG(INFO) << "TSC calibration: real " << realtime::tsc_calibrate() << ", assumed " << realtime::TSC_HZ;
    // Opens nothing yet: the housekeeper's thread opens the databases and reports their failures.
    auto* persister = new SqlitePersister(FLAGS_cfg_db, FLAGS_status_db);

    const std::vector<std::string> rx_interfaces = utils::split(FLAGS_rxif, ',');
    const std::vector<std::string> tx_interfaces = utils::split(FLAGS_txif, ',');
    EthLinuxIf& engine = EthLinuxIf::getInstance();
    {
        // Negative whenever the receive clock is ahead of the time base (always, against the
        // real-time clock). The engine samples it again every millisecond while it runs.
        const ReceiveClock& clock = engine.getReceiveClock();
        LOG(INFO) << "receive clock " << clock.getSourceName() << ": time base - receive clock "
                  << clock.getOffset() << " ns (" << clock.getOffset() / 1000 << " us), followed continually";
    }
    if (engine.init(rx_interfaces, tx_interfaces) != 0) {
        LOG(FATAL) << "cannot init network engine";
    }

    // Only what is mapped now: the packet-path tables are allocated by this point. Unlocked
    // pages still work, they may only fault on the packet path.
    if (mlockall(MCL_CURRENT) != 0) {
        PLOG(WARNING) << "mlockall(MCL_CURRENT): memory not locked";
    }

    const int started = engine.start();
    if (started != 0) {
        LOG(FATAL) << "cannot start network engine: " << strerror(started);
    }
    Muxer::getInstance().start();

    auto* housekeeper = new HouseKeeper();
    housekeeper->start(persister);

    // The main thread has nothing else to do: it watches for frames lost in the receive rings.
    RxDropWatch drops;
    for (unsigned r = 0; r < engine.getRxRingCount(); ++r) {
        drops.add(engine.getRxRing(r).getName(), engine.getRxRing(r).getSocket());
    }
    for (;;) {
        sleep(RX_DROP_CHECK_SECONDS);
        drops.check();
    }
}

[[noreturn]] static void run_as_daemon(int argc, char** argv) {
    pid_t pid = fork();
    if (pid < 0) {
        LOG(FATAL) << "Cant fork the process";
    }
    if (pid > 0) {
        exit(0);
    }
    // Files the daemon creates (logs, transmit histories, recordings) are not writable by others.
    umask(022);
    if (setsid() < 0) {
        LOG(FATAL) << "Cant set unique session ID";
    }
    if (chdir("/") < 0) {
        LOG(FATAL) << "Cant change directory to /";
    }
    // Opened before the standard descriptors are replaced, so that a failure can still be
    // reported. Left closed, descriptors 0 to 2 would go to the next files and sockets opened,
    // and whatever is written to standard error would land in them.
    const int fd = open("/dev/null", O_RDWR);
    if (fd < 0) {
        PLOG(FATAL) << "Cant open /dev/null for the standard descriptors";
    }
    for (int target : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (dup2(fd, target) < 0) {
            PLOG(FATAL) << "Cant redirect descriptor " << target << " to /dev/null";
        }
    }
    if (fd > STDERR_FILENO) {
        close(fd);
    }
    start(argc, argv);
}

int main(int argc, char** argv) {
    // Before any thread exists, so that every thread inherits the mask. A stop signal that
    // arrives before its thread runs stays pending until then.
    const sigset_t stop_signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    gflags::SetVersionString(buildinfo::version);
    gflags::ParseCommandLineFlags(&argc, &argv, true);
    google::InitGoogleLogging(argv[0]);
    google::InstallFailureSignalHandler();

    if (FLAGS_info) {
        utils::printVersion();
        return 0;
    }
    if (FLAGS_daemon) {
        run_as_daemon(argc, argv);
    }
    start(argc, argv);
}
