#pragma once

#include <string>

// The two databases the daemon works with.
enum DatabaseSchema : int {
    SCHEMA_CONFIG = 0,
    SCHEMA_STATUS = 1,
};

// The SQL that creates a database of that kind with every table, index and catalogue row.
const char* schemaText(DatabaseSchema which);

// Creates a new database file at `path` from the schema, for tests and tools. An existing file
// (or a link) at the path is refused and left untouched; a file that could not be completed is
// removed again. Throws DatabaseException.
void createDatabaseFromSchema(const std::string& path, DatabaseSchema which);
