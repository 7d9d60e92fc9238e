#ifndef SCAN_ADMIN_SCHEMA_H_
#define SCAN_ADMIN_SCHEMA_H_

// The project's table definitions (schema/<engine>/*.sql), found and run
// against a database that lacks the tables.

#include <filesystem>
#include <string>
#include <vector>

#include "db/DBobj.h"

namespace scan {

// The schema folder for the engine behind `db` (open): "mariadb" where the
// connection object detects "MYSQL"; otherwise, where its engine table has
// no entry, by the name the driver gives its engine: "sqlite" or
// "postgresql". Raises Error naming the engine for any other.
std::string SchemaEngine(DBConn& db);

// The folder holding the schema folders: the data folder of the
// installation the program runs from (<prefix>/share/scan/schema), or,
// for a program of the build tree, the source tree's schema/.
std::filesystem::path SchemaDir();

// The schema file of folder `dir` that creates table `table` (a
// "CREATE TABLE IF NOT EXISTS <table> " line, ASCII case ignored). Raises
// Error when none does.
std::filesystem::path SchemaFileFor(const std::filesystem::path& dir, const std::string& table);

// True when every table named exists in the database over `db`.
bool HasTables(DBConn& db, const std::vector<std::string>& tables);

// Runs the CREATE, ALTER and DO statements of schema file `file`
// (statements end with ";" at the end of a line; lines starting "--" are
// comments) on `db`; its inserts of reference rows run too when
// `with_rows` is set, else they are left out. Raises Error when the file
// cannot be read, DatabaseError when a statement fails.
void CreateTables(DBConn& db, const std::filesystem::path& file, bool with_rows = false);

}  // namespace scan

#endif  // SCAN_ADMIN_SCHEMA_H_
