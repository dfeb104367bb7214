// The installed daemon run the way its unit runs it, but as an ordinary user: only the
// capabilities the unit grants (kept across the change of user as ambient ones) and no new
// privileges, on a veth pair of the test bed. This is what tells whether the service can do
// without full root: the engine must come up with nothing refused, and stop cleanly.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>

#include "orm/dbschema.h"
#include "testbed.h"

namespace {

// The unit's CapabilityBoundingSet, in setpriv's spelling.
const std::string UNIT_CAPS = "net_raw,net_admin,ipc_lock,sys_nice";
// The same as bits of /proc/PID/status: CAP_NET_ADMIN 12, CAP_NET_RAW 13, CAP_IPC_LOCK 14,
// CAP_SYS_NICE 23.
constexpr unsigned long long UNIT_CAP_BITS = (1ull << 12) | (1ull << 13) | (1ull << 14) | (1ull << 23);
constexpr int NOBODY = 65534;

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A field of /proc/PID/status, e.g. "CapEff"; empty when absent.
std::string statusField(pid_t pid, const std::string& field) {
    std::smatch m;
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    return std::regex_search(status, m, std::regex("(^|\n)" + field + ":\t([^\n]*)")) ? m[2].str() : "";
}

pid_t threadNamed(pid_t pid, const std::string& name) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr)
        return 0;
    pid_t found = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.' && readFile(tasks + "/" + entry->d_name + "/comm") == name + "\n")
            found = static_cast<pid_t>(atoi(entry->d_name));
    }
    closedir(dir);
    return found;
}

class InstalledService : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orrel_service.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // The daemon's user must reach the installed program and its own data directory.
        ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
        std::string out;
        ASSERT_EQ(
            testbed::run("DESTDIR='" + root_ + "' '" CMAKE_COMMAND "' --install '" ORREL_BUILD_DIR "' 2>&1",
                         &out),
            0)
            << out;
        data_ = root_ + "/data";
        ASSERT_EQ(mkdir(data_.c_str(), 0755), 0);
        ASSERT_EQ(chown(data_.c_str(), NOBODY, NOBODY), 0);
        // Empty databases of the daemon's user, as after `orrelctl init`: it runs with nothing to
        // do instead of ending on a database it cannot open.
        for (const auto& [name, schema] :
             {std::pair<const char*, DatabaseSchema>{"/mux_config.db", SCHEMA_CONFIG},
              {"/mux_status.db", SCHEMA_STATUS}}) {
            createDatabaseFromSchema(data_ + name, schema);
            ASSERT_EQ(chown((data_ + name).c_str(), NOBODY, NOBODY), 0);
        }
    }
    void TearDown() override {
        if (!root_.empty())
            testbed::run("rm -rf '" + root_ + "'");
    }

    // Starts the installed daemon in `ns` as user nobody with `caps` (setpriv's list) as its
    // inheritable, ambient and bounding sets; standard error goes to data_/log.
    pid_t start(testbed::Namespace& ns, const testbed::Veth& veth, const std::string& caps) {
        const std::string set = "-all," + std::regex_replace(caps, std::regex("([a-z_]+)"), "+$1");
        return ns.spawn(
            "exec setpriv --reuid=" + std::to_string(NOBODY) + " --regid=" + std::to_string(NOBODY) +
            " --clear-groups --no-new-privs --inh-caps=" + set + " --ambient-caps=" + set +
            " --bounding-set=" + set + " " + root_ + ORREL_INSTALLED_DAEMON + " --rxif=" + veth.a +
            " --txif=" + veth.b + " --cfg_db=" + data_ + "/mux_config.db --status_db=" + data_ +
            "/mux_status.db --engine_rt_priority=10 --logtostderr >/dev/null 2>" + data_ + "/log");
    }
    std::string log() const { return readFile(data_ + "/log"); }

    // Waits for the engine thread or for the daemon's end; true when it runs. `status` is the
    // wait status once it ended.
    bool waitForEngine(pid_t pid, int* status) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < give_up) {
            if (waitpid(pid, status, WNOHANG) == pid)
                return false;
            if (log().find("Running!") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::string root_;
    std::string data_;
};

TEST_F(InstalledService, RunsAsAnOrdinaryUserWithTheUnitsCapabilities) {
    testbed::Namespace ns("svc");
    const testbed::Veth veth = testbed::connect(ns, ns);
    const pid_t pid = start(ns, veth, UNIT_CAPS);
    int status = 0;
    ASSERT_TRUE(waitForEngine(pid, &status)) << "wait status " << status << "\n" << log();

    EXPECT_EQ(statusField(pid, "Uid"), "65534\t65534\t65534\t65534");
    EXPECT_EQ(std::stoull(statusField(pid, "CapEff"), nullptr, 16), UNIT_CAP_BITS);
    EXPECT_EQ(statusField(pid, "NoNewPrivs"), "1");
    // Scheduling: the engine on its core under the real-time policy.
    const pid_t engine = threadNamed(pid, "engine");
    ASSERT_GT(engine, 0);
    EXPECT_EQ(sched_getscheduler(engine), SCHED_FIFO);
    const std::string started = log();
    EXPECT_NE(started.find("engine thread runs SCHED_FIFO priority 10"), std::string::npos) << started;
    EXPECT_NE(started.find("CPU affinity set to core 1"), std::string::npos) << started;
    // Memory locking, packet sockets, interface settings: nothing refused, nothing left unlocked.
    EXPECT_EQ(started.find("Operation not permitted"), std::string::npos) << started;
    EXPECT_EQ(started.find("not locked"), std::string::npos) << started;
    EXPECT_EQ(started.find("mlock("), std::string::npos) << started;

    // The unit stops it with SIGTERM.
    kill(pid, SIGTERM);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n" << log();
    ns.stop(pid);
}

// The check above can fail: without packet sockets the engine cannot start.
TEST_F(InstalledService, WithoutRawSocketsTheEngineCannotStart) {
    testbed::Namespace ns("svc");
    const testbed::Veth veth = testbed::connect(ns, ns);
    const pid_t pid = start(ns, veth, "net_admin,ipc_lock,sys_nice");
    int status = 0;
    EXPECT_FALSE(waitForEngine(pid, &status)) << log();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "wait status " << status;
    EXPECT_NE(log().find("Operation not permitted"), std::string::npos) << log();
    ns.stop(pid);
}

}  // namespace
