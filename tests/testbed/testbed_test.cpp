/*
 * Checks the test bed on a machine where namespaces can be made: unique names, veth ends visible
 * only in their own namespace, addresses and routes, captured command output, must throwing, and
 * entry and return compared by the inode of the thread's namespace file. It also checks that a
 * spawned program is ended by a signal, and that a death-test child killed by SIGTERM still
 * removes its namespace.
 */
#include "testbed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>

namespace {

bool namespaceExists(const std::string& name) {
    struct stat st;
    return stat(("/run/netns/" + name).c_str(), &st) == 0;
}

// The inode of this file identifies the thread's network namespace; EXPECT rather than ASSERT,
// since the function returns a value.
ino_t currentNetns() {
    struct stat st;
    EXPECT_EQ(stat("/proc/thread-self/ns/net", &st), 0);
    return st.st_ino;
}

TEST(Testbed, NamespacesVethsAndEntry) {
    std::string name;
    {
        testbed::Namespace left("left"), right("right");
        name = left.name();
        EXPECT_TRUE(namespaceExists(name));
        EXPECT_NE(left.name(), right.name());
        testbed::Veth veth = testbed::connect(left, right);
        EXPECT_LE(veth.a.size(), 15u);
        EXPECT_EQ(left.exec("ip link show " + veth.a + " | grep -q UP"), 0);
        EXPECT_EQ(right.exec("ip link show " + veth.b + " | grep -q UP"), 0);
        // End b was moved into `right` when made, so `left` has no such link.
        EXPECT_NE(left.exec("ip link show " + veth.b + " 2>/dev/null"), 0);
        left.addAddress(veth.a, "198.18.1.1/24");
        right.addAddress(veth.b, "198.18.1.2/24");
        left.addRoute("239.0.0.0/8", veth.a);
        std::string out;
        EXPECT_EQ(left.exec("ip route get 239.1.1.1", &out), 0);
        EXPECT_NE(out.find("dev " + veth.a), std::string::npos) << out;
        EXPECT_EQ(left.exec("ip route get 198.18.1.2", &out), 0);
        EXPECT_NE(out.find("dev " + veth.a), std::string::npos) << out;
        EXPECT_EQ(right.exec("echo hello", &out), 0);
        EXPECT_EQ(out, "hello\n");
        // "false" exits with 1, which must turns into an exception.
        EXPECT_THROW(left.must("false"), std::runtime_error);

        const ino_t home = currentNetns();
        {
            testbed::EnterNamespace in(left);
            EXPECT_NE(currentNetns(), home);
        }
        EXPECT_EQ(currentNetns(), home);
    }
    // Both destructors ran at the closing brace, deleting the namespaces.
    EXPECT_FALSE(namespaceExists(name));
}

TEST(Testbed, SpawnedProgramsAreStopped) {
    testbed::Namespace ns("spawn");
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = ns.spawn("sleep 30");
    ASSERT_GT(pid, 0);
    // Signal 0 only probes that the process exists.
    EXPECT_EQ(kill(pid, 0), 0);
    // Ended by a signal, long before the command would have ended by itself (stop grants 2 s
    // before it kills).
    EXPECT_EQ(ns.stop(pid), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // Once stop has reaped the child its pid no longer exists.
    EXPECT_NE(kill(pid, 0), 0);
}

// A test that dies of a signal still removes what it made.
TEST(Testbed, RemovedWhenTheProcessDiesOfASignal) {
    // The name travels through a file because the death-test child's memory is lost when it dies.
    char path[] = "/tmp/orrel_testbed_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // The handler deletes the namespace and raises SIGTERM again, so the child dies of that
    // signal, as KilledBySignal requires.
    EXPECT_EXIT(
        {
            testbed::Namespace ns("doomed");
            std::ofstream(path) << ns.name();
            raise(SIGTERM);
        },
        ::testing::KilledBySignal(SIGTERM), "");
    std::string name;
    std::ifstream(path) >> name;
    unlink(path);
    ASSERT_FALSE(name.empty());
    EXPECT_FALSE(namespaceExists(name)) << name;
}

}  // namespace
