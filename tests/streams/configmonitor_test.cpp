#include "streams/configmonitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "logcapture.h"

namespace {

using namespace std::chrono_literals;

// Generous: the machine is shared and may stall; a healthy monitor reacts in milliseconds.
constexpr auto DEADLINE = 30s;

class ConfigMonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/orrel_cfgmon_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        db = dir + "/mux_config.db";
    }
    void TearDown() override {
        stop();
        std::filesystem::remove_all(dir);
    }

    void start(std::chrono::milliseconds retry = 1s) {
        monitor = std::make_unique<ConfigMonitor>(
            db,
            [this] {
                std::lock_guard<std::mutex> guard(lock);
                ++wakes;
                woken.notify_all();
            },
            retry);
        thread = std::thread([this] { monitor->run(); });
    }
    void stop() {
        if (thread.joinable()) {
            monitor->stop();
            thread.join();
        }
    }

    int wakeCount() {
        std::lock_guard<std::mutex> guard(lock);
        return wakes;
    }
    bool waitForWakes(int n) {
        std::unique_lock<std::mutex> guard(lock);
        return woken.wait_for(guard, DEADLINE, [&] { return wakes >= n; });
    }
    static bool waitUntil(const std::function<bool()>& condition) {
        const auto end = std::chrono::steady_clock::now() + DEADLINE;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    void startWatching() {
        start();
        ASSERT_TRUE(waitUntil([&] { return monitor->watching(); }));
    }

    // Creates or extends a file with write(2), as any writer would.
    static void append(const std::string& path, const std::string& text = "data") {
        std::ofstream(path, std::ios::app) << text;
    }
    // Creates an empty file without writing to it.
    static void touch(const std::string& path) {
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    static struct timespec modified(const std::string& path) {
        struct stat st = {};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        return st.st_mtim;
    }

    std::string dir;
    std::string db;
    std::unique_ptr<ConfigMonitor> monitor;
    std::thread thread;
    std::mutex lock;
    std::condition_variable woken;
    int wakes = 0;
};

TEST_F(ConfigMonitorTest, WriteToTheDatabaseFileWakes) {
    LogCapture log;
    touch(db);
    startWatching();
    EXPECT_EQ(wakeCount(), 0);
    append(db);
    EXPECT_TRUE(waitForWakes(1));
    append(db);
    EXPECT_TRUE(waitForWakes(2));
    EXPECT_EQ(log.count("occured", google::GLOG_ERROR), 0) << log.text();
}

// A connection to the configuration database in WAL mode that never checkpoints, so that its
// writes reach only the log, as between two checkpoints of a management application.
class WalConnection {
  public:
    explicit WalConnection(const std::string& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
    }
    ~WalConnection() { sqlite3_close(db); }
    void exec(const std::string& sql) {
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
    }

  private:
    sqlite3* db = nullptr;
};

TEST_F(ConfigMonitorTest, WalWritesWakeWhetherTheLogExistedOrNot) {
    // The log is created by the first write after the monitor has started.
    WalConnection(db).exec("CREATE TABLE sys_config_attribute (attr_id TEXT, attr_value TEXT)");
    ASSERT_FALSE(std::filesystem::exists(db + "-wal"));  // the last connection removed it
    startWatching();
    const struct timespec before = modified(db);
    WalConnection connection(db);
    connection.exec("INSERT INTO sys_config_attribute VALUES ('mux_mode', '1')");
    ASSERT_TRUE(std::filesystem::exists(db + "-wal"));
    EXPECT_TRUE(waitForWakes(1));
    const struct timespec after = modified(db);
    EXPECT_TRUE(before.tv_sec == after.tv_sec && before.tv_nsec == after.tv_nsec) << "main file written";
    stop();

    // The log exists, with frames, before the monitor starts: only the log is watched for them.
    wakes = 0;
    startWatching();
    EXPECT_EQ(wakeCount(), 0);
    connection.exec("INSERT INTO sys_config_attribute VALUES ('mux_mode', '2')");
    EXPECT_TRUE(waitForWakes(1));
    const struct timespec still = modified(db);
    EXPECT_TRUE(before.tv_sec == still.tv_sec && before.tv_nsec == still.tv_nsec) << "main file written";
}

TEST_F(ConfigMonitorTest, ReplacedFileIsWatchedAgain) {
    const std::string replacement = dir + "/new.db";
    struct Case {
        const char* name;
        std::function<void()> replace;
    };
    const Case cases[] = {
        {"rename over it",
         [&] {
             append(replacement, "prepared elsewhere");
             ASSERT_EQ(rename(replacement.c_str(), db.c_str()), 0);
         }},
        {"delete and create",
         [&] {
             ASSERT_EQ(unlink(db.c_str()), 0);
             touch(db);
         }},
        // The watched file reports a move although the path still names it. This is also how a
        // replacement renamed into place can report its own move after the new watch is set.
        {"another name of it moved",
         [&] {
             const std::string other = dir + "/link.db";
             ASSERT_EQ(link(db.c_str(), other.c_str()), 0);
             ASSERT_EQ(rename(other.c_str(), (dir + "/moved.db").c_str()), 0);
             // The move itself changes nothing; the wake the test waits for is a write.
             append(db);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wakes = 0;
        touch(db);
        startWatching();
        // Replacing the file is a change of its own; writes to the new file are the next ones.
        c.replace();
        ASSERT_TRUE(waitForWakes(1));
        append(db);
        EXPECT_TRUE(waitForWakes(2));
        append(db);
        EXPECT_TRUE(waitForWakes(3));
        stop();
    }
}

TEST_F(ConfigMonitorTest, MissingFileIsWaitedForAndLoggedOnce) {
    LogCapture log;
    start(20ms);
    ASSERT_TRUE(waitUntil([&] { return monitor->failedAttempts() >= 3; }));
    EXPECT_FALSE(monitor->watching());
    EXPECT_EQ(log.count("Inotify exception occured: ", google::GLOG_ERROR), 1) << log.text();
    EXPECT_TRUE(log.contains(db, google::GLOG_ERROR)) << log.text();
    EXPECT_EQ(wakeCount(), 0);

    touch(db);
    ASSERT_TRUE(waitUntil([&] { return monitor->watching(); }));
    EXPECT_TRUE(waitForWakes(1));
    EXPECT_EQ(wakeCount(), 1);
    EXPECT_EQ(log.count("watching configuration database " + db), 1) << log.text();
    EXPECT_EQ(log.count("occured", google::GLOG_ERROR), 1) << log.text();
    append(db);
    EXPECT_TRUE(waitForWakes(2));
}

TEST_F(ConfigMonitorTest, StopEndsTheWaitForTheFile) {
    start(std::chrono::hours(1));
    ASSERT_TRUE(waitUntil([&] { return monitor->failedAttempts() >= 1; }));
    // A monitor that sleeps through the request keeps the test waiting until its timeout.
    stop();
    EXPECT_FALSE(thread.joinable());
    EXPECT_EQ(monitor->failedAttempts(), 1u);
}

}  // namespace
