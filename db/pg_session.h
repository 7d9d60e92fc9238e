#ifndef SCAN_DB_PG_SESSION_H_
#define SCAN_DB_PG_SESSION_H_

// A PostgreSQL session over libpq, beside ODBC, for the one piece of work
// ODBC makes slow there: writing many rows in one transaction. psqlODBC
// cannot carry COPY, and sends every statement inside a savepoint of its
// own; a libpq session carries a whole write transaction, its rows as one
// COPY stream. It is described by the same ODBC data source, so that an
// installation configures one place.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/odbc_engine.h"
#include "platform/connection.h"

struct pg_conn;

namespace scan {

// Logins to PostgreSQL are bounded, so that a worker never hangs on an
// address that does not answer: each address tried waits at most
// kPgConnectTimeoutSeconds for the server (libpq's connect_timeout), and a
// login is tried up to kPgConnectTries times, pausing 0.25 s, then 0.5 s,
// between tries (a server restarting, a standby being promoted), none begun
// once its budget (by default kPgConnectBudget) has passed.
inline constexpr int kPgConnectTimeoutSeconds = 5;
inline constexpr int kPgConnectTries = 3;
inline constexpr std::chrono::milliseconds kPgConnectBudget{15000};

// Runs `attempt` until it returns, at most kPgConnectTries times and none
// begun past `budget` from now, pausing between tries as above; raises the
// last try's failure. A login the server refused (password, role, database,
// pg_hba.conf) is not tried again.
void TryPgLogin(const std::function<void()>& attempt, std::chrono::milliseconds budget);

// Whether `host` or `port` (a data source's Servername and Port) lists
// several servers, comma-separated as libpq takes them.
bool IsPgServerList(std::string_view host, std::string_view port);

// Which server of a data source that lists several a login goes to
// (libpq's target_session_attrs). A data source that names one server is
// logged in to as before, whatever the target: there is nothing to choose.
enum class PgServerTarget {
  kReadWrite,      // only one that takes writes: what every writer asks for
  kPreferStandby,  // a standby when one answers, else any that answers
  kAny,            // the first that answers
};

// libpq's word for `target`: "read-write", "prefer-standby", "any".
const char* TargetSessionAttrs(PgServerTarget target);

// The setting that points the programs that only read (scan-viewer,
// scan-admin's reading side) at a server: SCAN_READ_TARGET, one of
// libpq's words above; unset or empty: kReadWrite. Throws Error naming the
// setting for any other value.
inline constexpr const char* kReadTargetSetting = "SCAN_READ_TARGET";
PgServerTarget ReadTargetSetting();

// What a libpq session logs in with. Holds the password: never log it.
struct PgLogin {
  // `host` and `port` may each list several, comma-separated (libpq's
  // convention): they are tried in order.
  std::string host, port, dbname, user, password;
  std::string sslmode;  // empty: libpq's default ("prefer")
  // libpq's target_session_attrs ("read-write": only a server that takes
  // writes; see TargetSessionAttrs); empty: the first server that answers.
  std::string target_session_attrs;
  std::chrono::milliseconds connect_budget = kPgConnectBudget;
};

// The libpq login that reaches what ODBC data source `alias` reaches, when
// the data source's driver is PostgreSQL's (psqlODBC): its "Servername"
// (or "Server"), "Port", "Database" and "SSLmode"; `user` and `password`,
// or when empty the data source's "Username"/"UID" and "Password"/"PWD".
// nullopt when the driver is another one, when the data source names no
// server or database, or when it sets a session up in ways only psqlODBC
// knows ("ConnSettings", "pqopt"): such a data source keeps to ODBC. When
// the data source lists several servers, the login goes to the one
// `target` asks for (target_session_attrs).
std::optional<PgLogin> PgLoginForDataSource(
    std::string_view alias, std::string_view user, std::string_view password,
    const OdbcIniFiles& files, PgServerTarget target = PgServerTarget::kReadWrite);

// How the ODBC connections of data source `alias` open when it leads to
// psqlODBC (nullopt for another driver), so that they are bounded as above
// and reach the same server as PgLoginForDataSource: a login timeout of
// kPgConnectTimeoutSeconds (psqlODBC passes it on as connect_timeout)
// unless the data source's "pqopt" sets connect_timeout itself. A data
// source that lists several servers (in Servername and Port, or else in its
// "pqopt"'s host and port), or whose Servername or Port psqlODBC
// would cut short (it keeps 255 and 9 characters), has them passed whole
// to libpq in "pqopt", with its own "pqopt" settings and the
// target_session_attrs of `target` in place of its own. Raises
// DatabaseError when its "pqopt" is not a libpq connection string.
std::optional<TCustomConnection::DataSourceOptions> PgOdbcOptionsForDataSource(
    std::string_view alias, const OdbcIniFiles& files,
    PgServerTarget target = PgServerTarget::kReadWrite);

// A text parameter of a statement; nullopt binds NULL.
using PgParam = std::optional<std::string_view>;

// `sql` with each "?" replaced by $1, $2, ... in turn: a statement written
// with ODBC's markers, for PgSession. The statement's own text must hold
// no other "?".
std::string PgMarkers(std::string_view sql);

// One open libpq session. Every failure raises DatabaseError with the
// server's SQLSTATE; one met because the connection is gone carries
// SQLSTATE 08006 when the server gave none, so that ConnectionLost knows
// it. Not safe for use by two threads at once.
class PgSession {
 public:
  // Logs in, bounded and tried again as above; raises DatabaseError
  // (SQLSTATE 08001) with the last try's reason when no try succeeds. Text literals follow the SQL standard in this session
  // (standard_conforming_strings on), whatever the server's default.
  explicit PgSession(const PgLogin& login);
  ~PgSession();
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  // Closes the session's connection, if it has one, and logs in again with
  // the constructor's login, to whichever server answers it now (of
  // several listed, the one that takes writes), tried again as above with
  // no try begun past `budget` from now. Raises as the constructor; the
  // session is then closed (Answering false) and may be reopened again.
  void Reopen(std::chrono::milliseconds budget);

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
  void Connect(const PgLogin& login);  // one try
  [[noreturn]] void Fail(std::string_view what, const char* sqlstate = nullptr);
  struct Result;
  Result Run(std::string_view sql, const std::vector<PgParam>& params);

  PgLogin login_;  // for Reopen
  pg_conn* conn_ = nullptr;
};

}  // namespace scan

#endif  // SCAN_DB_PG_SESSION_H_
