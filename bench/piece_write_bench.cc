// piece_write_bench: the piece rows of one 5 MiB image (2,622 rows of ten
// 200-character fields) written through PieceRowWriter in one transaction,
// by each method, on each data source given: the median time of each. The
// data sources are named on the command line as NAME[:USER:PASSWORD]; each
// gets a scratch table of SCAN0006's columns (dropped afterwards).
//
//   piece_write_bench [runs] DSN[:USER:PASSWORD]...

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/DBobj.h"
#include "db/impquery.h"
#include "db/piece_rows.h"
#include "platform/errors.h"

namespace {

using namespace scan;
using Method = PieceRowWriter::Method;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 5 * 1024 * 1024 / 2000;

std::string Field(int row, int k) {
  std::string s(200, 'A');
  for (size_t i = 0; i < s.size(); ++i) {
    s[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
        [(row * 131 + k * 17 + i * 7) % 64];
  }
  return s;
}

// One way of writing: a method, and for kMultiRow its shape.
// `copy`: COPY on a libpq session to the same data source (PostgreSQL
// only), as the service writes there.
struct Way {
  Method method;
  PieceRowWriter::MultiRowShape shape;
  std::string name;
  bool copy = false;
};

double CopyOnce(PgSession& pg, int64_t id, const std::vector<std::string>& fields) {
  const auto t0 = Clock::now();
  pg.Begin();
  {
    PieceRowCopy copy(pg, "bench_pieces");
    PieceFields datos;
    for (int j = 0; j < kRows; ++j) {
      for (int k = 0; k < kPieceFields; ++k) datos[k] = fields[(j % 16) * 10 + k];
      copy.Add(id, 0, j, datos);
    }
    copy.Flush();
  }
  pg.Commit();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double WriteOnce(TImpQuery& q, const Way& way, int64_t id,
                 const std::vector<std::string>& fields) {
  if (way.copy) return CopyOnce(*q.Connection()->PgDirect(), id, fields);
  TCustomConnection& c = *q.LocalQuery()->Connection();
  const auto t0 = Clock::now();
  c.StartTransaction();
  PieceRowWriter w = way.method == Method::kMultiRow
      ? PieceRowWriter(q, way.shape, "bench_pieces")
      : PieceRowWriter(q, way.method, "bench_pieces");
  PieceFields datos;
  for (int j = 0; j < kRows; ++j) {
    for (int k = 0; k < kPieceFields; ++k) datos[k] = fields[(j % 16) * 10 + k];
    w.Add(id, 0, j, datos);
  }
  w.Flush();
  c.Commit();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void Exec(TImpQuery& q, const std::string& sql) {
  q.SetActive(false);
  q.SQL().Clear();
  q.SQL().Add(sql);
  q.ExecSQL();
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1, runs = 5;
  if (argc > 1 && std::atoi(argv[1]) > 0) { runs = std::atoi(argv[1]); first = 2; }
  std::vector<std::string> fields;
  for (int r = 0; r < 16; ++r) for (int k = 0; k < 10; ++k) fields.push_back(Field(r, k));
  std::printf("%d piece rows (one 5 MiB image) per transaction, median of %d runs\n", kRows, runs);
  for (int a = first; a < argc; ++a) {
    std::string source = argv[a], user, pw;
    const size_t c1 = source.find(':');
    if (c1 != std::string::npos) {
      const size_t c2 = source.find(':', c1 + 1);
      user = source.substr(c1 + 1, c2 - c1 - 1);
      pw = c2 == std::string::npos ? "" : source.substr(c2 + 1);
      source.resize(c1);
    }
    TDBParameters p;
    p.Alias = source;
    p.Username = user;
    p.Password = pw;
    p.Tipo = BDFireDac;
    p.PgDirect = true;  // a libpq session beside ODBC, for COPY
    DBConn db;
    if (!db.Connect(p, "")) { std::fprintf(stderr, "cannot connect to %s\n", source.c_str()); return 1; }
    TImpQuery q(db);
    try { Exec(q, "drop table bench_pieces"); } catch (const DatabaseError&) {}
    Exec(q, "create table bench_pieces (id integer not null, tipo integer not null, "
            "orden integer not null, dato1 varchar(200), dato2 varchar(200), dato3 varchar(200), "
            "dato4 varchar(200), dato5 varchar(200), dato6 varchar(200), dato7 varchar(200), "
            "dato8 varchar(200), dato9 varchar(200), dato10 varchar(200), "
            "primary key (id, tipo, orden))");
    if (q.LocalQuery()->Connection()->Odbc().DbmsName() == "PostgreSQL") {
      // Stored as the schema stores SCAN0006: rows whole in their pages.
      std::string storage = "alter table bench_pieces set (toast_tuple_target = 8160)";
      Exec(q, storage);
      storage = "alter table bench_pieces alter column dato1 set storage main";
      for (int k = 2; k <= kPieceFields; ++k) {
        storage += ", alter column dato" + std::to_string(k) + " set storage main";
      }
      Exec(q, storage);
    }
    std::vector<Way> ways = {
        {Method::kLiterals, {}, "literal inserts, 50 rows each"},
        {Method::kPreparedRows, {}, "prepared insert, one row per execute"},
        {Method::kArrays, {}, "parameter arrays of 500 rows"},
        {Method::kMultiRow, {50, 1}, "prepared 50-row insert"},
        {Method::kMultiRow, {100, 1}, "prepared 100-row insert"},
        {Method::kMultiRow, {200, 1}, "prepared 200-row insert"},
        {Method::kMultiRow, {50, 10}, "50-row insert, arrays of 10"},
        {Method::kMultiRow, {100, 5}, "100-row insert, arrays of 5"},
    };
    if (db.PgDirect()) ways.push_back({Method::kMultiRow, {}, "COPY on a libpq session", true});
    // The methods take turns, run by run, so that a change of the
    // machine's load falls on all of them alike.
    std::vector<std::vector<double>> t(ways.size());
    int64_t id = 1;
    for (int r = 0; r < runs; ++r) {
      for (size_t w = 0; w < ways.size(); ++w) t[w].push_back(WriteOnce(q, ways[w], id++, fields));
    }
    for (size_t w = 0; w < ways.size(); ++w) {
      std::sort(t[w].begin(), t[w].end());
      std::printf("%-16s %-40s %8.1f ms (min %.1f, max %.1f)\n", source.c_str(), ways[w].name.c_str(),
                  t[w][t[w].size() / 2], t[w].front(), t[w].back());
    }
    std::fflush(stdout);
    Exec(q, "drop table bench_pieces");
  }
  return 0;
}
