// plain_odbc_copy SOURCE TARGET BATCH: the floor of `scan-admin copy --all`,
// as a program of its own: the same reads (headers and pieces of every
// document, two forward-only statements in id order) and the same writes
// (a header insert per document, piece rows 100 to a multi-row insert,
// BATCH documents per transaction) over plain ODBC. The source's login is
// SCAN_DB_USER and SCAN_DB_PASSWORD, the target's TARGET_USER and
// TARGET_PASSWORD; the connections fetch rows on demand, as scan-admin's. No checks, no comparison with what the target holds:
// text literals are quoted for PostgreSQL and SQLite only.

#include "bench/plain_odbc.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void Check(SQLRETURN rc, const char* what, SQLSMALLINT type, SQLHANDLE h) {
  scan::bench::CheckOdbc("plain_odbc_copy", rc, what, type, h);
}

// Connects as scan-admin does for reading forward only: rows handed over
// as they are fetched (SQLite's step API, psqlODBC's declare/fetch).
SQLHDBC Connect(SQLHENV env, const char* dsn, const char* user, const char* password) {
  SQLHDBC dbc;
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  std::string cs = std::string("DSN=") + dsn + ";";
  if (const char* u = std::getenv(user); u != nullptr && *u != '\0') cs += std::string("UID=") + u + ";";
  if (const char* p = std::getenv(password); p != nullptr && *p != '\0') cs += std::string("PWD={") + p + "};";
  cs += "StepAPI=1;UseDeclareFetch=1;Fetch=50;";
  Check(SQLDriverConnect(dbc, nullptr, (SQLCHAR*)cs.c_str(), SQL_NTS, nullptr, 0, nullptr,
                         SQL_DRIVER_NOPROMPT),
        "SQLDriverConnect", SQL_HANDLE_DBC, dbc);
  return dbc;
}

SQLHSTMT Query(SQLHDBC dbc, const std::string& sql) {
  SQLHSTMT st;
  SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
  Check(SQLExecDirect(st, (SQLCHAR*)sql.c_str(), SQL_NTS), "SQLExecDirect", SQL_HANDLE_STMT, st);
  return st;
}

void Exec(SQLHDBC dbc, const std::string& sql) {
  SQLHSTMT st = Query(dbc, sql);
  SQLFreeHandle(SQL_HANDLE_STMT, st);
}

// Column `c` of the current row as an SQL literal.
std::string Literal(SQLHSTMT st, SQLUSMALLINT c) {
  std::string value;
  char buf[4096];
  SQLLEN ind = 0;
  for (;;) {
    const SQLRETURN rc = SQLGetData(st, c, SQL_C_CHAR, buf, sizeof buf, &ind);
    if (rc == SQL_NO_DATA) break;
    Check(rc, "SQLGetData", SQL_HANDLE_STMT, st);
    if (ind == SQL_NULL_DATA) return "NULL";
    const size_t got = ind == SQL_NO_TOTAL || ind >= static_cast<SQLLEN>(sizeof buf)
                           ? sizeof buf - 1 : static_cast<size_t>(ind);
    value.append(buf, got);
    if (rc == SQL_SUCCESS) break;
  }
  std::string out = "'";
  for (char ch : value) {
    if (ch == '\'') out += '\'';
    out += ch;
  }
  return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: plain_odbc_copy SOURCE TARGET BATCH\n");
    return 2;
  }
  const int batch = std::atoi(argv[3]);
  SQLHENV env;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLHDBC src_h = Connect(env, argv[1], "SCAN_DB_USER", "SCAN_DB_PASSWORD");
  SQLHDBC src_p = Connect(env, argv[1], "SCAN_DB_USER", "SCAN_DB_PASSWORD");
  SQLHDBC dst = Connect(env, argv[2], "TARGET_USER", "TARGET_PASSWORD");
  SQLSetConnectAttr(dst, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);

  SQLHSTMT headers = Query(src_h, "select * from SCAN0002 order by id");
  SQLHSTMT pieces = Query(src_p,
      "select id, tipo, orden, dato1, dato2, dato3, dato4, dato5, dato6, dato7, dato8, dato9, dato10"
      " from SCAN0006 order by id, tipo, orden");
  SQLSMALLINT columns = 0;
  SQLNumResultCols(headers, &columns);
  std::string names;
  for (SQLUSMALLINT c = 1; c <= columns; ++c) {
    SQLCHAR name[128];
    SQLSMALLINT len = 0;
    SQLDescribeCol(headers, c, name, sizeof name, &len, nullptr, nullptr, nullptr, nullptr);
    names += (c > 1 ? ", " : "") + std::string(reinterpret_cast<char*>(name));
  }
  bool piece_row = SQLFetch(pieces) == SQL_SUCCESS;
  int in_transaction = 0;
  while (SQLFetch(headers) == SQL_SUCCESS) {
    SQLINTEGER id = 0;
    SQLGetData(headers, 1, SQL_C_SLONG, &id, 0, nullptr);
    std::string values;
    for (SQLUSMALLINT c = 1; c <= columns; ++c) values += (c > 1 ? ", " : "") + Literal(headers, c);
    Exec(dst, "insert into SCAN0002 (" + names + ") values (" + values + ")");
    std::string sql;
    int rows = 0;
    for (; piece_row; piece_row = SQLFetch(pieces) == SQL_SUCCESS) {
      SQLINTEGER pid = 0, tipo = 0, orden = 0;
      SQLGetData(pieces, 1, SQL_C_SLONG, &pid, 0, nullptr);
      if (pid < id) continue;
      if (pid > id) break;
      SQLGetData(pieces, 2, SQL_C_SLONG, &tipo, 0, nullptr);
      SQLGetData(pieces, 3, SQL_C_SLONG, &orden, 0, nullptr);
      sql += rows == 0 ? "insert into SCAN0006 (id, tipo, orden, dato1, dato2, dato3, dato4, dato5,"
                         " dato6, dato7, dato8, dato9, dato10) values (" : ", (";
      sql += std::to_string(pid) + ", " + std::to_string(tipo) + ", " + std::to_string(orden);
      for (SQLUSMALLINT c = 4; c <= 13; ++c) sql += ", " + Literal(pieces, c);
      sql += ")";
      if (++rows == 100) {
        Exec(dst, sql);
        sql.clear();
        rows = 0;
      }
    }
    if (rows > 0) Exec(dst, sql);
    if (++in_transaction == batch) {
      Check(SQLEndTran(SQL_HANDLE_DBC, dst, SQL_COMMIT), "commit", SQL_HANDLE_DBC, dst);
      in_transaction = 0;
    }
  }
  Check(SQLEndTran(SQL_HANDLE_DBC, dst, SQL_COMMIT), "commit", SQL_HANDLE_DBC, dst);
  SQLFreeHandle(SQL_HANDLE_STMT, headers);
  SQLFreeHandle(SQL_HANDLE_STMT, pieces);
  for (SQLHDBC dbc : {src_h, src_p, dst}) {
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  }
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return 0;
}
