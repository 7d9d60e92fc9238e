// copy_bench: scan-admin copy from a SQLite store into PostgreSQL (the test
// cluster of bench/run_copy_bench.sh, at its durable defaults). The store
// holds documents of mixed sizes: most 20-200 KiB of image text, one in 500
// 5 MiB. Prints:
//
//   (a) the copy's time for each batch size (documents per transaction),
//       with documents and MB per second; the fastest is the default;
//   (b) against plain_odbc_copy, a plain ODBC program doing the same reads
//       and batched inserts (target: at most 1.25 times its time), the
//       medians of interleaved rounds of both;
//   (c) against psql \copy of the same rows from CSV files (target: at
//       most 1.3 times its time), in the same rounds, and the copy through
//       ODBC (SCAN_PG_DIRECT=0) against it too;
//   (d) verify --against: documents per second;
//   (e) the copy's peak memory at N and at 2N documents, and their ratio
//       (target: about 1, memory not growing with the archive).
//
// Optional arguments: documents (10000), batch sizes ("1,5,20,100"), 0 to
// leave out the store of twice the documents, or "peak" for the copy's
// peak memory alone, and the rounds of (b) (3).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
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
const std::string kFloor = std::string(SCAN_BINARY_DIR) + "/bench/plain_odbc_copy";
const std::string kPeak = std::string(SCAN_BINARY_DIR) + "/bench/cgi_peak";

struct Run {
  double seconds = 0;
  long peak_kib = 0;
};

// A SQLite source of `n` documents and an empty PostgreSQL target, with one
// ODBC configuration naming both ("dbScan" and "target").
class Stores {
 public:
  explicit Stores(int n) : from_(TestEngine::kSqlite), to_(TestEngine::kPostgres) {
    std::string target = scan::testing::ReadFile(to_.dir() / "odbc.ini");
    target = std::regex_replace(target, std::regex("\\[dbScan\\]"), "[target]");
    target = std::regex_replace(target, std::regex("\\[aduana\\]"), "[targetAduana]");
    ini_ = dir_.Write("odbc.ini", scan::testing::ReadFile(from_.dir() / "odbc.ini") + target);
    Fill(n);
    bytes_ = std::stod(from_.StoreRows("select sum(length(dato1) * 10) from SCAN0006")[0][0]);
  }

  std::map<std::string, std::string> Environment() const {
    auto env = from_.Environment();
    env["ODBCINI"] = ini_;
    const auto target = to_.Environment();
    env["TARGET_USER"] = target.at("SCAN_DB_USER");
    env["TARGET_PASSWORD"] = target.at("SCAN_DB_PASSWORD");
    env["SCAN_PG_DIRECT"] = direct_ ? "1" : "0";
    return env;
  }

  // Runs `argv` under cgi_peak; throws unless it exits with 0.
  Run Measured(std::vector<std::string> argv) const {
    TempDir tmp;
    const std::string peak_file = (tmp.path() / "peak").string();
    argv.insert(argv.begin(), {kPeak, peak_file});
    const double t0 = Now();
    const ProgramRun r = scan::testing::RunProgramWith(argv, "", Environment());
    Run run;
    run.seconds = Now() - t0;
    if (r.exit_code != 0) throw std::runtime_error(argv[2] + " failed: " + r.err + r.out);
    std::ifstream(peak_file) >> run.peak_kib;
    return run;
  }

  // scan-admin copy; `direct` false writes through ODBC (SCAN_PG_DIRECT=0).
  Run Copy(int batch, bool direct = true) {
    Empty();
    direct_ = direct;
    return Measured({kAdmin, "copy", "--all", "--to", "target", "--batch", std::to_string(batch),
                     "--to-user", Environment().at("TARGET_USER"), "--to-password-env",
                     "TARGET_PASSWORD"});
  }

  Run Floor(int batch) {
    Empty();
    return Measured({kFloor, "dbScan", "target", std::to_string(batch)});
  }

  Run VerifyAgainst() const {
    return Measured({kAdmin, "verify", "--all", "--against", "target", "--to-user",
                     Environment().at("TARGET_USER"), "--to-password-env", "TARGET_PASSWORD"});
  }

  // psql \copy of both tables from CSV files written by sqlite3 (once):
  // the time of the two loads alone, in one transaction each, as psql
  // sends them.
  double PsqlCopy() {
    if (!csv_) {
      csv_.emplace();
      const std::string db = (from_.dir() / "scan.db").string();
      Shell("sqlite3 -csv '" + db + "' 'select * from SCAN0002 order by id' > '" + Csv("h") + "'");
      Shell("sqlite3 -csv '" + db + "' 'select * from SCAN0006 order by id, tipo, orden' > '" +
            Csv("p") + "'");
      Shell("chmod 755 '" + csv_->path().string() + "'; chmod 644 '" + Csv("h") + "' '" + Csv("p") +
            "'");
    }
    Empty();
    const auto target = to_.Environment();
    const std::string database = Database();
    const std::string psql = std::string("PGPASSWORD='") + target.at("SCAN_DB_PASSWORD") + "' '" +
                             std::getenv("SCAN_TEST_PG_BIN") + "/psql' -q -h 127.0.0.1 -p " +
                             std::getenv("SCAN_TEST_PG_PORT") + " -U " + target.at("SCAN_DB_USER") +
                             " -d " + database;
    const double t0 = Now();
    Shell(psql + " -c \"\\copy SCAN0002 from '" + Csv("h") + "' csv\" -c \"\\copy SCAN0006 from '" +
          Csv("p") + "' csv\"");
    return Now() - t0;
  }

  double megabytes() const { return bytes_ / 1e6; }

 private:
  static void Shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }

  std::string Csv(const char* name) const { return (csv_->path() / (std::string(name) + ".csv")).string(); }

  std::string Database() {
    return to_.StoreRows("select current_database()")[0][0];
  }

  void Empty() {
    to_.ExecStore("truncate SCAN0006");
    to_.ExecStore("truncate SCAN0002");
  }

  // Headers with every column set; pieces of ten 200-character fields,
  // 10 to 102 pieces a document (20-200 KiB), 2622 (5 MiB) for every
  // 500th.
  void Fill(int n) {
    const std::string c = "with recursive c(i) as (select 1 union all select i + 1 from c where i < " +
                          std::to_string(n) + ")";
    from_.ExecStore(c + " insert into SCAN0002 select i, 0, 2, 7, 'N-' || i, 1, '20240131', "
                        "'observaciones', '19000101', '19000101', '', '', '00720240131N-' || i, 0 from c");
    std::string fields;
    for (int k = 0; k < 10; ++k) {
      fields += ", substr('" + std::string(200, 'A') + "' || hex(randomblob(100)), " +
                std::to_string(1 + k * 7) + ", 200)";
    }
    from_.ExecStore(c + ", o(j) as (select 0 union all select j + 1 from o where j < 2621) "
                        "insert into SCAN0006 select c.i, 0, o.j" + fields +
                        " from c, o where o.j < case when c.i % 500 = 0 then 2622 "
                        "else 10 + (c.i * 37) % 93 end");
  }

  ServiceDatabases from_, to_;
  TempDir dir_;
  std::optional<TempDir> csv_;  // the tables as CSV files, for psql
  std::string ini_;
  double bytes_ = 0;
  bool direct_ = true;
};

std::vector<int> Batches(const char* list) {
  std::vector<int> out;
  std::stringstream s(list);
  for (std::string item; std::getline(s, item, ',');) out.push_back(std::stoi(item));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes
  const int documents = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::vector<int> batches = Batches(argc > 2 ? argv[2] : "1,5,20,100");
  const std::string mode = argc > 3 ? argv[3] : "1";
  const bool twice = mode != "0" && mode != "peak";
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  try {
    if (mode == "peak") {  // the copy's peak memory alone
      Stores stores(documents);
      const Run r = stores.Copy(batches.back());
      std::printf("(e) copy peak memory, %d documents: %ld KiB (%.1f s, %.1f MB/s)\n", documents,
                  r.peak_kib, r.seconds, stores.megabytes() / r.seconds);
      return 0;
    }
    std::vector<long> peaks;
    {
      Stores stores(documents);
      std::printf("store: %d documents, %.0f MB of image text\n", documents, stores.megabytes());
      int best = batches.front();
      double best_s = 1e300;
      long peak = 0;
      // With one batch size there is nothing to choose.
      for (size_t i = 0; batches.size() > 1 && i < batches.size(); ++i) {
        const Run r = stores.Copy(batches[i]);
        std::printf("(a) copy, %3d documents per transaction: %.1f s, %.0f documents/s, %.1f MB/s\n",
                    batches[i], r.seconds, documents / r.seconds, stores.megabytes() / r.seconds);
        if (r.seconds < best_s) best_s = r.seconds, best = batches[i];
        peak = std::max(peak, r.peak_kib);
      }
      // Floor, psql, the copy through ODBC and the copy take turns, so that
      // a slow moment of the machine falls on each; the copy runs last and
      // leaves the target for verify.
      std::vector<double> floors, psqls, odbcs, copies;
      for (int i = 0; i < rounds; ++i) {
        floors.push_back(stores.Floor(best).seconds);
        psqls.push_back(stores.PsqlCopy());
        odbcs.push_back(stores.Copy(best, false).seconds);
        const Run r = stores.Copy(best);
        copies.push_back(r.seconds);
        peak = std::max(peak, r.peak_kib);
        std::printf("    round %d: copy %.1f s, copy through ODBC %.1f s, plain ODBC %.1f s, "
                    "psql \\copy %.1f s\n", i + 1, copies.back(), odbcs.back(), floors.back(),
                    psqls.back());
      }
      const Run copy{Median(copies), peak};
      const double floor_s = Median(floors), psql_s = Median(psqls), odbc_s = Median(odbcs);
      std::printf("(a) copy, %d documents per transaction: %.0f documents/s, %.1f MB/s\n", best,
                  documents / copy.seconds, stores.megabytes() / copy.seconds);
      std::printf("(b) copy %.1f s against plain ODBC %.1f s (%d per transaction, medians of %d): "
                  "ratio %.2f (target <= 1.25)\n", copy.seconds, floor_s, best, rounds,
                  copy.seconds / floor_s);
      std::printf("(c) copy %.1f s against psql \\copy %.1f s (medians of %d): ratio %.2f "
                  "(target <= 1.3); through ODBC (SCAN_PG_DIRECT=0) %.1f s: ratio %.2f\n",
                  copy.seconds, psql_s, rounds, copy.seconds / psql_s, odbc_s, odbc_s / psql_s);
      const Run verify = stores.VerifyAgainst();
      std::printf("(d) verify --against: %.1f s, %.0f documents/s, %.1f MB/s\n", verify.seconds,
                  documents / verify.seconds, stores.megabytes() / verify.seconds);
      peaks.push_back(peak);
      std::printf("(e) copy peak memory, %d documents: %ld KiB\n", documents, peaks.back());
    }
    if (twice) {
      Stores stores(documents * 2);
      const Run r = stores.Copy(batches.back());
      peaks.push_back(r.peak_kib);
      std::printf("(e) copy peak memory, %d documents: %ld KiB (%.1f s); ratio %.2f (target: about 1)\n",
                  documents * 2, r.peak_kib, r.seconds, static_cast<double>(peaks[1]) / peaks[0]);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "copy_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
