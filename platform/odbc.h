#ifndef SCAN_PLATFORM_ODBC_H_
#define SCAN_PLATFORM_ODBC_H_

// Thin RAII layer over the unixODBC driver manager: the environment, one
// connection and one statement handle, each released by its destructor.
// Every ODBC failure becomes a DatabaseError carrying the SQLSTATE and
// native code of the first diagnostic record and the driver's messages.
// Text crosses the narrow (8-bit) API unchanged: the system's text is UTF-8
// and the drivers are set up to speak UTF-8.

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace scan {

// Raises the DatabaseError for a failed call `what` (e.g. "SQLExecDirect")
// on `handle` of ODBC type `type`, reading the handle's diagnostic records.
[[noreturn]] void ThrowOdbcError(SQLSMALLINT type, SQLHANDLE handle,
                                 SQLRETURN rc, std::string_view what);

// Returns `rc` when it is a success (SQL_SUCCESS, SQL_SUCCESS_WITH_INFO,
// or SQL_NO_DATA when `no_data_ok`); raises the DatabaseError otherwise.
SQLRETURN CheckOdbc(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle,
                    std::string_view what, bool no_data_ok = false);

// `value` as an ODBC connection-string value: in braces, every "}" doubled,
// so that ";", "=", "{" or "}" inside it can neither end the value nor add
// attributes.
std::string OdbcQuote(std::string_view value);

// Appends "key={value};" to the connection string `out` (value quoted as
// above); appends nothing when `value` is empty, so that the data source's
// own setting applies.
void AppendOdbcAttribute(std::string& out, std::string_view key,
                         std::string_view value);

// The ODBC environment (ODBC 3 behaviour). One shared instance serves the
// whole process; connections keep it alive for as long as they live.
class OdbcEnvironment {
 public:
  OdbcEnvironment();
  ~OdbcEnvironment();
  OdbcEnvironment(const OdbcEnvironment&) = delete;
  OdbcEnvironment& operator=(const OdbcEnvironment&) = delete;

  // The process's environment, created on first use.
  static std::shared_ptr<OdbcEnvironment> Shared();

  SQLHENV handle() const { return env_; }

 private:
  SQLHENV env_ = SQL_NULL_HENV;
};

// One row of a table listing (SQLTables).
struct OdbcTableName {
  std::string catalog, schema, name, type;
};

// One connection to a data source. Closed after construction.
class OdbcConnection {
 public:
  OdbcConnection();
  ~OdbcConnection();
  OdbcConnection(const OdbcConnection&) = delete;
  OdbcConnection& operator=(const OdbcConnection&) = delete;

  // Connects with an ODBC connection string (no prompting). Raises on
  // failure and stays closed. Closes first when already open.
  void Open(const std::string& connection_string);
  // Connects to the data source `dsn`; `user` and `password` go to the
  // driver as they are, and when empty the data source's own apply.
  // Otherwise as Open.
  void Connect(std::string_view dsn, std::string_view user,
               std::string_view password);
  // The longest the driver may take to log in, in seconds, for the opens
  // that follow (SQL_ATTR_LOGIN_TIMEOUT); 0, the default, leaves it to the
  // driver. A driver that refuses the attribute logs in without it.
  void SetLoginTimeout(int seconds) { login_timeout_ = seconds; }

  // Rolls back an open transaction, disconnects and frees the handle. Never
  // raises; does nothing when closed.
  void Close();
  bool IsOpen() const { return dbc_ != SQL_NULL_HDBC; }
  // True when the driver reports that the connection to the server is lost
  // (SQL_ATTR_CONNECTION_DEAD); false while it works, when the driver cannot
  // tell, and when closed. Asks the driver only: sends nothing.
  bool IsDead() const;

  // Autocommit on (the default after Open) commits every statement by
  // itself; off starts a transaction that Commit or Rollback ends.
  void SetAutocommit(bool on);
  bool Autocommit() const { return autocommit_; }
  void Commit();
  void Rollback();

  // Runs one statement, discarding any result set. A statement that
  // touches no row (SQL_NO_DATA) succeeds.
  void ExecDirect(std::string_view sql);

  // The database engine's name as the driver reports it ("SQLite",
  // "PostgreSQL", ...).
  std::string DbmsName() const;

  // Tables of the data source whose type is one of `types` (a comma list
  // such as "TABLE,VIEW"), as the driver lists them.
  std::vector<OdbcTableName> Tables(std::string_view types);

  SQLHDBC handle() const { return dbc_; }

 private:
  template <typename ConnectCall>
  void OpenWith(const char* what, ConnectCall call);
  void Require() const;  // raises when closed

  std::shared_ptr<OdbcEnvironment> env_;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  bool autocommit_ = true;
  int login_timeout_ = 0;
};

// A result column as the driver describes it.
struct OdbcColumn {
  std::string name;
  SQLSMALLINT sql_type = 0;
  SQLULEN size = 0;
  SQLSMALLINT digits = 0;
};

// Values for the "?" markers of one statement, as a table: one column per
// marker, in marker order, and one row per execution (a parameter array).
// Values travel to the driver as typed data, never as SQL text, so no text
// can change the statement on any engine. Texts are bytes (UTF-8), held by
// copy; a NUL inside one ends it for some drivers.
class OdbcParams {
 public:
  enum class Kind : uint8_t { kInteger, kText };
  explicit OdbcParams(std::vector<Kind> columns);

  // Starts a new row, every value of it NULL, and makes it the current one.
  void AddRow();
  // Set a value of the current row; `column` from 0. Raises
  // std::logic_error when there is no row, the column does not exist or is
  // of the other kind.
  void SetInt(size_t column, int64_t value);
  void SetText(size_t column, std::string_view value);
  void SetNull(size_t column);
  // Drops every row, keeping the columns (and the memory, for reuse).
  void ClearRows();

  // Values of row `row` (from 0) as set; a NULL reads as 0 or empty.
  bool IsNull(size_t row, size_t column) const { return cols_[column].ind[row] == SQL_NULL_DATA; }
  int64_t Int(size_t row, size_t column) const { return cols_[column].ints[row]; }
  std::string_view Text(size_t row, size_t column) const { return cols_[column].texts[row]; }

  size_t Columns() const { return kinds_.size(); }
  size_t Rows() const { return rows_; }
  Kind KindOf(size_t column) const { return kinds_[column]; }

 private:
  friend class OdbcStatement;
  struct Column {
    std::vector<int64_t> ints;
    std::vector<std::string> texts;
    std::vector<SQLLEN> ind;  // byte length, or SQL_NULL_DATA
    // Column-wise buffer of the texts, built when bound: rows of `width`.
    std::vector<char> packed;
    SQLLEN width = 0;
  };
  Column& Cell(size_t column, Kind kind);

  std::vector<Kind> kinds_;
  std::vector<Column> cols_;
  size_t rows_ = 0;
};

// One statement handle on an open connection.
class OdbcStatement {
 public:
  explicit OdbcStatement(OdbcConnection& connection);
  ~OdbcStatement();
  OdbcStatement(const OdbcStatement&) = delete;
  OdbcStatement& operator=(const OdbcStatement&) = delete;

  // Runs `sql` at once; SQL_NO_DATA (no row touched) counts as success.
  void ExecDirect(std::string_view sql);
  // Prepares `sql`, then runs the prepared statement.
  void Prepare(std::string_view sql);  // also forgets ExecuteParams' text
  void Execute();

  // Prepares `sql` (unless it is the text this statement last prepared this
  // way) and runs it once per row of `params`: as one parameter array when
  // the driver takes arrays, row by row otherwise. Every row must succeed:
  // the first failing row raises its DatabaseError (what the rows before it
  // did stays in the caller's transaction, for it to roll back). A result
  // set of the last row is left open for Fetch. Returns the rows touched
  // (-1 when the driver does not say).
  // SQLite's driver reading rows on demand (StepAPI) neither restarts a
  // statement without markers that runs again on its handle nor leaves its
  // read snapshot when closed: give such a statement a handle of its own
  // each time, and free it once read.
  int64_t ExecuteParams(std::string_view sql, OdbcParams& params);

  // Number of result columns of the last statement (0: no result set).
  int ResultColumns();
  OdbcColumn Describe(int column);  // column from 1

  // Moves to the next row; false past the last one.
  bool Fetch();

  // Closes the open cursor, if any, so the handle can run again.
  void CloseCursor();

  // Rows touched by the last INSERT, UPDATE or DELETE; -1 when unknown.
  int64_t RowCount();

  // Readers of the current row, column from 1, each returning false for
  // NULL. The columns of a row must be read in ascending order.
  bool GetInt64(int column, int64_t& out);
  bool GetDouble(int column, double& out);
  bool GetDate(int column, SQL_DATE_STRUCT& out);
  bool GetTime(int column, SQL_TIME_STRUCT& out);
  bool GetTimestamp(int column, SQL_TIMESTAMP_STRUCT& out);
  // Reads the whole value however long, into `out` (its capacity is reused
  // from row to row); `binary` reads bytes instead of text.
  bool GetLong(int column, std::string& out, bool binary = false);

  SQLHSTMT handle() const { return stmt_; }

 private:
  bool GetFixed(int column, SQLSMALLINT c_type, void* out, SQLLEN size);
  // Binds rows [first, first + count) of `params`, column-wise.
  void BindParams(OdbcParams& params, size_t first, size_t count);
  // Runs the bound rows as one array of `count`; false when the driver
  // refuses arrays (nothing ran then).
  bool ExecuteArray(size_t count, int64_t& touched);
  void ResetParams();

  SQLHSTMT stmt_ = SQL_NULL_HSTMT;
  std::string prepared_;  // the text prepared for ExecuteParams
  bool arrays_refused_ = false;
};

}  // namespace scan

#endif  // SCAN_PLATFORM_ODBC_H_
