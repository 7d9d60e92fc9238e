#ifndef SCAN_DB_PIECE_ROWS_H_
#define SCAN_DB_PIECE_ROWS_H_

// Writing the piece rows of documents (table SCAN0006: id, tipo, orden
// and ten text fields dato1..dato10) in bulk, through a query object or
// as COPY streams on a libpq session. The rows join whatever transaction
// the connection runs; the writers commit nothing.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/impquery.h"
#include "db/pg_session.h"
#include "platform/odbc.h"
#include "platform/odbc_query.h"

namespace scan {

inline constexpr int kPieceFields = 10;
// The ten fields of one piece row; nullopt writes NULL.
using PieceFields = std::array<std::optional<std::string_view>, kPieceFields>;

// SCAN0006's columns, in the order of its rows' values:
// "(id,tipo,orden,dato1,...,dato10)".
std::string PieceColumnList();

// Where piece rows go, in the transaction the caller runs: Add queues a
// row (its texts copied or sent at once), Flush writes what is queued and
// raises the DatabaseError of any row the database refused. Rows still
// queued when the object goes are dropped; the caller then rolls back.
class PieceRows {
 public:
  virtual ~PieceRows() = default;
  virtual void Add(int64_t id, int32_t tipo, int32_t orden, const PieceFields& datos) = 0;
  virtual void Flush() = 0;
};

// Piece rows as COPY streams on a libpq session, in its transaction: a
// stream begins at the first Add after a Flush (none for no row), its rows
// go out in blocks as they come, and Flush ends it. No other statement may
// run on the session while a stream is open.
class PieceRowCopy : public PieceRows {
 public:
  // Into table `table` (SCAN0006's columns; the name goes into the SQL as
  // written).
  explicit PieceRowCopy(PgSession& session, std::string_view table = "SCAN0006");
  void Add(int64_t id, int32_t tipo, int32_t orden, const PieceFields& datos) override;
  void Flush() override;

 private:
  PgSession& session_;
  std::string target_;
  std::optional<PgSession::CopyIn> copy_;
};

class PieceRowWriter : public PieceRows {
 public:
  // How the rows reach the server (medians of 5 interleaved runs, the
  // 2,621 rows of one 5 MiB image in one transaction, durable servers on a
  // quiet machine, bench/piece_write_bench):
  //  - kMultiRow: one prepared insert of many rows, "values (?,..),(?,..)",
  //    run once per full group of rows (several groups as one parameter
  //    array when the shape says so); the rows left over go in one shorter
  //    statement of their own. The server runs one statement per group,
  //    not per row. Fastest on PostgreSQL (100 rows: 75 ms, against 196 for
  //    arrays and 185 for literals; 200 rows: 143), and on SQLite within
  //    the noise of the fastest (51 ms; 200 rows: 48; 60 for arrays, 73
  //    for literals).
  //  - kArrays: one prepared single-row insert, each batch bound as a
  //    parameter array (row by row where the driver takes no arrays).
  //    Fastest on MariaDB (54 ms, against 63 for 100-row inserts and 119
  //    for literals).
  //  - kPreparedRows: the same prepared insert run once per row (SQLite
  //    294 ms, PostgreSQL 338, MariaDB 193).
  //  - kLiterals: multi-row inserts with text as StrQuoted literals, the
  //    only one possible without a local ODBC connection (the remote kind).
  enum class Method : uint8_t { kArrays, kPreparedRows, kLiterals, kMultiRow };

  // How kMultiRow groups the rows: rows per statement, and statements per
  // execute (more than one: a parameter array of whole statements, which was
  // the fastest on no engine).
  struct MultiRowShape {
    size_t rows = 100;
    size_t statements = 1;
  };
  // The most rows of one kMultiRow statement: PostgreSQL's client library
  // takes the statement's parameter description (4 bytes a parameter) for
  // a lost connection above 30,000 bytes, which 577 rows pass. Larger
  // shapes are cut to this.
  static constexpr size_t kMaxMultiRows = 500;

  // Rows per batch: the rows a parameter array or a literal insert carries.
  // Arrays: 500 rows (about 1 MB of values) hold memory and MariaDB's
  // packet well below their limits; beyond that no engine got faster.
  static constexpr size_t kArrayRows = 500;
  // Literal inserts: from 1 to 20 rows per statement the time falls
  // steeply, from 20 to 100 it stays level, beyond that it rises again.
  static constexpr size_t kLiteralRows = 50;

  // The fastest method for the engine the driver names (SQL_DBMS_NAME):
  // kMultiRow for "SQLite" and "PostgreSQL", kArrays for every other.
  static Method FastestFor(std::string_view dbms_name);
  // The rows one batch of `method` carries.
  static size_t BatchRows(Method method);
  // The insert of `rows` rows into `table`, every value a "?" marker.
  static std::string InsertSql(std::string_view table, size_t rows);
  // The parameters of one row per column of SCAN0006 (integers id, tipo,
  // orden; ten texts), as Add queues them.
  static OdbcParams RowParams();
  // The parameters of InsertSql(table, rows), without rows.
  static OdbcParams WideParams(size_t rows);
  // `groups` runs of `rows` rows of `narrow` (RowParams' columns), from
  // row `first` on, each run side by side as one row of `wide`, which
  // WideParams(rows) made; its earlier rows are dropped, its memory reused.
  static void Widen(const OdbcParams& narrow, size_t first, size_t groups, size_t rows,
                    OdbcParams& wide);

  // Over `q`, into table `table` (SCAN0006's columns; the name goes into
  // the SQL as written); the fastest method for its engine, or kLiterals
  // when `q` has no local ODBC query.
  explicit PieceRowWriter(TImpQuery& q, std::string_view table = "SCAN0006");
  PieceRowWriter(TImpQuery& q, Method method, std::string_view table = "SCAN0006");
  // kMultiRow in the shape given (rows from 1 to kMaxMultiRows, which
  // keeps the parameters within every engine's limit; statements from 1).
  PieceRowWriter(TImpQuery& q, MultiRowShape shape, std::string_view table = "SCAN0006");
  PieceRowWriter(const PieceRowWriter&) = delete;
  PieceRowWriter& operator=(const PieceRowWriter&) = delete;

  Method method() const { return method_; }

  // Queues one row; writes the queued rows when a batch is full. Texts are
  // copied. Raises the DatabaseError of a failed batch (what earlier
  // batches wrote stays in the caller's transaction, for it to roll back;
  // the failed batch's rows are dropped).
  void Add(int64_t id, int32_t tipo, int32_t orden, const PieceFields& datos) override;
  // Writes the queued rows. Call it before committing; rows still queued
  // when the writer goes are dropped.
  void Flush() override;

 private:
  void FlushLiterals();
  void FlushMultiRow();

  TImpQuery& q_;
  Method method_;
  std::string table_;
  OdbcParams params_;
  std::optional<OdbcParams> wide_;  // kMultiRow's full groups, kept for reuse
  std::unique_ptr<TOdbcQuery> rest_;  // kMultiRow's last, shorter insert
  MultiRowShape shape_;
  size_t batch_;
};

}  // namespace scan

#endif  // SCAN_DB_PIECE_ROWS_H_
