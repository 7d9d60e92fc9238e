#ifndef SCAN_PLATFORM_CONNECTION_H_
#define SCAN_PLATFORM_CONNECTION_H_

// What the three database component kits' connection objects have in
// common: a component name, a connected state that opens a real ODBC
// connection built from the kit's own settings, transaction control, direct
// execution and the table listing. The kits (platform/firedac.h, ado.h,
// dbexpress.h) add their settings and say where they lead (Login).

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/odbc.h"
#include "platform/string_list.h"

namespace scan {

class TOdbcQuery;

// Whether failure `e` says that the connection it happened on is gone: the
// server restarted or ended the session, or the network failed. That is
// SQLSTATE class 08 (except 08007, below), PostgreSQL's 57P01 to 57P03
// (administrator or crash shutdown, server starting), or MariaDB's and
// MySQL's "server has gone away" and "lost connection" (2006, 2013, 4031).
// Work that met it before committing anything may run again on a new
// connection.
bool ConnectionLost(const std::exception& e);

// SQLSTATE 08007: the connection was lost while a commit ran, so whether
// the work was kept is unknown. Never to be run again blindly.
inline constexpr char kCommitOutcomeUnknown[] = "08007";

// Raises `e` again, as a failed commit on a connection that is `dead` by
// the driver's word: a lost connection becomes kCommitOutcomeUnknown. Call
// it only from inside the handler that caught `e`.
[[noreturn]] void RethrowCommitFailure(const DatabaseError& e, bool dead);

// True for a valid component name: ASCII letters, digits and "_", not
// starting with a digit, not empty.
bool IsValidIdent(std::string_view name);

// The ODBC driver through which the kits open MS Access files: the
// environment variable SCAN_ACCESS_ODBC_DRIVER, else "MDBTools".
std::string DefaultAccessOdbcDriver();

// Which tables GetTableNames lists.
struct TableListing {
  bool system_tables = false;  // the engine's own tables too
  bool synonyms = false;       // synonyms besides tables and views
  bool qualified = false;      // "schema.table" where the driver names a schema
};

class TCustomConnection {
 public:
  virtual ~TCustomConnection();
  TCustomConnection(const TCustomConnection&) = delete;
  TCustomConnection& operator=(const TCustomConnection&) = delete;

  // The component name; empty or a valid identifier. SetName raises Error
  // for anything else and keeps the old name.
  const std::string& Name() const { return name_; }
  void SetName(std::string name);

  // Opening connects as Login() says; a failure raises DatabaseError and
  // leaves the object closed. Closing rolls back an open transaction and
  // closes every query opened over this connection. Setting the state it
  // already has does nothing.
  bool Connected() const { return odbc_.IsOpen(); }
  void SetConnected(bool value);

  // When set before opening, a login that names a data source connects
  // through a driver connection string that also asks the drivers this
  // system runs on to hand result rows over as they are fetched, instead of
  // reading a whole result before its first row: SQLite's step API and
  // psqlODBC's declare/fetch cursors of kFetchOnDemandRows rows. Memory then
  // stays flat however large a result is read forward. Drivers ignore the
  // other's options. The password travels quoted (OdbcQuote); a data source
  // or user name holding any of []{}(),;?*=!@\ cannot be written safely
  // there, and opening raises DatabaseError instead.
  bool FetchOnDemand = false;
  static constexpr int kFetchOnDemandRows = 50;
  // Set before opening, for a login that names a data source: `attributes`
  // are driver connection-string attributes added after the data source,
  // user and password (the connection then opens by a connection string,
  // with the same restriction on names as FetchOnDemand), and
  // `login_timeout` the longest the driver may take to log in, in seconds
  // (0: the driver's default).
  struct DataSourceOptions {
    std::string attributes;
    int login_timeout = 0;
  };
  DataSourceOptions DataSourceOpen;
  void Open() { SetConnected(true); }
  void Close() { SetConnected(false); }

  // Where the settings lead: a data source, with a user name and a password
  // handed to the driver manager as separate values (so that no character
  // in them can end a value or add an attribute); or, when
  // `connection_string` is set, a driver connection string whose values are
  // quoted with OdbcQuote. Holds the password: never log or show it.
  struct OdbcLogin {
    std::string data_source, user, password;
    std::string connection_string;
  };
  // Raises DatabaseError when the settings lead nowhere.
  virtual OdbcLogin Login() const = 0;

  // Transactions. Each of these opens the connection when closed.
  // StartTransaction turns autocommit off (raises when a transaction is
  // already running); Commit and Rollback end it and turn autocommit back
  // on (both raise when none is running; a failed Commit leaves it
  // running, and one that lost the connection raises
  // kCommitOutcomeUnknown).
  void StartTransaction();
  void Commit();
  void Rollback();
  bool InTransaction() const { return odbc_.IsOpen() && !odbc_.Autocommit(); }

  // Runs one statement as written (no substitution, no log), discarding
  // any rows; opens the connection when closed. Statements such as SQLite's
  // "BEGIN IMMEDIATE" ... "COMMIT" can run this way in autocommit mode.
  void ExecDirect(std::string_view sql);

  // Sends "ROLLBACK" as a statement (ExecDirect): it ends a transaction a
  // statement's text began, which the driver's autocommit state does not
  // show. Nothing to roll back is no error (SQLite reports one).
  void RollbackStatement();

  // Replaces the lines of `list` with the names of the tables (and views)
  // of the database; opens the connection when closed.
  void GetTableNames(TStringList& list, const TableListing& options);

  // Statement handles kept with the connection, one per statement text,
  // so that what a persistent process runs request after request is
  // prepared once. BorrowKept opens the connection when closed and lends
  // the handle for `sql` to one user at a time: null when it is out
  // already. The borrower gives it back with no cursor open and no
  // parameter bound (OdbcStatement::ExecuteParams leaves none), and
  // `failed` after an error, which drops the handle rather than trust what
  // the error left in it. At most kKeptStatements are kept, the least
  // recently used goes first (a prepared insert of many rows can take a
  // few hundred KB of the database library's memory); all go when the
  // connection closes.
  static constexpr size_t kKeptStatements = 8;
  OdbcStatement* BorrowKept(const std::string& sql);
  void ReturnKept(OdbcStatement* statement, bool failed);

  // Whether the engine behind the connection is SQLite (opens it when
  // closed). Its columns keep each value in the value's own type (a text in
  // an INTEGER column stays a text), which its driver turns into a number
  // loosely ('xyz' into NULL, '12abc' into 12, '010' into 8), and its driver
  // ends a text at the text's first NUL.
  bool IsSqlite();

  // The underlying ODBC connection (open while Connected).
  OdbcConnection& Odbc() { return odbc_; }
  const OdbcConnection& Odbc() const { return odbc_; }

 protected:
  TCustomConnection() = default;

  // For kits whose settings are "name=value" lines: the data source named
  // by the line `dsn_name` (raising DatabaseError when it is missing or
  // empty), with the "User_Name=" and "Password=" lines.
  static OdbcLogin ParamsLogin(const TStringList& params, std::string_view dsn_name);
  // The connection string that opens `login` (a data source) with the
  // attributes of FetchOnDemand, when `on_demand`, and then `attributes`.
  static std::string DataSourceConnectionString(const OdbcLogin& login, bool on_demand,
                                                std::string_view attributes);
  // The driver connection string that opens the MS Access `file` through
  // the ODBC driver `driver`, with an optional user name and password.
  static std::string AccessConnectionString(std::string_view driver,
                                            std::string_view file,
                                            std::string_view user = "",
                                            std::string_view password = "");

 private:
  friend class TOdbcQuery;
  void Attach(TOdbcQuery* query);
  void Detach(TOdbcQuery* query);
  void RequireTransaction() const;

  struct Kept {
    std::string sql;
    std::unique_ptr<OdbcStatement> statement;
    bool lent = false;
    uint64_t used = 0;  // when last lent, by kept_clock_
  };

  std::string name_;
  OdbcConnection odbc_;
  std::vector<TOdbcQuery*> queries_;  // queries over this connection, not owned
  std::vector<Kept> kept_;            // freed before odbc_ closes
  uint64_t kept_clock_ = 0;
  int is_sqlite_ = -1;  // IsSqlite, once asked while open; -1 unknown
};

}  // namespace scan

#endif  // SCAN_PLATFORM_CONNECTION_H_
