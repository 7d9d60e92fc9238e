#ifndef SCAN_DB_PIECE_ROWS_H_
#define SCAN_DB_PIECE_ROWS_H_

// Writing the piece rows of documents (table SCAN0006: id, tipo, orden
// and ten text fields dato1..dato10) through a query object, in bulk. The
// rows go out in batches and join whatever transaction the query's
// connection runs; the writer commits nothing.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/impquery.h"
#include "platform/odbc.h"

namespace scan {

inline constexpr int kPieceFields = 10;
// The ten fields of one piece row; nullopt writes NULL.
using PieceFields = std::array<std::optional<std::string_view>, kPieceFields>;

class PieceRowWriter {
 public:
  // How the rows reach the server (times for the 2,621 rows of one 5 MiB
  // image in one transaction, durable servers, bench/piece_write_bench):
  //  - kArrays: one prepared insert with "?" markers, each batch bound as a
  //    parameter array (row by row where the driver takes no arrays). The
  //    server parses no literal. Fastest on PostgreSQL (about half the time
  //    of literals) and MariaDB (a third to a quarter).
  //  - kPreparedRows: the same prepared insert run once per row. Fastest on
  //    SQLite, where a row costs no round trip (about 10% under arrays,
  //    20-30% under literals).
  //  - kLiterals: multi-row inserts with text as StrQuoted literals, the
  //    only one possible without a local ODBC connection (the remote kind).
  //  - kMultiRow: one prepared insert of many rows, "values (?,..),(?,..)",
  //    run once per full group of rows (several groups as one parameter
  //    array when the shape says so); the rows left over go in one shorter
  //    statement. The server runs one statement per group, not per row.
  enum class Method : uint8_t { kArrays, kPreparedRows, kLiterals, kMultiRow };

  // How kMultiRow groups the rows: rows per statement, and statements per
  // execute (more than one: a parameter array of whole statements).
  struct MultiRowShape {
    size_t rows = 100;
    size_t statements = 1;
  };

  // Rows per batch: the rows a parameter array or a literal insert carries.
  // Arrays: 500 rows (about 1 MB of values) hold memory and MariaDB's
  // packet well below their limits; beyond that no engine got faster.
  static constexpr size_t kArrayRows = 500;
  // Literal inserts: from 1 to 20 rows per statement the time falls
  // steeply, from 20 to 100 it stays level, beyond that it rises again.
  static constexpr size_t kLiteralRows = 50;

  // The fastest method for the engine the driver names (SQL_DBMS_NAME):
  // kPreparedRows for "SQLite", kArrays for every other.
  static Method FastestFor(std::string_view dbms_name);
  // The rows one batch of `method` carries.
  static size_t BatchRows(Method method);

  // Over `q`, into table `table` (SCAN0006's columns; the name goes into
  // the SQL as written); the fastest method for its engine, or kLiterals
  // when `q` has no local ODBC query.
  explicit PieceRowWriter(TImpQuery& q, std::string_view table = "SCAN0006");
  PieceRowWriter(TImpQuery& q, Method method, std::string_view table = "SCAN0006");
  // kMultiRow in the shape given (rows * 13 parameters must stay within
  // every engine's limit: 32766 on SQLite).
  PieceRowWriter(TImpQuery& q, MultiRowShape shape, std::string_view table = "SCAN0006");
  PieceRowWriter(const PieceRowWriter&) = delete;
  PieceRowWriter& operator=(const PieceRowWriter&) = delete;

  Method method() const { return method_; }

  // Queues one row; writes the queued rows when a batch is full. Texts are
  // copied. Raises the DatabaseError of a failed batch (what earlier
  // batches wrote stays in the caller's transaction, for it to roll back).
  void Add(int64_t id, int32_t tipo, int32_t orden, const PieceFields& datos);
  // Writes the queued rows. Call it before committing; rows still queued
  // when the writer goes are dropped.
  void Flush();

 private:
  void FlushLiterals();
  void FlushMultiRow();
  // Executes `groups` statements of `rows` rows each, the queued rows from
  // `first` on.
  void ExecMultiRow(size_t first, size_t groups, size_t rows);

  TImpQuery& q_;
  Method method_;
  std::string head_;  // "insert into <table> (...) values "
  OdbcParams params_;
  MultiRowShape shape_;
  size_t batch_;
};

}  // namespace scan

#endif  // SCAN_DB_PIECE_ROWS_H_
