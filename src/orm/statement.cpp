/*
 * Wraps one SQLite prepared statement for the persister. The constructor prepares it or throws
 * with the connection's message, and every bind goes through check() so that a failed bind throws.
 * The column readers read the row that the last step() produced, and reset() makes the statement
 * ready to run again. The destructor finalizes the statement.
 */
#include "statement.h"

#include "databaseexception.h"

Statement::Statement(sqlite3* db_, const std::string& sql) : db(db_) {
    // The byte count includes the terminating null of c_str(). Only the first statement in `sql`
    // is prepared; with a null tail pointer, nothing reports any text after it.
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()) + 1, &stmt, nullptr) != SQLITE_OK) {
        // The message is copied before finalize, which can replace the connection's error. If
        // preparing failed, stmt may still be null.
        const std::string message = sqlite3_errmsg(db);
        sqlite3_finalize(stmt);
        throw DatabaseException(message);
    }
}

Statement::~Statement() {
    sqlite3_finalize(stmt);
}

int Statement::step() {
    return sqlite3_step(stmt);
}

void Statement::reset() {
    // The result repeats the last step's error, which its caller has already dealt with.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
}

void Statement::check(int rc) {
    if (rc != SQLITE_OK) {
        throw DatabaseException(sqlite3_errmsg(db));
    }
}

void Statement::bind(int index, int value) {
    check(sqlite3_bind_int(stmt, index, value));
}

void Statement::bind(int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so `value` may go away before step().
    check(sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
}

void Statement::bindNull(int index) {
    check(sqlite3_bind_null(stmt, index));
}

bool Statement::isNull(int column) const {
    return sqlite3_column_type(stmt, column) == SQLITE_NULL;
}

int Statement::columnInt(int column) const {
    return sqlite3_column_int(stmt, column);
}

std::string Statement::columnText(int column) const {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    if (text == nullptr) {
        return std::string();
    }
    // The length is read after column_text, so the text keeps any embedded null bytes.
    return std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt, column));
}
