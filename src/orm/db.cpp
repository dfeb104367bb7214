#include "db.h"

#include <glog/logging.h>

#include "databaseexception.h"
#include "utils.h"

Db::Db(const std::string& path, bool readonly) {
    const int flags = readonly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        db = nullptr;
        LOG(ERROR) << utils::string_format("cannot open \"%s\": %s", path.c_str(), message.c_str());
        throw DatabaseException(message);
    }
#ifdef SQLITE_DBCONFIG_DQS_DML
    // The stream query names its attribute in double quotes; builds of SQLite that no longer
    // take that as a string would reject the query.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 1, nullptr);
#endif
    char* error = nullptr;
    if (sqlite3_exec(db, "PRAGMA foreign_keys = ON;", nullptr, nullptr, &error) != SQLITE_OK) {
        LOG(ERROR) << "PRAGMA foreign_keys: " << (error ? error : sqlite3_errmsg(db));
        sqlite3_free(error);
    }
    if (sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS) != SQLITE_OK) {
        LOG(ERROR) << "busy timeout: " << sqlite3_errmsg(db);
    }
}

Db::~Db() {
    // Every statement is finalized by its owner first; a refusal here means one was leaked.
    if (db && sqlite3_close(db) != SQLITE_OK) {
        LOG(ERROR) << "cannot close database: " << sqlite3_errmsg(db);
    }
}

void Db::exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : sqlite3_errmsg(db);
        sqlite3_free(error);
        throw DatabaseException(message);
    }
}
