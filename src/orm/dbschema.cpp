/*
 * Gives the schema SQL for the configuration or status database and creates a new database file
 * from it. The file is made exclusively with open() first, then a connection runs the schema, and
 * any failure unlinks the file before rethrowing.
 */
#include "dbschema.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "databaseexception.h"
#include "db.h"
#include "dbschemas.h"
#include "utils.h"

const char* schemaText(DatabaseSchema which) {
    // Any value other than SCHEMA_STATUS gives the configuration schema.
    return which == SCHEMA_STATUS ? ORREL_STATUS_SCHEMA : ORREL_CONFIG_SCHEMA;
}

void createDatabaseFromSchema(const std::string& path, DatabaseSchema which) {
    // Created here, exclusively, so that the connection below can only ever open our new file.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw DatabaseException(
            utils::string_format("cannot create \"%s\": %s", path.c_str(), std::strerror(errno)));
    }
    close(fd);
    try {
        Db db(path, false);
        db.exec(schemaText(which));
    } catch (...) {
        unlink(path.c_str());
        throw;
    }
}
