// Reading 10,000 rows of five mixed columns (integer, text, float, date,
// and an integer that is null in every third row) through the remote kind
// (scan-dataservice under lighttpd on loopback, plain HTTP) against reading
// them through a local connection to the same data source, on each engine
// whose test data source is set (SCAN_TEST_SQLITE_DSN, SCAN_TEST_PG_DSN).
// Both sides open the query and read every value of every row; connections
// are made before the clock starts. The service is measured in both modes:
// FastCGI, whose workers keep their database connections, and CGI, which
// opens its own for every request. Prints the median of each, the ratios
// to the local side (target: at most 4), and the peak memory of
// scan-dataservice answering that query as CGI (ru_maxrss through
// cgi_peak): its rows are fetched on demand and streamed, so that figure
// does not grow with the rows (compare 10000 with 1000000 rows, 1 round).
//
// Usage: dataservice_bench [rows [rounds]]   (default 10000 rows, 7 rounds)
// Run it through bench/run_dataservice_bench.sh, which sets up the data
// sources.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_client.h"
#include "db/DBobj.h"
#include "db/impquery.h"
#include "support/lighttpd_server.h"
#include "support/temp_dir.h"
#include "support/test_db.h"
#include "support/test_dbconn.h"
#include "bench/median.h"

namespace {

using scan::bench::Median;
using scan::testing::LighttpdServer;
using scan::testing::TempDir;
using scan::testing::TestEngine;
namespace fs = std::filesystem;

const std::string kProgram = SCAN_BINARY_DIR "/dataservice/scan-dataservice";

// SQLite checks no logins, so the service serves it only to a login on its
// own credential list: this one (password "bench", SHA-512).
const char kSqliteLogin[] =
    "bench:$6$benchsaltbench$koOw5w0YPnmCQ/36hz20Vdz.Te9HzRzZrleDV.Ukf5y1K59QQVee.PRvoGoWnpqkmj7qpXfKSqG/"
    "UKq4mtu7v1\n";

// The login the remote kind uses on `engine`.
scan::TDBParameters RemoteLogin(TestEngine engine) {
  scan::TDBParameters p = scan::testing::TestParameters(engine, scan::BdWebData);
  if (engine == TestEngine::kSqlite) p.Username = p.Password = "bench";
  return p;
}

// The service's environment, for `engine`'s data source, with a credential
// list in `dir` where the engine needs one; `mode` is "fastcgi" or "cgi".
std::map<std::string, std::string> ServiceEnv(TestEngine engine, const TempDir& dir,
                                              const char* mode) {
  std::map<std::string, std::string> env{
      {"ODBCSYSINI", scan::testing::RequireEnv("ODBCSYSINI")},
      {"ODBCINI", scan::testing::RequireEnv("ODBCINI")},
      {"SCAN_DATASERVICE_ALIASES", RemoteLogin(engine).Alias},
      {"SCAN_MODE", mode}};
  if (engine == TestEngine::kSqlite) env["SCAN_DATASERVICE_USERS"] = dir.Write("users", kSqliteLogin);
  return env;
}

// Opens `q` on `sql` and reads every value; returns the bytes of their text.
long long ReadAll(scan::TImpQuery& q, const std::string& sql) {
  q.SetActive(false);
  q.SQL().Clear();
  q.SQL().Add(sql);
  q.SetActive(true);
  long long bytes = 0;
  for (; !q.Eof(); q.Next()) {
    scan::TFields& f = q.Fields();
    for (size_t i = 0; i < f.Count(); ++i) {
      if (!f[i].IsNull()) bytes += static_cast<long long>(f[i].AsString().size());
    }
  }
  q.Close();
  return bytes;
}

// The peak memory, in KiB, of scan-dataservice answering `sql` once: the
// service runs under lighttpd through cgi_peak, which writes its child's
// ru_maxrss into a file of its own per request.
long PeakKib(TestEngine engine, const std::string& sql) {
  TempDir dir;
  const fs::path peaks = dir.path() / "peaks";
  fs::create_directories(peaks);
  scan::testing::GiveToServiceUser(peaks);  // the service writes there
  const fs::path wrapper = dir.path() / "peak-dataservice";
  std::ofstream(wrapper) << "#!/bin/sh\nexec " SCAN_BINARY_DIR "/bench/cgi_peak "
                         << peaks.string() << "/$$ " << kProgram << "\n";
  fs::permissions(wrapper, fs::perms::owner_all | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec);
  const scan::TDBParameters login = RemoteLogin(engine);
  // As CGI: the wrapper measures the one process that serves a request.
  LighttpdServer server(dir.path() / "web", wrapper.string(), ServiceEnv(engine, dir, "cgi"),
                        "write_dataservice_lighttpd_conf", {});
  {
    scan::DBConn db;
    db.Host = server.Url("/ws/qorvel.exe");
    if (!db.Connect(login, "")) throw std::runtime_error("the service refused the login");
    for (const auto& e : fs::directory_iterator(peaks)) fs::remove(e.path());  // CONNECT's
    scan::TImpQuery q(db);
    ReadAll(q, sql);
  }
  long kib = 0;
  for (const auto& e : fs::directory_iterator(peaks)) {
    long v = 0;
    std::ifstream(e.path()) >> v;
    kib = std::max(kib, v);
  }
  return kib;
}

void Bench(TestEngine engine, int rows, int rounds) {
  scan::testing::ScratchTable t(engine,
                                "id integer, txt varchar(40), f double precision, d date, n integer",
                                "bench");
  t.Exec("insert into " + t.name() +
         " with recursive c(x) as (select 1 union all select x + 1 from c where x < " +
         std::to_string(rows) +
         ") select x, 'texto de la fila ' || x, x * 1.25, '2024-01-05',"
         " case when x % 3 = 0 then null else x * 7 end from c");
  const std::string sql = "select id, txt, f, d, n from " + t.name() + " order by id";

  auto local = scan::testing::ConnectTestDb(engine, scan::BDFireDac);
  scan::TImpQuery lq(*local);
  ReadAll(lq, sql);  // warm up
  std::vector<double> lt;
  long long lbytes = 0;
  for (int i = 0; i < rounds; ++i) {
    const double t0 = scan::bench::Now();
    lbytes = ReadAll(lq, sql);
    lt.push_back(scan::bench::Now() - t0);
  }
  const double l = Median(lt) * 1000;
  std::printf("%s, %d rows x 5 columns, median of %d rounds:\n", scan::testing::EngineName(engine),
              rows, rounds);
  std::printf("  local connection        %8.1f ms\n", l);

  const scan::TDBParameters login = RemoteLogin(engine);
  for (const char* mode : {"fastcgi", "cgi"}) {
    TempDir web;
    LighttpdServer server(web.path(), kProgram, ServiceEnv(engine, web, mode),
                          "write_dataservice_lighttpd_conf", {});
    scan::DBConn remote;
    remote.Host = server.Url("/ws/qorvel.exe");
    if (!remote.Connect(login, "")) throw std::runtime_error("the service refused the login");
    scan::TImpQuery rq(remote);
    ReadAll(rq, sql);  // warm up: the workers open their connections
    std::vector<double> rt;
    for (int i = 0; i < rounds; ++i) {
      const double t0 = scan::bench::Now();
      if (ReadAll(rq, sql) != lbytes) throw std::runtime_error("the two sides read different values");
      rt.push_back(scan::bench::Now() - t0);
    }
    const double r = Median(rt) * 1000;
    std::printf("  remote kind, %-7s    %8.1f ms   ratio remote/local %5.2f (target: at most 4)\n",
                mode, r, r / l);
  }
  std::printf("  scan-dataservice peak memory for that query (CGI): %ld KiB\n",
              PeakKib(engine, sql));
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  setenv("no_proxy", "*", 1);
  try {
    for (TestEngine e : {TestEngine::kSqlite, TestEngine::kPostgres}) {
      const char* dsn = std::getenv(e == TestEngine::kSqlite ? "SCAN_TEST_SQLITE_DSN"
                                                             : "SCAN_TEST_PG_DSN");
      if (dsn != nullptr && *dsn != '\0') Bench(e, rows, rounds);
    }
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "dataservice_bench: %s\n", ex.what());
    return 1;
  }
  return 0;
}
