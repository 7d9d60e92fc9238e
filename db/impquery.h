#ifndef SCAN_DB_IMPQUERY_H_
#define SCAN_DB_IMPQUERY_H_

// The query object: the one way the system runs SQL, whatever the kind of
// connection under it. It owns one dataset suited to the kind and forwards
// to it, so callers write the same code for every kind:
//
//   q.SetActive(false);        // also empties Parameters()
//   q.SQL().Clear();
//   q.SQL().Add("select name from T where id = :id");
//   q.Parameters().Add("id=5");
//   q.SetActive(true);         // ":id" becomes "5" in the lines
//   while (!q.Eof()) { use(q.FieldByName("name").AsString()); q.Next(); }
//
// or q.ExecSQL() for a statement. The query catches no failure: every
// error of the dataset reaches the caller, and the object stays usable.

#include <memory>
#include <string>
#include <string_view>

#include "db/DBobj.h"
#include "platform/ado.h"
#include "platform/dataset.h"
#include "platform/dbexpress.h"
#include "platform/firedac.h"
#include "platform/memtable.h"
#include "platform/odbc_query.h"
#include "platform/string_list.h"
#include "platform/xml_dom.h"

namespace scan {

class TImpQuery {
 public:
  // Over a connection object, of its kind and engine name (Driver). Over a
  // kind without a dataset (BDParadox, BDBDE, BDUnDefined) every operation
  // but Active, Eof, Close and Disconnect raises DatabaseError.
  explicit TImpQuery(DBConn& Db);
  // Over a bare connection: kind BDAdo, BDSqlConn or BDFireDac; Driver
  // empty. The connection is held, never owned, opened or closed here.
  explicit TImpQuery(TADOConnection& Connection);
  explicit TImpQuery(TSQLConnection& Connection);
  explicit TImpQuery(TFDConnection& Connection);
  ~TImpQuery();
  TImpQuery(const TImpQuery&) = delete;
  TImpQuery& operator=(const TImpQuery&) = delete;

  // The kind's SQL lines, edited in place.
  TStringList& SQL();
  // Replaces the SQL lines with a copy of `Value`'s, closing the dataset
  // first; does nothing when the texts are equal.
  void SetQuery(const TStringList& Value);

  bool Active() const;
  // true: substitutes the parameters into the SQL lines (for good), then
  // opens. false: empties Parameters(), then closes (the remote kind's
  // table stays open).
  void SetActive(bool Value);

  bool Eof() const;
  void Next();
  // The field named `name` (cut to its first 10 characters when Driver is
  // "DBF"); raises DatabaseError naming it when there is none.
  TField& FieldByName(std::string_view name);
  // `name` as FieldByName looks it up.
  std::string FieldName(std::string_view name) const;
  TFieldDefs& FieldDefs();
  TFields& Fields();
  void GetFieldNames(TStringList& List);
  // Over FireDAC the count statement CountStatement(SQL()) run on a second
  // query; otherwise the dataset's own count.
  int RecordCount();

  // Lines "name=value"; on opening, every ":name" in the SQL lines (ASCII
  // case ignored) becomes the value of the first line of that name, line
  // by line in list order. Values go in as written: quote text with
  // StrQuoted.
  TStringList& Parameters() { return FParams; }

  // Runs the SQL lines as they stand (no substitution), after handing them
  // to the query log when `log` is set. Over the remote kind, a reply whose
  // "Error" is other than 0 throws DatabaseError carrying the reply, and
  // one that is not the service's (an HTTP status other than 200, a page
  // that is not its reply) HttpError or XmlError: a statement the service
  // never ran does not read as done.
  void ExecSQL();
  void Close();

  // ---- Bound parameters: a path of their own, beside ":name" -------------
  // The SQL lines as one statement whose "?" markers take the values of
  // `params` as typed ODBC parameters: text never becomes part of the SQL,
  // so no value can change the statement on any engine (MariaDB's
  // backslashes included) and the server parses no literal. Parameters()
  // is neither read nor emptied and the lines are left as they are; the
  // query log gets them when `log` is set.
  //
  // ExecBound runs the statement once per row of `params`, as one parameter
  // array where the driver takes arrays (SQL_ATTR_PARAMSET_SIZE), row by row
  // otherwise; running the same lines again reuses the prepared statement.
  // A failing row raises its DatabaseError. OpenBound opens the lines as
  // SetActive(true) does, with the one row of `params`. Over the remote
  // kind and kinds without a dataset both raise DatabaseError.
  void ExecBound(OdbcParams& params);
  void OpenBound(OdbcParams& params);
  void Disconnect() { Close(); }

  // The kind's dataset (the memory table for the remote kind).
  TDataSet& Dataset();
  // The kind's own ODBC query (ADO, dbExpress or FireDAC), for running
  // statements on it directly, without substitution or log; null for the
  // other kinds.
  TOdbcQuery* LocalQuery() const { return local_; }
  // The connection object the query was made over; null over a bare
  // connection.
  DBConn* Connection() const { return Database; }

  // Copies the structure and every row of the dataset, from its first row,
  // into `Tabla`, which is left open on its first row.
  void copio_a_memTable(TMemTable& Tabla);

  // `s` as an SQL string literal: quotes doubled (and backslashes too when
  // Driver is "MYSQL"), enclosed in single quotes.
  std::string StrQuoted(std::string_view s) const;

  // ---- SQL dialect helpers (impquery_dialect.cc) -------------------------
  // The pieces of SQL whose spelling differs between engines, chosen by
  // Driver() compared exactly (letter case included); an engine name not
  // listed, the empty one included, takes the fallback given.

  // The date-time literal of `f`: "INTERBASE", "SQLSERVER": 'MM/dd/yyyy'
  // or, when `f` has a time of day, 'MM/dd/yyyy HH:nn:ss'; "ORACLE":
  // 'DD/MM/YY' or 'DD/MM/YY HH:nn:ss'; "SYBASE", "MYSQL": always
  // 'yyyy-MM-dd HH:nn:ss'; "ACCESS": the number itself with ten decimals
  // and a point ("45322.5869097222"), unquoted. "/" and ":" are the
  // process's date and time separators. Any other engine: "".
  std::string fecha_sql(TDateTime f) const;
  // "'T'"/"'F'" for "INTERBASE", "SQLSERVER", "ORACLE" and "MYSQL";
  // "TRUE"/"FALSE" for "DEFAULT"; "-1"/"0" for "ACCESS"; otherwise "".
  std::string bool_sql(bool valor) const;
  // The floating-point column type: "DOUBLE" for "ACCESS", otherwise
  // "DOUBLE PRECISION".
  std::string DoubleDef() const;
  // The percent sign of LIKE patterns: "%" for every engine.
  std::string porcentaje() const;
  // The date of "yyyyMMdd" digits, read as day/month/year with the
  // process's regional settings, after setting their short date pattern to
  // "dd/MM/yyyy" for the rest of the process. 0 when that is no date.
  static TDateTime strYYYYMMDDtodate(std::string_view s);
  // Adds column `campo` to table `tabla` as "alter table <tabla> add
  // <campo> <type>", run through this query (closed first, which empties
  // Parameters(); the statement is left in SQL()). Types: ftString
  // varchar(largo), ftInteger integer, ftFloat DoubleDef(), ftDateTime
  // date. Returns true when the statement ran; false when it failed (the
  // column exists, say) or, running nothing, for any other type.
  bool verificar_campo(std::string_view campo, std::string_view tabla,
                       TFieldType Tipo_dato, int largo);

  // ---- Code allocation (impquery_codes.cc) -------------------------------
  // Hand out and reserve the next code of a code table: one more than the
  // largest code of key column `nombre_clave`/`campo` in `Tabla`, reserved
  // by inserting a row that holds the key alone. Table and column go into
  // the SQL as written. The statements run directly on the kind's own
  // dataset: no parameter substitution, no query log; the dataset is left
  // closed, with the reserve lines in SQL() after a new code and none after
  // a claimed one. Over the remote kind nothing runs and both return 0;
  // over a kind without a dataset both raise DatabaseError.
  //
  // `ValorID` 0 asks for a new code. The insert is the test: when it fails
  // (another process took the code) the next attempt follows, each in
  // autocommit (or in the caller's transaction, when one is running: on
  // engines that abort a transaction on its first error, every later
  // attempt then fails too). After kMaxCodeAttempts failed attempts
  // DatabaseError names the table and carries the last failure (with its
  // SQLSTATE). A failure of the largest-code read ends the call at once.
  // On SQLite, a statement that finds the database locked by another
  // writer waits as long as the data source's busy timeout allows
  // (Timeout=, in milliseconds) before it fails; a read failing so is not
  // retried.
  //
  // Any other `ValorID` claims that code: the row holding it is deleted
  // and a row holding only the key inserted, in one transaction of the
  // platform connection, so that a failed insert leaves the old row in
  // place; the failure is passed on. When the caller already runs a
  // transaction, both statements join it and the caller's commit or
  // rollback decides.
  //
  // ProximoCodigoNombre reads the largest code anew for every attempt.
  // ProximoCodigo does the same over ADO and dbExpress; over FireDAC it
  // reads it once before the first attempt (a claim included) and tries
  // the following codes one by one, so it spends an attempt on every code
  // taken meanwhile. A code beyond the 32-bit range raises DatabaseError.
  static constexpr int kMaxCodeAttempts = 1000;
  int32_t ProximoCodigo(std::string_view Tabla, int32_t ValorID,
                        std::string_view nombre_clave);
  int32_t ProximoCodigoNombre(std::string_view Tabla, std::string_view campo,
                              int32_t ValorID);
  // ---- end of dialect helpers and code allocation -------------------------

  const std::string& Driver() const { return TDriver; }
  void SetDriver(std::string Value) { TDriver = std::move(Value); }

  // The count statement for `sql`: "select count(*) " followed by the text
  // from the first " FROM " on (line breaks made blanks), cut before the
  // first "ORDER".
  static std::string CountStatement(const TStringList& sql);

  // Loads the result document `S` of the remote data service into `Data`:
  // closes it, replaces its field definitions with the document's, opens it
  // with one row per row of the document and leaves it on its first row.
  // The document's root holds "Fields" (one element per column with
  // "FieldName", "FieldType" (see Get_FieldTypeD) and "FieldSize") and
  // "Data" (one element per row, one element per cell with "FieldName" and
  // "FieldValue"), these names found in any letter case and with any
  // namespace prefix. A cell of a field the table lacks is skipped; a
  // field no cell of a row names stays null; when a row names a field
  // twice, the later value stands. Dates travel as "yyyyMMdd" without time
  // of day. A document that is not XML throws XmlError; one whose root
  // holds an "Error" other than 0 throws DatabaseError carrying it. Either
  // way `Data` is left closed. A document holding neither "Fields" nor
  // "Error" (see LoadServiceReply in db/DBobj.h) throws XmlError.
  void AddData(const std::string& S, TMemTable& Data);

  bool log = false;

 private:
  void Bind();  // points local_ and ds_ at the kind's dataset
  [[noreturn]] static void NoDataset();
  TDataSet& RequireDataset() const;
  std::string_view LookupName(std::string_view name) const;
  void Sustituyo_parametros();
  TOdbcQuery& BoundQuery();  // the local query, after logging the lines
  int GetQueryCount();
  // The remote kind's open and execute.
  void RemoteOpen();
  void RemoteExecSQL();

  std::unique_ptr<TADOQuery> consAdo;
  std::unique_ptr<TSQLQuery> ConsSql;
  std::unique_ptr<TFDQuery> ConsFDc;
  std::unique_ptr<TFDQuery> ConsFDcRecordCount;
  TStringList FParams;
  std::string TDriver;
  TDBAccess Tipo;
  DBConn* Database = nullptr;
  std::unique_ptr<XmlDocument> Xml;  // the remote result loader's document
  std::unique_ptr<TMemTable> ConsWeb;
  std::unique_ptr<TStringList> WebSql;

  TOdbcQuery* local_ = nullptr;
  TDataSet* ds_ = nullptr;
};

// The field type of a column announced by the remote data service:
// "ftString", "ftSmallint", "ftInteger", "ftWord", "ftFloat", "ftCurrency",
// "tDate", "ftTime" and "ftDateTime" (compared exactly) give ftString,
// ftInteger (the three integer names), ftFloat, ftCurrency, ftDate, ftTime
// and ftDateTime; any other name gives ftString.
TFieldType Get_FieldTypeD(std::string_view s);

}  // namespace scan

#endif  // SCAN_DB_IMPQUERY_H_
