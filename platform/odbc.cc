#include "platform/odbc.h"

#include <algorithm>

#include "platform/errors.h"

namespace scan {
namespace {

SQLCHAR* Chars(std::string_view s) {
  // The ODBC prototypes take non-const pointers for input text.
  return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.data()));
}

SQLINTEGER Length(std::string_view s) {
  return static_cast<SQLINTEGER>(s.size());
}

// The error for a failed call, built before the handle may be freed.
DatabaseError OdbcError(SQLSMALLINT type, SQLHANDLE handle, SQLRETURN rc,
                        std::string_view what) {
  std::string message(what);
  message += " failed";
  if (rc == SQL_INVALID_HANDLE) return DatabaseError(message + ": invalid handle");
  std::string first_state;
  SQLINTEGER first_native = 0;
  for (SQLSMALLINT i = 1; i <= 10; ++i) {
    SQLCHAR state[6] = {0};
    SQLINTEGER native = 0;
    SQLCHAR text[1024];
    SQLSMALLINT len = 0;
    const SQLRETURN d = SQLGetDiagRec(type, handle, i, state, &native, text,
                                      sizeof text, &len);
    if (!SQL_SUCCEEDED(d)) break;
    if (i == 1) {
      first_state = reinterpret_cast<char*>(state);
      first_native = native;
    }
    const size_t n = std::min<size_t>(std::max<SQLSMALLINT>(len, 0), sizeof text - 1);
    message += i == 1 ? ": " : "; ";
    message += "[";
    message += reinterpret_cast<char*>(state);
    message += "] ";
    message.append(reinterpret_cast<char*>(text), n);
  }
  if (first_state.empty() && rc == SQL_NO_DATA) message += ": no data";
  return DatabaseError(message, first_state, first_native);
}

}  // namespace

void ThrowOdbcError(SQLSMALLINT type, SQLHANDLE handle, SQLRETURN rc,
                    std::string_view what) {
  throw OdbcError(type, handle, rc, what);
}

SQLRETURN CheckOdbc(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle,
                    std::string_view what, bool no_data_ok) {
  if (SQL_SUCCEEDED(rc) || (no_data_ok && rc == SQL_NO_DATA)) return rc;
  ThrowOdbcError(type, handle, rc, what);
}

std::string OdbcQuote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('{');
  for (char c : value) {
    out.push_back(c);
    if (c == '}') out.push_back('}');
  }
  out.push_back('}');
  return out;
}

void AppendOdbcAttribute(std::string& out, std::string_view key,
                         std::string_view value) {
  if (value.empty()) return;
  out.append(key);
  out += '=';
  out += OdbcQuote(value);
  out += ';';
}

// ---------------------------------------------------------------------------

OdbcEnvironment::OdbcEnvironment() {
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_))) {
    throw DatabaseError("cannot allocate the ODBC environment");
  }
  CheckOdbc(SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION,
                          reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
            SQL_HANDLE_ENV, env_, "SQLSetEnvAttr");
}

OdbcEnvironment::~OdbcEnvironment() { SQLFreeHandle(SQL_HANDLE_ENV, env_); }

std::shared_ptr<OdbcEnvironment> OdbcEnvironment::Shared() {
  static const std::shared_ptr<OdbcEnvironment> env =
      std::make_shared<OdbcEnvironment>();
  return env;
}

// ---------------------------------------------------------------------------

OdbcConnection::OdbcConnection() : env_(OdbcEnvironment::Shared()) {}

OdbcConnection::~OdbcConnection() { Close(); }

template <typename ConnectCall>
void OdbcConnection::OpenWith(const char* what, ConnectCall call) {
  Close();
  SQLHDBC dbc = SQL_NULL_HDBC;
  CheckOdbc(SQLAllocHandle(SQL_HANDLE_DBC, env_->handle(), &dbc),
            SQL_HANDLE_ENV, env_->handle(), "SQLAllocHandle");
  const SQLRETURN rc = call(dbc);
  if (!SQL_SUCCEEDED(rc)) {
    DatabaseError error = OdbcError(SQL_HANDLE_DBC, dbc, rc, what);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    throw error;
  }
  dbc_ = dbc;
  autocommit_ = true;
}

void OdbcConnection::Open(const std::string& connection_string) {
  OpenWith("SQLDriverConnect", [&](SQLHDBC dbc) {
    return SQLDriverConnect(dbc, nullptr, Chars(connection_string), SQL_NTS,
                            nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  });
}

void OdbcConnection::Connect(std::string_view dsn, std::string_view user,
                             std::string_view password) {
  // An empty value is passed as absent, so the data source's own applies.
  auto arg = [](std::string_view s) { return s.empty() ? nullptr : Chars(s); };
  auto len = [](std::string_view s) { return static_cast<SQLSMALLINT>(s.size()); };
  if (dsn.size() > SQL_MAX_DSN_LENGTH || user.size() > 32767 || password.size() > 32767) {
    throw DatabaseError("SQLConnect failed: data source, user name or password too long");
  }
  OpenWith("SQLConnect", [&](SQLHDBC dbc) {
    return SQLConnect(dbc, arg(dsn), len(dsn), arg(user), len(user),
                      arg(password), len(password));
  });
}

void OdbcConnection::Close() {
  if (dbc_ == SQL_NULL_HDBC) return;
  if (!autocommit_) SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
  SQLDisconnect(dbc_);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  dbc_ = SQL_NULL_HDBC;
  autocommit_ = true;
}

void OdbcConnection::Require() const {
  if (dbc_ == SQL_NULL_HDBC) throw DatabaseError("connection is not open");
}

void OdbcConnection::SetAutocommit(bool on) {
  Require();
  const SQLULEN value = on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF;
  CheckOdbc(SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT,
                              reinterpret_cast<SQLPOINTER>(value), SQL_IS_UINTEGER),
            SQL_HANDLE_DBC, dbc_, "SQLSetConnectAttr(AUTOCOMMIT)");
  autocommit_ = on;
}

void OdbcConnection::Commit() {
  Require();
  CheckOdbc(SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_COMMIT), SQL_HANDLE_DBC, dbc_,
            "SQLEndTran(COMMIT)");
}

void OdbcConnection::Rollback() {
  Require();
  CheckOdbc(SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK), SQL_HANDLE_DBC,
            dbc_, "SQLEndTran(ROLLBACK)");
}

void OdbcConnection::ExecDirect(std::string_view sql) {
  OdbcStatement stmt(*this);
  stmt.ExecDirect(sql);
}

bool OdbcConnection::IsDead() const {
  if (!IsOpen()) return false;
  SQLUINTEGER dead = SQL_CD_FALSE;
  const SQLRETURN rc = SQLGetConnectAttr(dbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
  return SQL_SUCCEEDED(rc) && dead == SQL_CD_TRUE;
}

std::string OdbcConnection::DbmsName() const {
  Require();
  SQLCHAR name[128] = {0};
  SQLSMALLINT len = 0;
  CheckOdbc(SQLGetInfo(dbc_, SQL_DBMS_NAME, name, sizeof name, &len),
            SQL_HANDLE_DBC, dbc_, "SQLGetInfo");
  return std::string(reinterpret_cast<char*>(name));
}

std::vector<OdbcTableName> OdbcConnection::Tables(std::string_view types) {
  OdbcStatement stmt(*this);
  CheckOdbc(SQLTables(stmt.handle(), nullptr, 0, nullptr, 0, nullptr, 0,
                      Chars(types), static_cast<SQLSMALLINT>(types.size())),
            SQL_HANDLE_STMT, stmt.handle(), "SQLTables");
  std::vector<OdbcTableName> out;
  while (stmt.Fetch()) {
    OdbcTableName t;
    stmt.GetLong(1, t.catalog);
    stmt.GetLong(2, t.schema);
    stmt.GetLong(3, t.name);
    stmt.GetLong(4, t.type);
    out.push_back(std::move(t));
  }
  return out;
}

// ---------------------------------------------------------------------------

OdbcStatement::OdbcStatement(OdbcConnection& connection) {
  if (!connection.IsOpen()) throw DatabaseError("connection is not open");
  CheckOdbc(SQLAllocHandle(SQL_HANDLE_STMT, connection.handle(), &stmt_),
            SQL_HANDLE_DBC, connection.handle(), "SQLAllocHandle(STMT)");
}

OdbcStatement::~OdbcStatement() { SQLFreeHandle(SQL_HANDLE_STMT, stmt_); }

void OdbcStatement::ExecDirect(std::string_view sql) {
  CheckOdbc(SQLExecDirect(stmt_, Chars(sql), Length(sql)), SQL_HANDLE_STMT,
            stmt_, "SQLExecDirect", /*no_data_ok=*/true);
}

void OdbcStatement::Prepare(std::string_view sql) {
  CheckOdbc(SQLPrepare(stmt_, Chars(sql), Length(sql)), SQL_HANDLE_STMT, stmt_,
            "SQLPrepare");
}

void OdbcStatement::Execute() {
  CheckOdbc(SQLExecute(stmt_), SQL_HANDLE_STMT, stmt_, "SQLExecute",
            /*no_data_ok=*/true);
}

int OdbcStatement::ResultColumns() {
  SQLSMALLINT n = 0;
  CheckOdbc(SQLNumResultCols(stmt_, &n), SQL_HANDLE_STMT, stmt_,
            "SQLNumResultCols");
  return n;
}

OdbcColumn OdbcStatement::Describe(int column) {
  OdbcColumn c;
  SQLCHAR name[512];
  SQLSMALLINT name_len = 0, nullable = 0;
  CheckOdbc(SQLDescribeCol(stmt_, static_cast<SQLUSMALLINT>(column), name,
                           sizeof name, &name_len, &c.sql_type, &c.size,
                           &c.digits, &nullable),
            SQL_HANDLE_STMT, stmt_, "SQLDescribeCol");
  c.name.assign(reinterpret_cast<char*>(name),
                std::min<size_t>(std::max<SQLSMALLINT>(name_len, 0), sizeof name - 1));
  return c;
}

bool OdbcStatement::Fetch() {
  return CheckOdbc(SQLFetch(stmt_), SQL_HANDLE_STMT, stmt_, "SQLFetch",
                   /*no_data_ok=*/true) != SQL_NO_DATA;
}

void OdbcStatement::CloseCursor() { SQLFreeStmt(stmt_, SQL_CLOSE); }

int64_t OdbcStatement::RowCount() {
  SQLLEN n = -1;
  if (!SQL_SUCCEEDED(SQLRowCount(stmt_, &n))) return -1;
  return n;
}

bool OdbcStatement::GetFixed(int column, SQLSMALLINT c_type, void* out,
                             SQLLEN size) {
  SQLLEN ind = 0;
  CheckOdbc(SQLGetData(stmt_, static_cast<SQLUSMALLINT>(column), c_type, out,
                       size, &ind),
            SQL_HANDLE_STMT, stmt_, "SQLGetData");
  return ind != SQL_NULL_DATA;
}

bool OdbcStatement::GetInt64(int column, int64_t& out) {
  SQLBIGINT v = 0;
  if (!GetFixed(column, SQL_C_SBIGINT, &v, sizeof v)) return false;
  out = v;
  return true;
}

bool OdbcStatement::GetDouble(int column, double& out) {
  return GetFixed(column, SQL_C_DOUBLE, &out, sizeof out);
}

bool OdbcStatement::GetDate(int column, SQL_DATE_STRUCT& out) {
  return GetFixed(column, SQL_C_TYPE_DATE, &out, sizeof out);
}

bool OdbcStatement::GetTime(int column, SQL_TIME_STRUCT& out) {
  return GetFixed(column, SQL_C_TYPE_TIME, &out, sizeof out);
}

bool OdbcStatement::GetTimestamp(int column, SQL_TIMESTAMP_STRUCT& out) {
  return GetFixed(column, SQL_C_TYPE_TIMESTAMP, &out, sizeof out);
}

bool OdbcStatement::GetLong(int column, std::string& out, bool binary) {
  const SQLSMALLINT c_type = binary ? SQL_C_BINARY : SQL_C_CHAR;
  const size_t terminator = binary ? 0 : 1;
  if (out.capacity() < 256) out.reserve(256);
  out.resize(out.capacity());
  size_t have = 0;  // bytes of the value read so far
  for (;;) {
    const size_t room = out.size() - have;
    SQLLEN ind = 0;
    const SQLRETURN rc =
        SQLGetData(stmt_, static_cast<SQLUSMALLINT>(column), c_type,
                   out.data() + have, static_cast<SQLLEN>(room), &ind);
    if (rc == SQL_NO_DATA) break;  // earlier calls returned everything
    CheckOdbc(rc, SQL_HANDLE_STMT, stmt_, "SQLGetData");
    if (ind == SQL_NULL_DATA) {
      out.clear();
      return false;
    }
    const size_t usable = room - terminator;
    if (ind != SQL_NO_TOTAL && static_cast<size_t>(ind) <= usable) {
      have += static_cast<size_t>(ind);
      break;
    }
    // Truncated (01004): the buffer is full; grow it and read the rest.
    have += usable;
    const size_t need =
        ind == SQL_NO_TOTAL
            ? out.size() * 2
            : have + (static_cast<size_t>(ind) - usable) + terminator;
    out.resize(std::max(need, have + terminator + 1));
  }
  out.resize(have);
  return true;
}

}  // namespace scan
