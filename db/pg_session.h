#ifndef SCAN_DB_PG_SESSION_H_
#define SCAN_DB_PG_SESSION_H_

// A PostgreSQL session over libpq, beside ODBC, for the one piece of work
// ODBC makes slow there: writing many rows in one transaction. psqlODBC
// cannot carry COPY, and sends every statement inside a savepoint of its
// own; a libpq session carries a whole write transaction, its rows as one
// COPY stream. It is described by the same ODBC data source, so that an
// installation configures one place.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/odbc_engine.h"

struct pg_conn;

namespace scan {

// What a libpq session logs in with. Holds the password: never log it.
struct PgLogin {
  std::string host, port, dbname, user, password;
  std::string sslmode;  // empty: libpq's default ("prefer")
};

// The libpq login that reaches what ODBC data source `alias` reaches, when
// the data source's driver is PostgreSQL's (psqlODBC): its "Servername"
// (or "Server"), "Port", "Database" and "SSLmode"; `user` and `password`,
// or when empty the data source's "Username"/"UID" and "Password"/"PWD".
// nullopt when the driver is another one, when the data source names no
// server or database, or when it sets a session up in ways only psqlODBC
// knows ("ConnSettings", "pqopt"): such a data source keeps to ODBC.
std::optional<PgLogin> PgLoginForDataSource(std::string_view alias, std::string_view user,
                                            std::string_view password,
                                            const OdbcIniFiles& files);

// A text parameter of a statement; nullopt binds NULL.
using PgParam = std::optional<std::string_view>;

// One open libpq session. Every failure raises DatabaseError with the
// server's SQLSTATE; one met because the connection is gone carries
// SQLSTATE 08006 when the server gave none, so that ConnectionLost knows
// it. Not safe for use by two threads at once.
class PgSession {
 public:
  // Logs in (at most 10 seconds); raises DatabaseError (SQLSTATE 08001)
  // when that fails. Text literals follow the SQL standard in this session
  // (standard_conforming_strings on), whatever the server's default.
  explicit PgSession(const PgLogin& login);
  ~PgSession();
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  // Whether libpq still holds the session for open. Sends nothing: a
  // session that broke unseen shows at its next statement.
  bool Answering() const;
  // Whether a transaction block is open (one failed by an error too).
  bool InTransaction() const;

  // Runs `sql`, its markers $1, $2, ... bound to `params` as text, and
  // discards any rows.
  void Exec(std::string_view sql, const std::vector<PgParam>& params = {});
  // Runs `sql` like Exec; the first column of its first row, nullopt for
  // NULL or no row.
  std::optional<std::string> Value(std::string_view sql,
                                   const std::vector<PgParam>& params = {});
  // Runs `sql` like Exec; the columns of its first row (nullopt for NULL),
  // none for no row.
  std::vector<std::optional<std::string>> Row(std::string_view sql,
                                              const std::vector<PgParam>& params = {});
  // Without `params`, `sql` may hold several statements separated by ";",
  // sent as one message: each runs as it would alone, the first failure
  // ends the rest, and the last one's rows are what Value and Row give.

  // Transactions. Commit raises DatabaseError when the server did not
  // commit (it answers a failed transaction's COMMIT with a rollback), and
  // kCommitOutcomeUnknown when the connection was lost while it ran.
  // Rollback never raises: a lost session has nothing left to roll back.
  // Commit runs the statements `first` (see Row) before the commit, in the
  // same message.
  void Begin();
  void Commit(std::string_view first = {});
  void Rollback();

  // Rows into a table by COPY ... FROM STDIN (text format), in the
  // session's transaction: Field by Field, EndRow after each row's last;
  // the rows go out in blocks as they grow. End finishes the COPY and
  // raises what the server found wrong with any row; a CopyIn gone without
  // End aborts its COPY, which fails the transaction.
  class CopyIn {
   public:
    // COPY `target` FROM STDIN; `target` is the table with its columns,
    // written into the SQL as given (never outside input).
    CopyIn(PgSession& session, std::string_view target);
    ~CopyIn();
    CopyIn(const CopyIn&) = delete;
    CopyIn& operator=(const CopyIn&) = delete;

    void Field(PgParam value);
    void Field(long long value);
    void EndRow();
    void End();

   private:
    void Send();
    PgSession& session_;
    std::string buffer_;
    bool first_in_row_ = true;
    bool open_ = true;
  };

 private:
  [[noreturn]] void Fail(std::string_view what, const char* sqlstate = nullptr);
  struct Result;
  Result Run(std::string_view sql, const std::vector<PgParam>& params);

  pg_conn* conn_ = nullptr;
};

}  // namespace scan

#endif  // SCAN_DB_PG_SESSION_H_
