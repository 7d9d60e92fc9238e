// service_bench: scan-cgi in its two modes (CGI and FastCGI), on both
// engines, against its floor (floor_cgi, the same database work and nothing
// else, in the same mode), side by side in one run; each side under its own
// lighttpd on loopback (the run command's configuration) with its own pair
// of databases made from the schema. Prints:
//
//   (a) SQLite, CGI, one document with a 5 MiB image: the median latency of
//       scan-cgi and of the floor over alternating requests, and their
//       ratio (target: at most 1.3);
//   (b) the peak memory of scan-cgi serving that upload as a CGI child,
//       against the body's size (target: under 8 times); and for 50 MB
//       bodies that are no upload (answered with the echo of code 1), one
//       of ASCII and one of non-ASCII bytes (target: under 4 times);
//   (c) SQLite, CGI, one document with a 10 KiB image: requests per second
//       of each at 1 and at 4 concurrent connections, and their ratio
//       (target: at least 0.7);
//   (d) PostgreSQL against SQLite, CGI, 5 MiB image: median latency ratio
//       (target: at most 1.5);
//   (e) FastCGI (4 workers) against CGI, 10 KiB image, 4 connections, on
//       each engine: requests per second and their ratio (targets: at least
//       4 on PostgreSQL, 2 on SQLite);
//   (f) FastCGI scan-cgi against the FastCGI floor, 10 KiB image, 4
//       connections, on each engine, ten times the throughput requests
//       per round and two rounds more (target: at least 0.9);
//   (g) the resident memory of one FastCGI worker after 1,000 mixed
//       requests, next to the peak of a fresh worker for one 5 MiB upload.
//
// Needs ODBCSYSINI naming a folder with the unixODBC driver list and the
// PostgreSQL cluster of the test command (bench/run_service_bench.sh sets
// everything up). Optional arguments: latency requests (15), throughput
// requests per run (150), throughput rounds (3), mixed requests for (g)
// (1000).

#include <algorithm>
#include <array>
#include <fstream>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_client.h"
#include "tests/support/lighttpd_server.h"
#include "tests/support/scan_service.h"
#include "bench/median.h"

namespace {

using scan::bench::Median;
using scan::bench::HttpPoster;
using scan::bench::Now;
using scan::testing::ServiceDatabases;
using scan::testing::TestEngine;

// One side of a comparison: a program, the engine and mode it is served
// in, its databases and its server.
struct Side {
  Side(const char* name, const std::string& program, TestEngine engine,
       const char* mode = "cgi", int workers = 4)
      : name(name), program(program), db(engine), server(db.dir() / "www", program, [&] {
          auto env = db.Environment();
          env["SCAN_MODE"] = mode;
          env["SCAN_WORKERS"] = std::to_string(workers);
          return env;
        }()) {}

  const char* name;
  std::string program;
  ServiceDatabases db;
  scan::testing::LighttpdServer server;
};

// Posts `body` once; throws unless the answer is a code-0 envelope.
// Returns the id it gives.
int PostOk(HttpPoster& client, const Side& side, const std::string& body) {
  return scan::bench::PostOk(client, side.name, side.server.Url(), body);
}

// Seconds for one request.
double TimeOne(HttpPoster& client, const Side& side, const std::string& body) {
  const double t0 = Now();
  PostOk(client, side, body);
  return Now() - t0;
}

// Requests per second for `total` requests over `connections` connections.
double Throughput(const Side& side, const std::string& body, int total, int connections) {
  return scan::bench::PostThroughput(side.name, side.server.Url(), body, total, connections);
}

std::string OneDocument(const std::string& image) {
  return scan::testing::UploadBody(
      {scan::testing::Documento("FAC", "B-1", "20240131", 7, "bench", image)});
}

// The stored header of document `id`, every column the service writes.
std::vector<std::vector<std::string>> Header(Side& side, int id) {
  return side.db.StoreRows(
      "select DNA, tipo, pais, numero, declarante, fecha, observaciones, Enviado,"
      " Recibido, MsgError, numero_img, NomImgDNA, Importe from SCAN0002 where id = " +
      std::to_string(id));
}

// Checks that both sides stored the same upload alike (documents `ids`),
// the image whole, so that they are known to do the same work.
void CheckSameWork(Side* sides[2], const int ids[2], const std::string& image) {
  for (int s = 0; s < 2; ++s) {
    if (sides[s]->db.StoredImage(ids[s]) != image) {
      throw std::runtime_error(std::string(sides[s]->name) + " did not store the image whole");
    }
  }
  if (Header(*sides[0], ids[0]) != Header(*sides[1], ids[1])) {
    throw std::runtime_error("the two sides stored different header values");
  }
}

// Peak memory, in MiB, of the side's program run once as a CGI child on
// `body` (through cgi_peak, so that this process's size does not count).
double PeakMiB(Side& side, const std::string& body) {
  const std::string out = (side.db.dir() / "peak").string();
  const auto reply = scan::testing::RunCgi({SCAN_BINARY_DIR "/bench/cgi_peak", out, side.program},
                                           body, side.db.Environment());
  if (reply.status != 200) {
    throw std::runtime_error(std::string(side.name) + " failed a direct run: " +
                             reply.body.substr(0, 300));
  }
  std::FILE* f = std::fopen(out.c_str(), "r");
  long kib = 0;
  if (!f || std::fscanf(f, "%ld", &kib) != 1) throw std::runtime_error("no peak from cgi_peak");
  std::fclose(f);
  return kib / 1024.0;
}

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

// Median latencies in ms of `n` requests each to two sides, alternating
// which goes first.
std::array<double, 2> Latencies(HttpPoster& client, Side* sides[2], const std::string& body,
                                int n, std::array<double, 2>* mins = nullptr) {
  std::vector<double> times[2];
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < 2; ++k) {
      const int s = (i + k) % 2;
      times[s].push_back(TimeOne(client, *sides[s], body) * 1000);
    }
  }
  if (mins) {
    for (int s = 0; s < 2; ++s) (*mins)[s] = *std::min_element(times[s].begin(), times[s].end());
  }
  return {Median(times[0]), Median(times[1])};
}

// Median requests per second of two sides over `rounds` alternating runs.
std::array<double, 2> Throughputs(Side* sides[2], const std::string& body, int total,
                                  int connections, int rounds) {
  std::vector<double> rps[2];
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      const int s = (r + k) % 2;
      rps[s].push_back(Throughput(*sides[s], body, total, connections));
    }
  }
  return {Median(rps[0]), Median(rps[1])};
}

// A field of /proc/<pid>/status in MiB ("VmRSS", "VmHWM").
double ProcMiB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + key.size()) / 1024.0;
  }
  throw std::runtime_error("no " + key + " for process " + std::to_string(pid));
}

pid_t OnlyWorker(const Side& side) {
  const auto pids = side.server.WorkerPids();
  if (pids.size() != 1) throw std::runtime_error("expected one worker");
  return pids[0];
}

// The floor of PostgreSQL itself for the pieces of one upload: `psql`
// loading the same rows (those of the last document `side` stored, under a
// new id) with \copy in one transaction (begin, \copy, commit as psql
// times them, over TCP as the service connects), the median of `runs` runs.
double PsqlCopyFloorMs(Side& side, int runs) {
  const auto rows = side.db.StoreRows(
      "select id, tipo, orden, dato1, dato2, dato3, dato4, dato5, dato6, dato7, dato8,"
      " dato9, dato10 from SCAN0006 where id = (select max(id) from SCAN0002) order by orden");
  const std::string csv = (side.db.dir() / "pieces.csv").string();
  {
    std::ofstream out(csv, std::ios::binary);
    for (const auto& r : rows) {
      for (size_t c = 0; c < r.size(); ++c) {
        // Base64 needs no quoting; an empty text is "" (bare, CSV reads NULL).
        out << (c ? "," : "") << (c == 0 ? "999999" : r[c].empty() ? "\"\"" : r[c]);
      }
      out << "\n";
    }
  }
  const std::string psql = std::string(std::getenv("SCAN_TEST_PG_BIN")) + "/psql";
  const std::string db = side.db.StoreRows("select current_database()")[0][0];
  const std::string conn = "PGPASSWORD=" + std::string(std::getenv("SCAN_TEST_PG_PASSWORD")) +
                           " '" + psql + "' -q -X -h 127.0.0.1 -p " +
                           std::getenv("SCAN_TEST_PG_PORT") + " -U " +
                           std::getenv("SCAN_TEST_PG_USER") + " -d " + db;
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    side.db.ExecStore("delete from SCAN0006 where id = 999999");
    // psql's own timing of the statements, without its start and login.
    const std::string cmd = conn + " -c '\\timing on' -c begin -c \"\\copy SCAN0006 from '" + csv +
                            "' with (format csv)\" -c commit";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run psql");
    char line[256];
    double ms = 0;
    int timed = 0;
    while (std::fgets(line, sizeof line, p)) {
      if (std::strncmp(line, "Time: ", 6) == 0) { ms += std::atof(line + 6); ++timed; }
    }
    if (pclose(p) != 0 || timed != 3) throw std::runtime_error("psql \\copy failed");
    t.push_back(ms);
  }
  side.db.ExecStore("delete from SCAN0006 where id = 999999");
  return Median(t);
}

}  // namespace

int main(int argc, char** argv) {
  const int latency_requests = argc > 1 ? std::atoi(argv[1]) : 15;
  const int throughput_requests = argc > 2 ? std::atoi(argv[2]) : 150;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const int mixed_requests = argc > 4 ? std::atoi(argv[4]) : 1000;
  try {
    const TestEngine kSqlite = TestEngine::kSqlite, kPg = TestEngine::kPostgres;
    const std::string floor_program = SCAN_BINARY_DIR "/bench/floor_cgi";
    Side service("scan-cgi", scan::testing::ScanCgiPath(), kSqlite);
    Side floor("floor", floor_program, kSqlite);
    Side* sides[2] = {&service, &floor};
    HttpPoster client;

    // (a) Latency, 5 MiB image, SQLite, CGI.
    const std::string image = scan::bench::ImageText(5 << 20, 1);
    const std::string body = OneDocument(image);
    const int ids[2] = {PostOk(client, service, body), PostOk(client, floor, body)};
    CheckSameWork(sides, ids, image);  // and a warm-up
    std::array<double, 2> mins{};
    const auto lat = Latencies(client, sides, body, latency_requests, &mins);
    const double lat_ratio = lat[0] / lat[1];
    std::printf("(a) SQLite, CGI, 5 MiB image, body %zu bytes, %d requests each, alternating:\n",
                body.size(), latency_requests);
    std::printf("  median latency  scan-cgi %.1f ms  floor %.1f ms  (min %.1f / %.1f)\n",
                lat[0], lat[1], mins[0], mins[1]);
    std::printf("  ratio scan-cgi/floor %.2f  (target <= 1.3: %s)\n", lat_ratio,
                Verdict(lat_ratio <= 1.3));

    // (b) Peak memory of one CGI run on that upload.
    const double body_mib = body.size() / 1048576.0;
    const double svc_mib = PeakMiB(service, body), floor_mib = PeakMiB(floor, body);
    const double rss_ratio = svc_mib / body_mib;
    std::printf("(b) peak memory (ru_maxrss) for that upload, body %.2f MiB:\n", body_mib);
    std::printf("  scan-cgi %.1f MiB = %.2f x body  (target < 8: %s);  floor %.1f MiB\n",
                svc_mib, rss_ratio, Verdict(rss_ratio < 8), floor_mib);
    for (const bool ascii : {true, false}) {
      // Bytes 0x80 to 0xFF in turn: each becomes two bytes as UTF-8.
      std::string echo(50'000'000, 'a');
      if (!ascii) {
        for (size_t i = 0; i < echo.size(); ++i) echo[i] = static_cast<char>(0x80 + i % 128);
      }
      const double echo_mib = echo.size() / 1048576.0;
      const double peak = PeakMiB(service, echo);
      std::printf("  50 MB %s body, echoed (code 1): scan-cgi %.1f MiB = %.2f x body"
                  "  (target < 4: %s)\n", ascii ? "ASCII" : "non-ASCII", peak,
                  peak / echo_mib, Verdict(peak / echo_mib < 4));
    }

    // (c) Throughput, 10 KiB image, SQLite, CGI.
    const std::string small = OneDocument(scan::bench::ImageText(10 << 10, 2));
    for (Side* s : sides) PostOk(client, *s, small);  // warm-up
    for (int connections : {1, 4}) {
      const auto rps = Throughputs(sides, small, throughput_requests, connections, rounds);
      std::printf("(c) SQLite, CGI, 10 KiB image, %d connection%s, %d requests x %d rounds (median):\n",
                  connections, connections == 1 ? "" : "s", throughput_requests, rounds);
      std::printf("  requests/s  scan-cgi %.1f  floor %.1f  ratio %.2f  (target >= 0.7: %s)\n",
                  rps[0], rps[1], rps[0] / rps[1], Verdict(rps[0] / rps[1] >= 0.7));
    }

    // (d) PostgreSQL and MariaDB against SQLite, 5 MiB image, in both modes.
    for (const char* mode : {"cgi", "fastcgi"}) {
      const bool fast = std::string(mode) == "fastcgi";
      Side lite("scan-cgi SQLite", scan::testing::ScanCgiPath(), kSqlite, mode);
      Side pg("scan-cgi PostgreSQL", scan::testing::ScanCgiPath(), kPg, mode);
      Side my("scan-cgi MariaDB", scan::testing::ScanCgiPath(), TestEngine::kMariaDb, mode);
      for (Side* s : {&lite, &pg, &my}) PostOk(client, *s, body);  // warm-up
      Side* pair[2] = {&pg, &lite};
      const auto l = Latencies(client, pair, body, latency_requests);
      Side* mpair[2] = {&my, &lite};
      const auto ml = Latencies(client, mpair, body, latency_requests);
      const double pg_target = fast ? 1.3 : 1.6;
      std::printf("(d) %s, 5 MiB image, %d requests each, alternating:\n", fast ? "FastCGI" : "CGI",
                  latency_requests);
      std::printf("  median latency  PostgreSQL %.1f ms  SQLite %.1f ms  ratio %.2f  (target <= %.1f: %s)\n",
                  l[0], l[1], l[0] / l[1], pg_target, Verdict(l[0] / l[1] <= pg_target));
      std::printf("  median latency  MariaDB %.1f ms  SQLite %.1f ms  ratio %.2f  (target <= 1.5: %s)\n",
                  ml[0], ml[1], ml[0] / ml[1], Verdict(ml[0] / ml[1] <= 1.5));
      if (fast) {
        const double copy_ms = PsqlCopyFloorMs(pg, latency_requests);
        std::printf("  psql \\copy of the same rows, one transaction: %.1f ms; PostgreSQL FastCGI / \\copy"
                    " %.2f  (target <= 1.5: %s)\n", copy_ms, l[0] / copy_ms,
                    Verdict(l[0] / copy_ms <= 1.5));
        // (h) Concurrency: 5 MiB uploads per second at 1 and 4 connections.
        for (Side* s : {&pg, &lite}) {
          const int n = std::max(8, latency_requests);
          const double r1 = Throughput(*s, body, n, 1), r4 = Throughput(*s, body, n, 4);
          std::printf("(h) %s, FastCGI 4 workers, 5 MiB image, %d requests: uploads/s  1 connection %.2f"
                      "  4 connections %.2f  ratio %.2f\n", s->name, n, r1, r4, r4 / r1);
        }
      }
    }

    // (e) and (f): FastCGI against CGI, and against the FastCGI floor.
    for (TestEngine engine : {kPg, kSqlite}) {
      const char* en = scan::testing::EngineName(engine);
      Side cgi("scan-cgi CGI", scan::testing::ScanCgiPath(), engine, "cgi");
      Side fcgi("scan-cgi FastCGI", scan::testing::ScanCgiPath(), engine, "fastcgi", 4);
      Side ffloor("floor FastCGI", floor_program, engine, "fastcgi", 4);
      for (Side* s : {&cgi, &fcgi, &ffloor}) PostOk(client, *s, small);  // warm-up
      Side* modes[2] = {&fcgi, &cgi};
      const auto m = Throughputs(modes, small, throughput_requests, 4, rounds);
      const double target = engine == kPg ? 4 : 2;
      std::printf("(e) %s, 10 KiB image, 4 connections, %d requests x %d rounds (median):\n", en,
                  throughput_requests, rounds);
      std::printf("  requests/s  FastCGI %.1f  CGI %.1f  ratio %.2f  (target >= %.0f: %s)\n", m[0],
                  m[1], m[0] / m[1], target, Verdict(m[0] / m[1] >= target));
      // A FastCGI round of a few hundred requests lasts a fraction of a
      // second on SQLite, where one WAL checkpoint more or less moves the
      // figure: longer rounds, and more of them.
      Side* floors[2] = {&fcgi, &ffloor};
      const int f_requests = throughput_requests * 10, f_rounds = rounds + 2;
      const auto f = Throughputs(floors, small, f_requests, 4, f_rounds);
      std::printf("(f) %s, FastCGI, 10 KiB image, 4 connections, %d requests x %d rounds (median):\n",
                  en, f_requests, f_rounds);
      std::printf("  requests/s  scan-cgi %.1f  floor %.1f  ratio %.2f  (target >= 0.9: %s)\n", f[0],
                  f[1], f[0] / f[1], Verdict(f[0] / f[1] >= 0.9));
    }

    // (g) Memory of one FastCGI worker: a fresh one's peak for one 5 MiB
    // upload, then another's resident size after a long mixed run.
    {
      Side one("scan-cgi FastCGI", scan::testing::ScanCgiPath(), kSqlite, "fastcgi", 1);
      PostOk(client, one, small);
      const pid_t w = OnlyWorker(one);
      const double rss_small = ProcMiB(w, "VmRSS");
      PostOk(client, one, body);
      const double peak_one = ProcMiB(w, "VmHWM"), rss_one = ProcMiB(w, "VmRSS");

      Side mixed("scan-cgi FastCGI", scan::testing::ScanCgiPath(), kSqlite, "fastcgi", 1);
      std::string reply;
      const std::string not_xml = scan::testing::UrlEncode("<a><b>not xml");
      int big = 0;
      for (int i = 0; i < mixed_requests; ++i) {
        switch (i % 10) {
          case 0:
            if (i % 100 == 0) {
              PostOk(client, mixed, body);  // 5 MiB, every 100th request
              ++big;
              break;
            }
            [[fallthrough]];
          case 1: case 2: case 3: case 4:
            PostOk(client, mixed, OneDocument(scan::bench::ImageText(1000 + 997 * i % 60000, i)));
            break;
          case 5: case 6: client.Post(mixed.server.Url(), not_xml, reply); break;
          case 7: client.Post(mixed.server.Url(), "%3CEnvio%3E%4", reply); break;
          default: PostOk(client, mixed, small); break;
        }
      }
      const pid_t m = OnlyWorker(mixed);
      std::printf("(g) one FastCGI worker, SQLite:\n");
      std::printf("  resident after one 10 KiB upload %.1f MiB; then one 5 MiB upload: peak %.1f MiB,"
                  " resident after it %.1f MiB\n", rss_small, peak_one, rss_one);
      std::printf("  after %d mixed requests (%d of them 5 MiB): resident %.1f MiB, peak %.1f MiB\n",
                  mixed_requests, big, ProcMiB(m, "VmRSS"), ProcMiB(m, "VmHWM"));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "service_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
