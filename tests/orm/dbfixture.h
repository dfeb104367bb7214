#pragma once

// Real configuration and status databases made from the schemas in a fresh temporary directory,
// and helpers that reach them the way the management application does: through connections of
// their own, in this process or in another one.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "orm/db.h"
#include "orm/dbschema.h"
#include "orm/statement.h"

class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/orm_test.XXXXXX";
        const char* made = mkdtemp(tmpl);
        path = made ? made : "";
    }
    ~TempDir() {
        if (!path.empty()) {
            std::system(("rm -rf '" + path + "'").c_str());
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string path;
};

// Runs SQL on its own connection (foreign keys on, like every connection to these files).
inline void execSql(const std::string& path, const std::string& sql) {
    Db db(path, false);
    db.exec(sql.c_str());
}

// First column of the first row as an integer (0 when there is no row).
inline int queryInt(const std::string& path, const std::string& sql) {
    Db db(path, true);
    Statement stmt(db.handle(), sql);
    return stmt.step() == SQLITE_ROW ? stmt.columnInt(0) : 0;
}

// Every row, columns separated by "|", NULL as "NULL", rows by "\n".
inline std::string queryRows(const std::string& path, const std::string& sql) {
    Db db(path, true);
    Statement stmt(db.handle(), sql);
    std::string out;
    while (stmt.step() == SQLITE_ROW) {
        const int columns = sqlite3_column_count(stmt.handle());
        for (int c = 0; c < columns; ++c) {
            out += (c ? "|" : "") + (stmt.isNull(c) ? std::string("NULL") : stmt.columnText(c));
        }
        out += "\n";
    }
    return out;
}

class DbFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        cfg = dir.path + "/mux_config.db";
        status = dir.path + "/mux_status.db";
        lock = dir.path + "/data.db.lock";
        createDatabaseFromSchema(cfg, SCHEMA_CONFIG);
        createDatabaseFromSchema(status, SCHEMA_STATUS);
    }

    TempDir dir;
    std::string cfg;
    std::string status;
    std::string lock;
};

// Another process that works on a database file with a connection of its own; it stands for the
// management application. It is forked at construction, while this process has no connection
// open (as SQLite requires of a fork), and waits for its first command.
class OtherProcess {
  public:
    OtherProcess() = default;
    virtual ~OtherProcess() { stopChild(); }
    OtherProcess(const OtherProcess&) = delete;
    OtherProcess& operator=(const OtherProcess&) = delete;

  protected:
    // Called at the end of the derived class's constructor.
    void spawn() {
        int to_child[2];
        int from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) {
            return;
        }
        pid = fork();
        if (pid == 0) {
            close(to_child[1]);
            close(from_child[0]);
            char c;
            const bool go = ::read(to_child[0], &c, 1) == 1;
            _exit(go ? child(to_child[0], from_child[1]) : 1);
        }
        close(to_child[0]);
        close(from_child[1]);
        command_fd = to_child[1];
        reply_fd = from_child[0];
    }

    // Runs in the child: `commands` delivers the byte of stop() (or end of file), `replies`
    // carries what the child reports. Returns the exit status.
    virtual int child(int commands, int replies) = 0;

    bool send() {
        const char c = 'g';
        return pid > 0 && ::write(command_fd, &c, 1) == 1;
    }
    // Reads exactly `len` bytes of the child's reply.
    bool receive(void* data, size_t len) {
        char* p = static_cast<char*>(data);
        while (len > 0) {
            const ssize_t n = ::read(reply_fd, p, len);
            if (n <= 0) {
                return false;
            }
            p += n;
            len -= static_cast<size_t>(n);
        }
        return true;
    }
    // Sends the stop byte (unless `stop` is false) and waits for the child; true when it exited
    // with status 0.
    bool stopChild(bool stop = true) {
        if (pid <= 0) {
            return false;
        }
        if (stop) {
            send();
        }
        close(command_fd);
        int wstatus = 0;
        const bool waited = waitpid(pid, &wstatus, 0) == pid;
        close(reply_fd);
        pid = -1;
        return waited && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
    }

    pid_t pid = -1;

  private:
    int command_fd = -1;
    int reply_fd = -1;
};

// Holds a write transaction ("BEGIN IMMEDIATE;" or "BEGIN EXCLUSIVE;") from hold() to release().
class LockHolder : public OtherProcess {
  public:
    LockHolder(const std::string& path_, const std::string& begin_) : path(path_), begin(begin_) { spawn(); }
    ~LockHolder() override { stopChild(); }

    // True once the other process holds the lock.
    bool hold() {
        char result = 'n';
        return send() && receive(&result, 1) && result == 'y';
    }
    // Commits the other process's transaction; true when it committed and exited cleanly.
    bool release() { return stopChild(); }

  protected:
    int child(int commands, int replies) override {
        sqlite3* db = nullptr;
        int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_exec(db, begin.c_str(), nullptr, nullptr, nullptr);
        }
        const char result = rc == SQLITE_OK ? 'y' : 'n';
        char c;
        if (::write(replies, &result, 1) != 1 || result != 'y' || ::read(commands, &c, 1) < 0) {
            return 1;
        }
        rc = sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        return rc == SQLITE_OK ? 0 : 1;
    }

  private:
    std::string path;
    std::string begin;
};
