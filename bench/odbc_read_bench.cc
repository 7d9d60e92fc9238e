// Reads a result of N rows (an integer and a 200-character text) from a
// SQLite file through TImpQuery and through a plain SQLFetch/SQLGetData
// loop over the same driver, in alternating rounds, and prints the median
// time of each and their ratio.
//
// Usage: odbc_read_bench [rows [rounds]]   (default 100000 rows, 7 rounds)
//
// The program writes its own ODBC configuration into a temporary folder;
// SCAN_SQLITE_ODBC_DRIVER names the driver library when it is not in the
// usual Debian place.

#include <glob.h>
#include <sql.h>
#include <sqlext.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/DBobj.h"
#include "db/impquery.h"
#include "platform/odbc.h"
#include "bench/median.h"

namespace {

using scan::bench::Median;
using Clock = std::chrono::steady_clock;

const char kDsn[] = "scan_bench";
const char kSelect[] = "select id, txt from bench";

struct Totals {
  long long ids = 0;
  long long bytes = 0;
  long rows = 0;
  bool operator==(const Totals&) const = default;
};

std::string SqliteDriverPath() {
  if (const char* p = std::getenv("SCAN_SQLITE_ODBC_DRIVER")) return p;
  glob_t g;
  std::string found;
  if (glob("/usr/lib/*/odbc/libsqlite3odbc.so", 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
    found = g.gl_pathv[0];
  }
  globfree(&g);
  if (found.empty()) throw std::runtime_error("libsqlite3odbc.so not found");
  return found;
}

// Points unixODBC at a configuration holding one SQLite data source.
void WriteOdbcConfig(const std::string& dir) {
  std::ofstream(dir + "/odbcinst.ini") << "[SQLite3]\nDriver=" << SqliteDriverPath() << "\n";
  std::ofstream(dir + "/odbc.ini") << "[" << kDsn << "]\nDriver=SQLite3\nDatabase=" << dir
                                   << "/bench.db\n";
  setenv("ODBCSYSINI", dir.c_str(), 1);
  setenv("ODBCINI", (dir + "/odbc.ini").c_str(), 1);
}

void Fill(long rows) {
  scan::OdbcConnection c;
  c.Connect(kDsn, "", "");
  c.ExecDirect("create table bench (id integer, txt varchar(200))");
  c.ExecDirect(
      "insert into bench with recursive n(i) as (select 1 union all select i + 1 "
      "from n where i < " + std::to_string(rows) + ") select i, printf('%08d', i) || "
      "substr(replace(hex(zeroblob(100)), '00', 'ab'), 1, 192) from n");
}

void Check(SQLRETURN rc, const char* what) {
  if (!SQL_SUCCEEDED(rc)) throw std::runtime_error(std::string(what) + " failed");
}

// The floor: the driver's own fetch loop, one reused buffer.
Totals PlainLoop(SQLHDBC dbc) {
  SQLHSTMT st;
  Check(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st), "SQLAllocHandle");
  Check(SQLExecDirect(st, (SQLCHAR*)kSelect, SQL_NTS), "SQLExecDirect");
  Totals t;
  char buf[512];
  SQLBIGINT id;
  SQLLEN ind;
  while (SQLFetch(st) == SQL_SUCCESS) {
    Check(SQLGetData(st, 1, SQL_C_SBIGINT, &id, sizeof id, &ind), "SQLGetData");
    t.ids += id;
    Check(SQLGetData(st, 2, SQL_C_CHAR, buf, sizeof buf, &ind), "SQLGetData");
    t.bytes += ind;
    ++t.rows;
  }
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  return t;
}

// The system's way: a query object over a FireDAC connection object.
Totals QueryLoop(scan::DBConn& db) {
  scan::TImpQuery q(db);
  q.SQL().Add(kSelect);
  q.SetActive(true);
  Totals t;
  while (!q.Eof()) {
    t.ids += q.FieldByName("id").AsInteger();
    t.bytes += static_cast<long long>(q.FieldByName("txt").AsString().size());
    ++t.rows;
    q.Next();
  }
  return t;
}

template <typename F>
double Millis(F&& f, Totals& out) {
  const auto start = Clock::now();
  out = f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  char tmpl[] = "/tmp/scan-bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  int status = 0;
  try {
    WriteOdbcConfig(dir);
    Fill(rows);

    SQLHENV env;
    SQLHDBC dbc;
    Check(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), "SQLAllocHandle");
    Check(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0), "SQLSetEnvAttr");
    Check(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc), "SQLAllocHandle");
    Check(SQLConnect(dbc, (SQLCHAR*)kDsn, SQL_NTS, nullptr, 0, nullptr, 0), "SQLConnect");

    scan::DBConn db;
    scan::TDBParameters p;
    p.Alias = kDsn;
    p.Tipo = scan::BDFireDac;
    if (!db.Connect(p, "")) throw std::runtime_error("DBConn::Connect failed");

    std::vector<double> plain, query;
    Totals a, b;
    QueryLoop(db);  // warm the file cache and the driver
    for (int i = 0; i < rounds; ++i) {
      plain.push_back(Millis([&] { return PlainLoop(dbc); }, a));
      query.push_back(Millis([&] { return QueryLoop(db); }, b));
      if (!(a == b) || a.rows != rows) throw std::runtime_error("the two loops disagree");
    }
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);

    const double mp = Median(plain), mq = Median(query);
    std::printf("rows: %ld, rounds: %d\n", rows, rounds);
    std::printf("plain SQLFetch/SQLGetData loop: %.1f ms (median)\n", mp);
    std::printf("TImpQuery over FireDAC kind:    %.1f ms (median)\n", mq);
    std::printf("ratio TImpQuery / plain: %.3f (target <= 1.3)\n", mq / mp);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "odbc_read_bench: %s\n", e.what());
    status = 1;
  }
  std::filesystem::remove_all(dir);
  return status;
}
