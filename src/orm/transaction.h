#pragma once

#include <sqlite3.h>

// One immediate transaction: the write lock is taken at construction, so that a busy database
// fails here and not halfway through the work. Unless committed, the transaction is rolled back
// when the object goes, on every path, so that no failure leaves the lock held.
class Transaction {
  public:
    // Throws DatabaseException with SQLite's message.
    explicit Transaction(sqlite3* db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // On failure rolls back and throws DatabaseException with the commit's message.
    void commit();
    // Failure is only logged.
    void rollback();

  private:
    sqlite3* db;
    const char* command;
    bool open = false;
};
