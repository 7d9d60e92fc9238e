#ifndef SCAN_PLATFORM_ODBC_QUERY_H_
#define SCAN_PLATFORM_ODBC_QUERY_H_

// A forward-only query over a connection of one of the component kits: SQL
// lines, opened to read rows or executed as a statement. The kits' query
// classes (TFDQuery, TADOQuery, TSQLQuery) are this class plus their own
// settings.
//
// Rows are read one at a time as they are fetched; every column of the
// current row is read whole into its field (long text included), reusing
// the fields' buffers from row to row. When the last row has been passed
// the cursor is closed at once, releasing what the database holds for it;
// the dataset stays open at Eof.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/connection.h"
#include "platform/dataset.h"
#include "platform/odbc.h"
#include "platform/string_list.h"

namespace scan {

class TOdbcQuery : public TDataSet {
 public:
  // `connection` may be null, in which case opening and executing raise.
  // The connection is not owned and must outlive the query, or the query
  // is cut off from it when it goes (and then raises like a null one).
  explicit TOdbcQuery(TCustomConnection* connection);
  ~TOdbcQuery() override;

  TCustomConnection* Connection() const { return connection_; }

  // The statement's lines, edited in place.
  TStringList& SQL() { return sql_; }

  // Runs the lines (opening the connection when it is closed) and shows
  // the first row. Raises DatabaseError when the statement yields no
  // result set, leaving the query closed. When already open, runs again
  // only if the lines changed since they last ran.
  void Open() override;
  void Close() override;
  void Next() override;
  // Allowed only while on the first row (or on an empty result).
  void First() override;
  // The rows of the result: those read when it has been read to its end,
  // otherwise counted by running the statement once more (which a query
  // opened with bound parameters cannot: it raises DatabaseError).
  int RecordCount() override;

  // Runs the lines as a statement (closing the query first), discarding
  // any rows. A statement that touches no row succeeds. Returns the rows
  // touched, or -1 when the driver does not say.
  int64_t ExecSQL();

  // The lines as one statement with "?" markers, run once per row of
  // `params` (see OdbcStatement::ExecuteParams: a parameter array where the
  // driver takes one), closing the query first. The prepared statement is
  // kept with the connection (TCustomConnection::BorrowKept), so running
  // the same lines again, from this query or a later one, prepares nothing
  // (except lines without markers on a connection that fetches rows on
  // demand). Returns the rows touched, or -1 when the driver does not say.
  int64_t ExecSQL(OdbcParams& params);
  // Opens the lines with the values of the single row of `params` bound to
  // their "?" markers (none for a statement without markers: one row of no
  // columns), prepared once as above; otherwise as Open().
  void Open(OdbcParams& params);

  // When set, statements are prepared and then executed instead of being
  // run directly.
  bool Prepared = false;

 private:
  friend class TCustomConnection;
  // kIntText, kDoubleText: numbers read as the driver's text and converted
  // here (SQLite; see TCustomConnection::IsSqlite).
  enum class Reader : uint8_t {
    kInt, kDouble, kIntText, kDoubleText, kDate, kTime, kTimestamp, kText, kBinary
  };

  void ReleaseStatement();  // the connection is closing
  void ConnectionGone();    // the connection is being destroyed
  OdbcStatement& Statement();  // opens the connection when closed
  TCustomConnection& RequireConnection();
  // Runs the lines with `params` on the connection's kept handle for them
  // (then lent_) or on bound_; sets `rows` to the rows touched.
  OdbcStatement& RunBound(OdbcParams& params, int64_t& rows);
  // Gives back the connection's kept handle this query holds, if any.
  void ReturnLent(bool failed);
  void Run(OdbcStatement& st, const std::string& text);
  void DescribeResult(OdbcStatement& st);
  void ShowResult(OdbcStatement& st, std::string text);
  void FetchRow();
  void ReadRow();

  TCustomConnection* connection_;
  TStringList sql_;
  std::unique_ptr<OdbcStatement> stmt_;
  // Bound lines run on a handle apart from stmt_: their prepared statement
  // then survives the other statements of the query, and no driver meets a
  // direct execution on a handle that ran a prepared one many times (which
  // hangs MariaDB's driver). It is the connection's kept one, lent_ while
  // held; bound_ when that one is lent out already, or for lines without
  // markers read on demand.
  std::unique_ptr<OdbcStatement> bound_;
  OdbcStatement* lent_ = nullptr;
  bool drop_bound_ = false;  // bound_ goes when the query closes
  OdbcStatement* shown_ = nullptr;  // the handle whose result is open
  // SQLite's driver reading rows on demand (StepAPI) keeps a statement that
  // was closed before its last row running, and with it the connection's
  // read snapshot: a write transaction on the connection then cannot begin
  // once another writer has committed ("database is locked" whatever the
  // busy timeout), and no checkpoint passes it. Freeing the handle ends it:
  // such a result's handle goes when the query closes before its end.
  bool drop_unfinished_ = false;
  std::string executed_;  // the text that produced the open result
  std::vector<Reader> readers_;
  std::vector<TFieldValue*> values_;
  bool cursor_open_ = false;
  int64_t fetched_ = 0;  // rows shown so far
};

}  // namespace scan

#endif  // SCAN_PLATFORM_ODBC_QUERY_H_
