// index_load_bench: the upload latency of scan-cgi served as FastCGI while
// scan-indexer reads a large backlog of scanned pages in the same store,
// against the same uploads with no indexer running, in one run, on SQLite
// and on PostgreSQL. Each engine's store gets the backlog first (one-page
// documents of the drawn pages, uploaded through the service), then one
// client posts documents with a 10 KiB and a 5 MiB image in turn: first
// with no indexer, then with scan-indexer running as the run command runs
// it (its own settings: as many workers as cores unless
// SCAN_INDEXER_WORKERS says otherwise) once it has read its first
// document. Prints, per engine and size, the median and the 95th
// percentile of each and their ratios (target: the median at most 1.25
// times), and the documents the indexer read while the uploads were timed
// and those it still had left: it was busy throughout only when both are
// above zero.
//
// Needs ODBCSYSINI naming a folder with the unixODBC driver list and the
// PostgreSQL cluster of the test command (bench/run_index_load_bench.sh
// sets everything up and draws the pages). Arguments: the folder of the
// pages (1.tif, 2.tif, ...), then optionally the backlog's documents
// (3000) and the requests per size and phase (200).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_client.h"
#include "bench/median.h"
#include "tests/support/child_process.h"
#include "tests/support/lighttpd_server.h"
#include "tests/support/scan_service.h"

namespace {

using scan::bench::HttpPoster;
using scan::bench::Median;
using scan::bench::Now;
using scan::bench::Percentile95;
using scan::testing::ServiceDatabases;
using scan::testing::TestEngine;

constexpr int kSizes = 2;
const char* const kSizeNames[kSizes] = {"10 KiB", "5 MiB"};

// One engine's store and scan-cgi serving it as FastCGI (the run command's
// default workers: twice the cores, or SCAN_WORKERS).
struct Service {
  explicit Service(TestEngine engine)
      : db(engine), server(db.dir() / "www", scan::testing::ScanCgiPath(), [&] {
          auto env = db.Environment();
          env["SCAN_MODE"] = "fastcgi";
          return env;
        }()) {}

  int Post(HttpPoster& client, const std::string& body) const {
    return scan::bench::PostOk(client, "scan-cgi", server.Url(), body);
  }

  // Gives timed upload `id` a text row of its own, so that the indexer
  // (newest first) keeps to the backlog's pages rather than to the timed
  // uploads' made-up images. When the indexer took it first, its row stands.
  void SetAside(int id) {
    try {
      db.ExecStore("insert into SCAN_TEXT_DOC (id, pages, state, reason, indexed_at) values (" +
                   std::to_string(id) + ", 0, 'failed', 'timed upload', current_timestamp)");
    } catch (const std::exception&) {
    }
  }

  int64_t Count(const std::string& sql) { return std::stoll(db.StoreRows(sql)[0][0]); }
  int64_t Read() { return Count("select count(*) from SCAN_TEXT_DOC where state = 'read'"); }
  int64_t Left() {
    return Count("select count(*) from SCAN0002 where id not in (select id from SCAN_TEXT_DOC)");
  }

  ServiceDatabases db;
  scan::testing::LighttpdServer server;
};

// The images of the pages in `folder` (1.tif, 2.tif, ... as long as there
// are), in base64 as a client sends them.
std::vector<std::string> Pages(const std::filesystem::path& folder) {
  std::vector<std::string> pages;
  for (int k = 1; std::filesystem::exists(folder / (std::to_string(k) + ".tif")); ++k) {
    pages.push_back(scan::testing::Base64(
        scan::testing::ReadFile(folder / (std::to_string(k) + ".tif"))));
  }
  if (pages.empty()) throw std::runtime_error("no pages in " + folder.string());
  return pages;
}

// `docs` one-page documents, the pages in turn, uploaded 100 a request.
void FillBacklog(HttpPoster& client, const Service& service,
                 const std::vector<std::string>& pages, int docs) {
  for (int from = 0; from < docs; from += 100) {
    std::vector<std::string> batch;
    for (int k = from; k < std::min(docs, from + 100); ++k) {
      batch.push_back(scan::testing::Documento("FAC", "P-" + std::to_string(k), "20240815", 1,
                                               "backlog", pages[k % pages.size()]));
    }
    service.Post(client, scan::testing::UploadBody(batch));
  }
}

// Latencies in ms of `n` uploads of each body, the sizes in turn.
std::vector<std::vector<double>> Latencies(HttpPoster& client, Service& service,
                                           const std::string (&bodies)[kSizes], int n) {
  std::vector<std::vector<double>> ms(kSizes);
  for (int i = 0; i < n; ++i) {
    for (int s = 0; s < kSizes; ++s) {
      const double t0 = Now();
      const int id = service.Post(client, bodies[s]);
      ms[s].push_back((Now() - t0) * 1000);
      service.SetAside(id);
    }
  }
  return ms;
}

// scan-indexer following the store of `db` as the run command runs it, its
// log lines in `log`, for as long as this lives; stopped with SIGTERM, as
// its unit stops it.
class Indexer {
 public:
  Indexer(const ServiceDatabases& db, const std::filesystem::path& log)
      : process_(scan::testing::RunCommandIndexer(
            [&] {
              auto env = db.Environment();
              const char* workers = std::getenv("SCAN_INDEXER_WORKERS");
              if (workers) env["SCAN_INDEXER_WORKERS"] = workers;
              return env;
            }(),
            log.string())) {}

 private:
  scan::testing::ChildProcess process_;
};

void Run(TestEngine engine, const std::vector<std::string>& pages, int backlog, int n) {
  const char* name = scan::testing::EngineName(engine);
  Service service(engine);
  HttpPoster client;
  const std::string bodies[kSizes] = {
      scan::testing::UploadBody({scan::testing::Documento(
          "FAC", "S-1", "20240815", 1, "bench", scan::bench::ImageText(10 << 10, 1))}),
      scan::testing::UploadBody({scan::testing::Documento(
          "FAC", "L-1", "20240815", 1, "bench", scan::bench::ImageText(5 << 20, 2))})};
  const double fill0 = Now();
  FillBacklog(client, service, pages, backlog);
  std::printf("%s: backlog of %d one-page documents (%zu pages drawn, in turn) uploaded"
              " in %.1f s\n", name, backlog, pages.size(), Now() - fill0);
  if (engine == TestEngine::kSqlite) {
    // The store's journal as the service left it; synchronous the driver's.
    std::printf("SQLite settings: journal_mode=%s synchronous=%s (0 off, 1 normal, 2 full)\n",
                service.db.StoreRows("pragma journal_mode")[0][0].c_str(),
                service.db.StoreRows("pragma synchronous")[0][0].c_str());
  }
  for (const std::string& body : bodies) service.SetAside(service.Post(client, body));  // warm-up

  const auto without = Latencies(client, service, bodies, n);
  std::vector<std::vector<double>> with;
  int64_t read = 0, left = 0;
  double seconds = 0;
  {
    const Indexer indexer(service.db, service.db.dir() / "indexer.log");
    // Its engines all start before the first document: once one is read,
    // every worker is at work.
    const double deadline = Now() + 300;
    while (service.Read() == 0) {
      if (Now() > deadline) throw std::runtime_error("the indexer read nothing in 300 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const int64_t read0 = service.Read();
    const double t0 = Now();
    with = Latencies(client, service, bodies, n);
    seconds = Now() - t0;
    read = service.Read() - read0;
    left = service.Left();
  }
  std::printf("%s, FastCGI, %d uploads of each size in turn, without and then with the indexer:\n",
              name, n);
  for (int s = 0; s < kSizes; ++s) {
    const double m0 = Median(without[s]), m1 = Median(with[s]);
    const double p0 = Percentile95(without[s]), p1 = Percentile95(with[s]);
    std::printf("  %-6s  median %7.1f ms -> %7.1f ms  ratio %.2f (target <= 1.25: %s)"
                "   p95 %7.1f ms -> %7.1f ms  ratio %.2f\n",
                kSizeNames[s], m0, m1, m1 / m0, m1 / m0 <= 1.25 ? "met" : "MISSED", p0, p1,
                p1 / p0);
  }
  std::printf("  indexer: %lld documents read in the %.1f s of uploads (%.1f a second), %lld left"
              " at their end: %s\n",
              static_cast<long long>(read), seconds, read / seconds, static_cast<long long>(left),
              read > 0 && left > 0 ? "busy throughout" : "NOT busy throughout (more backlog)");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: index_load_bench PAGES_FOLDER [BACKLOG] [REQUESTS]\n");
    return 2;
  }
  const int backlog = argc > 2 ? std::atoi(argv[2]) : 3000;
  const int requests = argc > 3 ? std::atoi(argv[3]) : 200;
  try {
    const std::vector<std::string> pages = Pages(argv[1]);
    for (TestEngine engine : {TestEngine::kSqlite, TestEngine::kPostgres}) {
      Run(engine, pages, backlog, requests);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "index_load_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
