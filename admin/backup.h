#ifndef SCAN_ADMIN_BACKUP_H_
#define SCAN_ADMIN_BACKUP_H_

// A first store, made from the installed schema files, and a consistent
// copy of a SQLite store taken while the service writes to it.

#include <string>

#include "db/DBobj.h"

namespace scan {

// What InitStore did.
enum class InitOutcome { kCreated, kKept };

// Gives the database behind data source `dsn` the tables `table` belongs
// with (the schema file of the database's engine that creates it, its
// reference rows included) when it has none of them yet: a new SQLite
// file is created readable by its owner only. A database that already has
// `table` is left untouched (kKept). Raises DatabaseError when the data
// source cannot be reached or a statement fails, Error when no schema
// file creates the table.
InitOutcome InitStore(const std::string& dsn, const std::string& table);

// Writes a copy of the SQLite database over `db` (open) into `file`, a
// path that must not exist yet, as one read transaction sees it
// (VACUUM INTO): every commit before the copy began is in it, none that
// came after, and writers go on meanwhile. The file is readable by its
// owner only. Raises Error for another engine (which has tools of its
// own) or an existing file, DatabaseError when SQLite fails.
void BackupSqliteStore(DBConn& db, const std::string& file);

}  // namespace scan

#endif  // SCAN_ADMIN_BACKUP_H_
