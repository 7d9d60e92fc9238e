#ifndef SCAN_ADMIN_COPY_H_
#define SCAN_ADMIN_COPY_H_

// Moving documents from one store to another, on the same engine or
// another one, and comparing two stores. A copy can be stopped at any
// moment and run again: a document is written whole in one transaction of
// the target or not at all, and one already there is compared, not
// written again.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archive/digest.h"
#include "archive/store.h"

namespace scan {

// A data source and the login to open it with; `target`: the server it
// is read from when it lists several (a store that is written keeps
// kReadWrite).
struct StoreLogin {
  std::string dsn, user, password;
  PgServerTarget target = PgServerTarget::kReadWrite;
};

// Documents written per transaction of the target unless told otherwise.
// The copy benchmark (bench/run_copy_bench.sh) found, through ODBC, 1 to 20
// per transaction within a few percent of each other and 100 slower; on
// PostgreSQL's own protocol, at its durable defaults, 20 within 10% of 100
// (6.1 s and 5.6 s for 10,000 documents) and 1 two and a half times as
// slow, each commit waiting for the disk. 20 spares most commits while a
// failed transaction costs little to redo.
inline constexpr int kDefaultCopyBatch = 20;

struct CopyOptions {
  DocumentSelection selection;
  int batch = kDefaultCopyBatch;  // documents per transaction, 1 or more
  bool verify = false;            // read each copied document back and compare
};

struct CopySummary {
  int64_t copied = 0;     // written to the target
  int64_t skipped = 0;    // already there, equal
  int64_t conflicts = 0;  // already there, different: left as they are
  int64_t failed = 0;     // could not be written, or read back different
  int64_t bytes = 0;      // image text read from the source
  int64_t documents() const { return copied + skipped + conflicts + failed; }
};

// What a copy tells as it goes: a document left as it was in the target
// because it differs there, one that failed (with the reason), the counts
// so far after each transaction, and a note on how it writes when that is
// not the way it meant to (libpq refused, ODBC used instead).
struct CopyEvents {
  std::function<void(int32_t id)> conflict;
  std::function<void(int32_t id, const std::string& reason)> failure;
  std::function<void(const CopySummary&)> progress;
  std::function<void(const std::string& note)> note;
};

// Copies the documents `options.selection` names from `source` into
// `target` (whose tables exist), keeping ids, every header column and
// every piece row as stored. Both stores are read forward only and pieces
// are written several rows per statement, so memory stays flat. Documents
// go in transactions of `options.batch`; when one fails, each of its
// documents is tried again alone, so that one bad document fails alone.
// A target whose data source leads to PostgreSQL's ODBC driver is written
// the way the service stores uploads there (PgLoginForDataSource: a libpq
// session, the rows by COPY; a transaction's headers held until its
// commit), unless SCAN_PG_DIRECT is 0 or libpq cannot log in (then
// `events.note` hears why); every other target through ODBC.
// Raises DatabaseError when a store cannot be reached or stops answering.
CopySummary CopyDocuments(const StoreLogin& source, const StoreLogin& target,
                          const CopyOptions& options, const CopyEvents& events);

// Copies the rows of table `table` (its key the first column) from
// `source` to `target` as CopyDocuments copies documents: a row missing
// there is written, an equal one skipped, a different one left as it is
// and reported as a conflict. `table` must be an identifier.
CopySummary CopyTable(const StoreLogin& source, const StoreLogin& target,
                      const std::string& table, const CopyEvents& events);

// Both copies write the source's column names into the target's
// statements, and a value exactly as it was read: a document or row with a
// value that cannot be written as it is (a value not of its column's type,
// such as SQLite's text in an INTEGER column; a NUL inside a text) fails
// with that reason, and a column name that is no identifier raises Error.
// CheckSourceColumns raises that Error for table `table` of `source`
// before anything is written.
void CheckSourceColumns(const StoreLogin& source, const std::string& table);

// How two stores compare, document by document of the source.
enum class Difference { kMissing, kDifferent };
const char* DifferenceName(Difference d);  // "missing", "different"

struct CompareSummary {
  int64_t documents = 0;  // source documents compared
  int64_t missing = 0;    // not in the target
  int64_t different = 0;  // in the target with other values
  int64_t differences() const { return missing + different; }
};

// Compares each document `selection` names in `source` with the one of
// the same id in `target`, by checksum, reading both stores forward only
// side by side. `difference` is called for each one that is missing or
// different, `progress` after each document.
CompareSummary CompareStores(const StoreLogin& source, const StoreLogin& target,
                             const DocumentSelection& selection,
                             const std::function<void(int32_t, Difference)>& difference,
                             const std::function<void(int64_t)>& progress);

// The number of headers `selection` names in the store over `db`.
int64_t CountDocuments(DBConn& db, const DocumentSelection& selection);

}  // namespace scan

#endif  // SCAN_ADMIN_COPY_H_
