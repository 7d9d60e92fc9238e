// plain_odbc_copy SOURCE TARGET BATCH: the floor of `scan-admin copy --all`,
// as a program of its own: the same reads (headers and pieces of every
// document, two forward-only statements in id order) and the same writes
// (a header insert per document, piece rows 100 to a prepared multi-row
// insert and the rest of a document in one shorter insert, every value a
// bound parameter, BATCH documents per transaction) over plain ODBC. The
// source's login is SCAN_DB_USER and SCAN_DB_PASSWORD, the target's
// TARGET_USER and TARGET_PASSWORD; the connections fetch rows on demand,
// as scan-admin's. No checks, no comparison with what the target holds;
// every value travels as text, which the engines convert.

#include "bench/plain_odbc.h"

#include <algorithm>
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

// Column `c` of the current row as text into `value`; false for NULL.
bool Read(SQLHSTMT st, SQLUSMALLINT c, std::string& value) {
  value.clear();
  char buf[4096];
  SQLLEN ind = 0;
  for (;;) {
    const SQLRETURN rc = SQLGetData(st, c, SQL_C_CHAR, buf, sizeof buf, &ind);
    if (rc == SQL_NO_DATA) break;
    Check(rc, "SQLGetData", SQL_HANDLE_STMT, st);
    if (ind == SQL_NULL_DATA) return false;
    const size_t got = ind == SQL_NO_TOTAL || ind >= static_cast<SQLLEN>(sizeof buf)
                           ? sizeof buf - 1 : static_cast<size_t>(ind);
    value.append(buf, got);
    if (rc == SQL_SUCCESS) break;
  }
  return true;
}

// The parameters of one statement, every one text: values and lengths.
struct Params {
  std::vector<std::string> values;
  std::vector<SQLLEN> ind;
  size_t n = 0;
  // The next parameter from column `c` of the current row of `st`.
  void Read(SQLHSTMT st, SQLUSMALLINT c) {
    if (values.size() == n) {
      values.emplace_back();
      ind.emplace_back();
    }
    ind[n] = ::Read(st, c, values[n]) ? static_cast<SQLLEN>(values[n].size()) : SQL_NULL_DATA;
    ++n;
  }
};

// Binds the first p.n parameters and runs `st`, prepared with `sql` unless
// `prepared` says it is already; the parameters are emptied.
void ExecBound(SQLHSTMT st, const std::string& sql, std::string& prepared, Params& p) {
  if (prepared != sql) {
    Check(SQLPrepare(st, (SQLCHAR*)sql.c_str(), SQL_NTS), "SQLPrepare", SQL_HANDLE_STMT, st);
    prepared = sql;
  }
  SQLFreeStmt(st, SQL_RESET_PARAMS);
  for (size_t i = 0; i < p.n; ++i) {
    Check(SQLBindParameter(st, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR,
                           SQL_VARCHAR, std::max<SQLULEN>(p.values[i].size(), 1), 0,
                           p.values[i].data(), 0, &p.ind[i]),
          "SQLBindParameter", SQL_HANDLE_STMT, st);
  }
  Check(SQLExecute(st), "SQLExecute", SQL_HANDLE_STMT, st);
  p.n = 0;
}

// "insert into <table> (<names>) values (?,..),(?,..)": `rows` rows of
// `columns` markers.
std::string InsertSql(const std::string& table, const std::string& names, int columns,
                      int rows) {
  std::string one = "(?";
  for (int c = 1; c < columns; ++c) one += ",?";
  one += ")";
  std::string sql = "insert into " + table + " (" + names + ") values ";
  for (int r = 0; r < rows; ++r) sql += (r > 0 ? "," : "") + one;
  return sql;
}

SQLHSTMT Statement(SQLHDBC dbc) {
  SQLHSTMT st;
  SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
  return st;
}

constexpr int kPieceRows = 100;  // per multi-row insert, as the piece writer sends them
constexpr const char* kPieceNames =
    "id, tipo, orden, dato1, dato2, dato3, dato4, dato5, dato6, dato7, dato8, dato9, dato10";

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
  SQLHSTMT ins_header = Statement(dst), ins_pieces = Statement(dst), ins_rest = Statement(dst);
  std::string header_prepared, pieces_prepared, rest_prepared;
  const std::string header_sql = InsertSql("SCAN0002", names, columns, 1);
  const std::string pieces_sql = InsertSql("SCAN0006", kPieceNames, 13, kPieceRows);
  Params hp, pp;
  while (SQLFetch(headers) == SQL_SUCCESS) {
    SQLINTEGER id = 0;
    SQLGetData(headers, 1, SQL_C_SLONG, &id, 0, nullptr);
    for (SQLUSMALLINT c = 1; c <= columns; ++c) hp.Read(headers, c);
    ExecBound(ins_header, header_sql, header_prepared, hp);
    int rows = 0;
    for (; piece_row; piece_row = SQLFetch(pieces) == SQL_SUCCESS) {
      SQLINTEGER pid = 0;
      SQLGetData(pieces, 1, SQL_C_SLONG, &pid, 0, nullptr);
      if (pid < id) continue;
      if (pid > id) break;
      pp.values.resize(std::max<size_t>(pp.values.size(), pp.n + 1));
      pp.ind.resize(pp.values.size());
      pp.values[pp.n] = std::to_string(pid);
      pp.ind[pp.n] = static_cast<SQLLEN>(pp.values[pp.n].size());
      ++pp.n;
      for (SQLUSMALLINT c = 2; c <= 13; ++c) pp.Read(pieces, c);
      if (++rows == kPieceRows) {
        ExecBound(ins_pieces, pieces_sql, pieces_prepared, pp);
        rows = 0;
      }
    }
    if (rows > 0) ExecBound(ins_rest, InsertSql("SCAN0006", kPieceNames, 13, rows), rest_prepared, pp);
    if (++in_transaction == batch) {
      Check(SQLEndTran(SQL_HANDLE_DBC, dst, SQL_COMMIT), "commit", SQL_HANDLE_DBC, dst);
      in_transaction = 0;
    }
  }
  for (SQLHSTMT st : {ins_header, ins_pieces, ins_rest}) SQLFreeHandle(SQL_HANDLE_STMT, st);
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
