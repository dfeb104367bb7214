#pragma once

#include <sqlite3.h>

#include <string>

// One SQLite connection, open for as long as the object lives. The file must exist: a connection
// never creates a database. Foreign keys are switched on and a busy database is waited for up to
// one second before a statement fails.
class Db {
  public:
    // Throws DatabaseException (after an ERROR line) when the file cannot be opened.
    Db(const std::string& path, bool readonly);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    sqlite3* handle() const { return db; }
    std::string errmsg() const { return sqlite3_errmsg(db); }
    // Runs SQL that returns no rows; throws DatabaseException with SQLite's message.
    void exec(const char* sql);

    static constexpr int BUSY_TIMEOUT_MS = 1000;

  private:
    sqlite3* db = nullptr;
};
