#pragma once

#include <sqlite3.h>

#include <string>

// One prepared statement, finalized with the object. Bind indexes count from 1, columns from 0.
class Statement {
  public:
    // Throws DatabaseException with the connection's message when the SQL does not prepare.
    Statement(sqlite3* db, const std::string& sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // SQLITE_ROW, SQLITE_DONE or the error code; the message stays on the connection.
    int step();
    // Makes the statement ready to run again and clears every binding.
    void reset();

    // Bind failures throw DatabaseException.
    void bind(int index, int value);
    void bind(int index, const std::string& value);
    void bindNull(int index);

    bool isNull(int column) const;
    int columnInt(int column) const;
    // NULL reads as the empty text.
    std::string columnText(int column) const;

    sqlite3_stmt* handle() const { return stmt; }
    std::string errmsg() const { return sqlite3_errmsg(db); }

  private:
    void check(int rc);

    sqlite3* db;
    sqlite3_stmt* stmt = nullptr;
};
