#include "transaction.h"

#include <glog/logging.h>

#include <string>

#include "databaseexception.h"

Transaction::Transaction(sqlite3* db_) : db(db_), command("BEGIN IMMEDIATE;") {
    if (sqlite3_exec(db, command, nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw DatabaseException(sqlite3_errmsg(db));
    }
    open = true;
}

Transaction::~Transaction() {
    if (open) {
        rollback();
    }
}

void Transaction::commit() {
    command = "COMMIT;";
    if (sqlite3_exec(db, command, nullptr, nullptr, nullptr) != SQLITE_OK) {
        const std::string message = sqlite3_errmsg(db);
        rollback();
        throw DatabaseException(message);
    }
    open = false;
}

void Transaction::rollback() {
    open = false;
    // Some errors (a full disk, an I/O error) make SQLite roll the transaction back itself;
    // there is nothing left to undo then.
    if (sqlite3_get_autocommit(db)) {
        return;
    }
    command = "ROLLBACK;";
    if (sqlite3_exec(db, command, nullptr, nullptr, nullptr) != SQLITE_OK) {
        LOG(WARNING) << "ROLLBACK: " << sqlite3_errmsg(db);
    }
}
