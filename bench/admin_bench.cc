// admin_bench: scan-admin on stores made from the schema, on SQLite and on
// PostgreSQL (when the test cluster's settings are in the environment).
// Prints:
//
//   (a) `get` of one document with a 5 MiB image into a file: the median
//       time of a whole run of scan-admin (start, connect, read, write)
//       against one of plain_odbc_get, a plain ODBC loop that reads the
//       same rows and writes them to a file, and their ratio (target: at
//       most 1.5); and the peak memory of both;
//   (b) `verify --all` over 10,000 and over 20,000 stored documents (three
//       pieces each): documents per second and peak memory, and the ratio
//       of the two peaks (target: about 1, memory not growing with the
//       number of documents).
//
// Needs ODBCSYSINI naming a folder with the unixODBC driver list
// (bench/run_admin_bench.sh sets everything up). Optional arguments: runs
// per timing (5), documents of the smaller verify store (10000).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_client.h"
#include "tests/support/scan_service.h"
#include "tests/support/temp_dir.h"
#include "bench/median.h"

namespace {

using scan::bench::Median;
using scan::bench::Now;
using scan::testing::ProgramRun;
using scan::testing::ServiceDatabases;
using scan::testing::TempDir;
using scan::testing::TestEngine;

const std::string kAdmin = std::string(SCAN_BINARY_DIR) + "/admin/scan-admin";
const std::string kPlain = std::string(SCAN_BINARY_DIR) + "/bench/plain_odbc_get";
const std::string kPeak = std::string(SCAN_BINARY_DIR) + "/bench/cgi_peak";

struct AdminRun {
  double seconds = 0;
  long peak_kib = 0;
};

// `program` with `args` under cgi_peak, so that its own peak is measured.
AdminRun RunMeasured(const ServiceDatabases& db, const std::string& program,
                     const std::vector<std::string>& args, int expected_exit) {
  TempDir tmp;
  const std::string peak_file = (tmp.path() / "peak").string();
  std::vector<std::string> argv{kPeak, peak_file, program};
  argv.insert(argv.end(), args.begin(), args.end());
  const double t0 = Now();
  const ProgramRun r = scan::testing::RunProgramWith(argv, "", db.Environment());
  AdminRun run;
  run.seconds = Now() - t0;
  if (r.exit_code != expected_exit) {
    throw std::runtime_error(program + " exited with " + std::to_string(r.exit_code) + ": " + r.err);
  }
  std::ifstream(peak_file) >> run.peak_kib;
  return run;
}

void BenchGet(TestEngine engine, int runs) {
  ServiceDatabases db(engine);
  const std::string image = scan::bench::ImageText(5 << 20, 42);
  const scan::testing::CgiReply r = scan::testing::RunScanCgi(
      scan::testing::UploadBody({scan::testing::Documento("FAC", "1", "20240131", 7, "", image)}),
      db.Environment());
  if (r.body.find("<Codigo>0</Codigo>") == std::string::npos) throw std::runtime_error("upload failed");

  TempDir tmp;
  const std::string file = (tmp.path() / "image.txt").string();
  std::vector<double> admin, plain;
  long peak = 0, plain_peak = 0;
  for (int i = 0; i < runs; ++i) {
    const AdminRun a = RunMeasured(db, kAdmin, {"get", "1", "-o", file}, 0);
    admin.push_back(a.seconds);
    peak = std::max(peak, a.peak_kib);
    const AdminRun p = RunMeasured(db, kPlain, {"1", file + ".plain"}, 0);
    plain.push_back(p.seconds);
    plain_peak = std::max(plain_peak, p.peak_kib);
  }
  if (scan::testing::ReadFile(file) != image) throw std::runtime_error("get wrote something else than the image");

  const double a = Median(admin), p = Median(plain);
  std::printf("%-8s get 5 MiB: scan-admin %.1f ms, plain ODBC loop %.1f ms, ratio %.2f "
              "(target <= 1.5); peak memory %ld KiB against %ld KiB\n",
              scan::testing::EngineName(engine), a * 1000, p * 1000, a / p, peak, plain_peak);
}

// Fills the store with `n` documents of three pieces (2000, 2000 and 500
// characters), in two statements.
void FillStore(ServiceDatabases& db, int n) {
  const std::string field(200, 'Q');
  db.ExecStore("with recursive c(i) as (select 1 union all select i + 1 from c where i < " +
               std::to_string(n) + ") insert into SCAN0002 (id, DNA, tipo, pais, numero, fecha) "
               "select i, 0, 1, 7, 'N', '20240131' from c");
  std::string datos;
  for (int k = 1; k <= 10; ++k) {
    // The last piece holds 500 characters: dato1, dato2 and half of dato3.
    datos += k <= 2 ? ", '" + field + "'"
           : k == 3 ? ", case when o.j = 2 then '" + field.substr(0, 100) + "' else '" + field + "' end"
                    : ", case when o.j = 2 then '' else '" + field + "' end";
  }
  db.ExecStore("with recursive c(i) as (select 1 union all select i + 1 from c where i < " +
               std::to_string(n) + "), o(j) as (select 0 union all select j + 1 from o where j < 2) "
               "insert into SCAN0006 select c.i, 0, o.j" + datos + " from c, o");
}

void BenchVerify(TestEngine engine, int documents, int runs) {
  std::vector<long> peaks;
  for (int n : {documents, documents * 2}) {
    ServiceDatabases db(engine);
    FillStore(db, n);
    std::vector<double> times;
    long peak = 0;
    for (int i = 0; i < runs; ++i) {
      const AdminRun a = RunMeasured(db, kAdmin, {"verify", "--all"}, 0);
      times.push_back(a.seconds);
      peak = std::max(peak, a.peak_kib);
    }
    const double t = Median(times);
    std::printf("%-8s verify --all, %d documents: %.2f s, %.0f documents/s, peak memory %ld KiB\n",
                scan::testing::EngineName(engine), n, t, n / t, peak);
    peaks.push_back(peak);
  }
  std::printf("%-8s verify peak memory, %d against %d documents: ratio %.2f (target: about 1)\n",
              scan::testing::EngineName(engine), documents * 2, documents,
              static_cast<double>(peaks[1]) / peaks[0]);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const int documents = argc > 2 ? std::atoi(argv[2]) : 10000;
  std::vector<TestEngine> engines{TestEngine::kSqlite};
  if (std::getenv("SCAN_TEST_PG_PORT")) engines.push_back(TestEngine::kPostgres);
  try {
    for (TestEngine e : engines) {
      BenchGet(e, runs);
      BenchVerify(e, documents, std::max(1, runs / 2));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "admin_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
