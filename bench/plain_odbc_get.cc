// plain_odbc_get ID FILE: the floor of `scan-admin get ID -o FILE`, as a
// program of its own like scan-admin: connects to data source "dbScan"
// with SCAN_DB_USER and SCAN_DB_PASSWORD, reads the pieces of document ID
// in order with SQLFetch and SQLGetData, and writes every field to FILE.
// No checks, no project code: a plain ODBC loop.

#include "bench/plain_odbc.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Check(SQLRETURN rc, const char* what, SQLSMALLINT type, SQLHANDLE h) {
  scan::bench::CheckOdbc("plain_odbc_get", rc, what, type, h);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: plain_odbc_get ID FILE\n");
    return 2;
  }
  SQLHENV env;
  SQLHDBC dbc;
  SQLHSTMT st;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  Check(SQLConnect(dbc, (SQLCHAR*)"dbScan", SQL_NTS, scan::bench::OdbcEnvArg("SCAN_DB_USER"), SQL_NTS,
                   scan::bench::OdbcEnvArg("SCAN_DB_PASSWORD"), SQL_NTS),
        "SQLConnect", SQL_HANDLE_DBC, dbc);
  SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
  const std::string sql =
      "select dato1, dato2, dato3, dato4, dato5, dato6, dato7, dato8, dato9, dato10 "
      "from SCAN0006 where tipo = 0 and id = " + std::to_string(std::atoi(argv[1])) +
      " order by orden";
  Check(SQLExecDirect(st, (SQLCHAR*)sql.c_str(), SQL_NTS), "SQLExecDirect", SQL_HANDLE_STMT, st);
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) return 1;
  std::setvbuf(out, nullptr, _IOFBF, 1 << 20);
  char buf[1024];
  while (SQLFetch(st) == SQL_SUCCESS) {
    for (SQLUSMALLINT c = 1; c <= 10; ++c) {
      SQLLEN ind = 0;
      Check(SQLGetData(st, c, SQL_C_CHAR, buf, sizeof buf, &ind), "SQLGetData", SQL_HANDLE_STMT, st);
      if (ind > 0) std::fwrite(buf, 1, static_cast<size_t>(ind), out);
    }
  }
  if (std::fclose(out) != 0) return 1;
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return 0;
}
