#ifndef SCAN_DB_DBOBJ_H_
#define SCAN_DB_DBOBJ_H_

// The system's notion of a database: DBConn opens and holds a connection of
// one kind (ADO, dbExpress, FireDAC or the remote data service), says which
// kind it is, which platform connection carries it and which engine lies
// behind it. The unit also keeps the process-wide query log and the two
// connection slots of the web module.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/pg_session.h"
#include "net/HttpsClient.h"
#include "platform/ado.h"
#include "platform/dbexpress.h"
#include "platform/firedac.h"
#include "platform/memory_stream.h"
#include "platform/string_list.h"
#include "platform/xml_dom.h"

namespace scan {

// The connection kind.
enum TDBAccess : uint8_t {
  BDAdo,        // an ADO connection
  BDSqlConn,    // a dbExpress connection through ODBC
  BDFireDac,    // a FireDAC connection (ODBC data source or MS Access file)
  BDParadox,    // nothing is opened; the engine name is "PARADOX"
  BDBDE,        // nothing is opened
  BDUnDefined,  // nothing is opened
  BdWebData,    // the remote data web service
};

// The parameters of DBConn::Connect.
struct TDBParameters {
  std::string Alias;     // ODBC data source (also the remote data source)
  std::string Username;
  std::string Password;
  TDBAccess Tipo = BDFireDac;
  std::string Server;    // no operation reads it
  std::string Path;      // an MS Access file; wins over Alias (ADO, FireDAC)
  // The caller reads results forward only: the local kinds then have their
  // rows fetched on demand (TCustomConnection::FetchOnDemand), so a large
  // result is never held whole.
  bool UniDirectional = false;
  // Writes by PostgreSQL's own protocol: when the alias leads to
  // PostgreSQL's ODBC driver and PgLoginForDataSource gives a login for it
  // (local kinds, no Path), Connect opens a libpq session in its place
  // (DBConn::PgDirect), which a write transaction with many rows can run
  // on; the kind's ODBC connection then opens at its first statement.
  bool PgDirect = false;
  // Every statement the program runs on the connection is its own, and each
  // transaction one of them begins is ended by the code that began it
  // (TWriteTransaction): EndRequest then trusts the driver's view of the
  // transaction and sends nothing. Leave it false where statements come
  // from outside (a client's "BEGIN").
  bool OwnStatementsOnly = false;
  // A data source that leads to PostgreSQL's ODBC driver is logged in to
  // as PgLoginForDataSource and PgOdbcOptionsForDataSource say: bounded,
  // tried again, and to the server ServerTarget asks for when it lists
  // several. No new try begins once this has passed (see TryPgLogin).
  std::chrono::milliseconds ConnectBudget = kPgConnectBudget;
  // The server of such a data source that lists several that the
  // connection logs in to, the libpq session and ODBC alike. Anything but
  // kReadWrite is for a connection that only reads: a standby refuses
  // writes.
  PgServerTarget ServerTarget = PgServerTarget::kReadWrite;
};

// What a request asks of the remote data service.
enum TDBAction : uint8_t {
  DbConnect,  // "CONNECT": does the service accept the alias and login?
  DbActive,   // "ACTIVE": run the query and send its rows back
  DbExecSql,  // "EXECSQL": run the statement
};

// The action word of `Operacion` in the envelope: "CONNECT", "ACTIVE" or
// "EXECSQL".
std::string_view ActionWord(TDBAction Operacion);

// The client side of the remote data service: it holds the request values,
// writes them as a request envelope and POSTs that to the service. One
// request object serves a connection and every query object over it, one
// action at a time; each action overwrites Query.
//
// The envelope is seven lines, each ended by CR LF, in the ANSI code page
// (characters it lacks become "?"), without byte-order mark or XML
// declaration:
//
//   <xml>
//   <Alias>Alias</Alias>
//   <Username>UserName</Username>
//   <Password>Password</Password>
//   <Action>CONNECT|ACTIVE|EXECSQL</Action>
//   <Query>every line of Query, each followed by CR LF</Query>
//   </xml>
//
// Values go in exactly as they are, neither escaped nor trimmed: the
// service reads them so. The password therefore travels in the body; use
// an "https" Host wherever the network is not trusted.
class TDBRequest {
 public:
  // Empty values and Query, and a new HTTP client.
  TDBRequest() = default;
  TDBRequest(const TDBRequest&) = delete;
  TDBRequest& operator=(const TDBRequest&) = delete;

  // Replaces the bytes of `Ms` with the envelope of `Operacion` built from
  // the current values, and rewinds it.
  void CreateRequest(TDBAction Operacion, TMemoryStream& Ms) const;
  // The same, first creating the stream when `Ms` is null; the caller owns
  // it either way.
  void CreateRequest(TDBAction Operacion, std::unique_ptr<TMemoryStream>& Ms) const;

  // Rewinds `Ms`, POSTs all of it to Host and returns the reply body as
  // text. A transport failure throws HttpError, and so does any HTTP status
  // other than 200: the service answers every request it ran with 200, so
  // another status (a web server's 413 or 500 page, a proxy's error) means
  // the request never ran as asked. The message gives the status and the
  // start of the body. `Ms` stays the caller's.
  std::string Execute(TMemoryStream& Ms);

  // CreateRequest into a fresh stream, then Execute.
  std::string Send(TDBAction Operacion);

  THttpsClient Pag;      // the HTTP client
  std::string Alias;     // data source at the service
  std::string UserName;  // database login at the service
  std::string Password;
  std::string Host;      // URL of the service, "http" or "https"
  TStringList Query;     // the statement of the next ACTIVE or EXECSQL
};

// Parses `reply`, the body of a 200 reply to `Operacion`, into `doc` and
// returns its root, when it is one of the protocol's documents, known by
// what the root holds whatever the root's own name: "Error" (every reply
// to CONNECT and EXECSQL, and a refused ACTIVE), or, for ACTIVE, "Fields"
// (a result; its "Error", if any, tells of a failure met while the rows
// were read). Names are found as the value readers find them (any letter
// case, any namespace prefix). Anything else throws XmlError, whose
// message gives the start of the reply: a reply no data service wrote (a
// web server's page) must not pass for a refusal, an empty result or a
// statement done.
XmlNode LoadServiceReply(XmlDocument& doc, const std::string& reply, TDBAction Operacion);

// The URL a new connection reaches the remote data service at:
// "http://" + $SCAN_REMOTE_HOST + "/ws/qorvel.exe", the host being
// "datos.intranet" when the variable is unset or empty.
std::string DefaultServiceUrl();

class DBConn {
 public:
  // Kind BDFireDac, no platform connection yet, not connected.
  DBConn();
  ~DBConn();
  DBConn(const DBConn&) = delete;
  DBConn& operator=(const DBConn&) = delete;

  // Opens a connection of kind `Parameters.Tipo`, naming the platform
  // connection `dbName`, or "_" + alias when `dbName` is empty. Always sets
  // tipo, TipoMotor (the engine behind the alias; "PARADOX" for
  // BDParadox), Alias, Usuario, Password and UniDirectional first.
  // Returns true when the connection is open; a failed open (any error
  // while connecting) gives false and the object stays usable. A component
  // name that is no identifier raises Error. BDParadox, BDBDE and
  // BDUnDefined give false. An existing platform connection of the kind is
  // closed, set up anew and reused.
  //
  // BdWebData opens nothing here: it copies alias, login and Host into
  // Request and sends a CONNECT. True when the reply's "Error" is 0 (or
  // holds no digits), false for any other value. A reply that is not the
  // protocol's (see LoadServiceReply) throws XmlError; an HTTP status other
  // than 200 or a transport failure HttpError.
  // IsConnected stays false.
  bool Connect(const TDBParameters& Parameters, const std::string& dbName);

  // Closes the connection of the current kind, if it exists, and the
  // libpq session.
  void DeConnect();
  // The platform connection's state for the three local kinds (or the
  // libpq session's, while the platform connection is closed); false for
  // every other kind.
  bool IsConnected() const;

  // The libpq session Connect opened for TDBParameters::PgDirect; null
  // when there is none.
  PgSession* PgDirect() const { return PG.get(); }
  // Whether Connect was to open such a session (PgDirect asked for, and the
  // data source one libpq can reach), whether or not its login succeeded.
  // Work meant for the session must not fall to the ODBC connection when
  // its login failed: only the session can tell a lost commit's outcome.
  bool WantsPgDirect() const { return pg_wanted_; }

  // The one rule of both programs for keeping a connection from one
  // request to the next, in a process that serves many.
  //
  // Serves: whether this connection may serve a request that asks for
  // `Parameters`: Connect made it of a local kind with the same kind,
  // alias, login, PgDirect, OwnStatementsOnly and ServerTarget, it is
  // open, runs no transaction, and the driver does not report it lost (the
  // same of the libpq session, which must be there when it was wanted). Sends nothing to the server: a connection that
  // broke unseen shows when the request runs (see MayRerunAfter).
  bool Serves(const TDBParameters& Parameters) const;

  // EndRequest: after a request's reply went out, ends what the request
  // left on this connection. A transaction still running is rolled back,
  // whether begun through the connection or (unless OwnStatementsOnly) by a
  // statement the driver does not see (a client's "BEGIN"), and autocommit
  // is on again; on PostgreSQL (unless OwnStatementsOnly) every advisory
  // lock the session holds is released too. Returns whether the connection may serve another request;
  // when the rollback failed it is closed and the result is false. Never
  // raises.
  bool EndRequest();

  // Whether a request that failed with `e` on this connection, before it
  // committed anything, may run once more on a new connection: `e` says
  // the connection was lost (ConnectionLost) or the driver now reports it
  // so; never when a commit's outcome is unknown.
  bool MayRerunAfter(const std::exception& e) const;

  // Kind BDAdo only (no effect otherwise, or without an ADO connection):
  // start a transaction; commit it.
  void BeginTransaction();
  void EndTransaction();

  // Replaces the lines of `List` with the tables of the open database
  // (local kinds; no effect otherwise).
  void GetTableNames(TStringList& List);

  // The platform connections, null until a Connect of their kind made them.
  TADOConnection* ADODB() const { return ADB.get(); }
  TSQLConnection* SQLDB() const { return SDB.get(); }
  TFDConnection* FDCDB() const { return FDB.get(); }
  const std::string& _usuario() const { return Usuario; }

  std::string Usuario;
  std::string Password;
  std::string Alias;
  std::string TipoMotor;  // "SQLSERVER", "MYSQL", "PARADOX", ... or ""
  int32_t version = 0;
  TDBAccess tipo = BDFireDac;
  bool UniDirectional = false;
  std::string Host;  // URL of the remote data service; DefaultServiceUrl()
  // The remote kind's request object, shared by every query object over
  // this connection.
  std::unique_ptr<TDBRequest> Request;

 private:
  // The engine name behind data source `ODBC` from the driver manager's
  // data source files. `es_64_bits` is not consulted.
  std::string Driver_ODBC(const std::string& ODBC, bool es_64_bits);
  // The connect exchange of the remote kind.
  bool RemoteConnect(const TDBParameters& Parameters);
  // Names `c` and opens it, or opens the libpq session of `pg` in its
  // place when given; a failed open gives false. `c` opens as
  // PgOdbcOptionsForDataSource says when the alias leads to PostgreSQL.
  // `has_path`: `c` opens a file (Path), not the alias.
  bool NameAndOpen(TCustomConnection& c, const std::string& dbName,
                   const std::optional<PgLogin>& pg, bool has_path = false);
  // EndRequest for the platform connection `c`.
  bool EndOdbcRequest(TCustomConnection& c) const;
  // The platform connection of the current local kind; null for the other
  // kinds and before Connect made it.
  TCustomConnection* Local() const;

  std::unique_ptr<TSQLConnection> SDB;
  std::unique_ptr<TFDConnection> FDB;
  std::unique_ptr<TADOConnection> ADB;
  std::unique_ptr<PgSession> PG;
  bool pg_wanted_ = false;
  bool pg_direct_ = false;  // Connect was asked for PgDirect
  bool own_statements_ = false;  // TDBParameters::OwnStatementsOnly
  std::chrono::milliseconds connect_budget_ = kPgConnectBudget;  // TDBParameters::ConnectBudget
  PgServerTarget server_target_ = PgServerTarget::kReadWrite;  // TDBParameters::ServerTarget
  // EndRequest releases advisory locks: PostgreSQL, statements from outside.
  bool release_advisory_locks_ = false;
  XmlDocument Xml;  // parses the remote service's connect reply
};

// The letters in which Booleans are stored in character columns.
inline constexpr char dbTrue = 'T';
inline constexpr char dbFalse = 'F';

// The query log: time stamps and statements, in pairs, at most 502
// entries. Process-wide; in memory only.
TStringList& LogsQuerys();

// Appends the current local time ("dd/MM/yyyy - hh:nn:ss") and the whole
// text of `sql` as one entry, after dropping the oldest entries beyond 500.
void add_log(const TStringList& sql);

// The web module's connections: the document store and the reference
// database. They live until the process ends, and in a process that serves
// many requests they serve them all.
extern std::unique_ptr<DBConn> dbScan;
extern std::unique_ptr<DBConn> dbAduana;

// Fills a connection slot for one request. Keeps the connection `slot`
// holds when it Serves `Parameters` (returns true then); otherwise puts a
// new DBConn in the slot, releasing the old one, and returns its
// Connect(Parameters, "").
bool ConnectSlot(std::unique_ptr<DBConn>& slot, const TDBParameters& Parameters);

// Ends the request on the connection `slot` holds (DBConn::EndRequest) and
// empties the slot when the connection may not serve another one.
void EndRequestSlot(std::unique_ptr<DBConn>& slot);

// The unit's start-up step, run once before main: makes the shared ODBC
// environment and the empty query log. Idempotent.
void DBobjStartup();

}  // namespace scan

#endif  // SCAN_DB_DBOBJ_H_
