// service_bench: scan-cgi against its floor (floor_cgi, the same database
// work and nothing else), side by side in one run, each under its own
// lighttpd on loopback with its own pair of SQLite databases made from the
// schema. Prints:
//
//   (a) one document with a 5 MiB image: the median latency of each over
//       alternating requests, and their ratio (target: at most 1.6);
//   (b) the peak memory of scan-cgi serving that upload as a CGI child,
//       against the body's size (target: under 8 times); and for 50 MB
//       bodies that are no upload (answered with the echo of code 1), one
//       of ASCII and one of non-ASCII bytes (target: under 4 times);
//   (c) one document with a 10 KiB image: requests per second of each at 1
//       and at 4 concurrent connections, and their ratio (target: at least
//       0.7).
//
// Needs ODBCSYSINI naming a folder with the unixODBC driver list
// (bench/run_service_bench.sh sets everything up). Optional arguments:
// latency requests (15), throughput requests per run (150), throughput
// rounds (3).

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_client.h"
#include "tests/support/lighttpd_server.h"
#include "tests/support/scan_service.h"

namespace {

using scan::bench::HttpPoster;
using scan::bench::Now;
using scan::testing::ServiceDatabases;
using scan::testing::TestEngine;

// One side of the comparison: a CGI program, its databases and its server.
struct Side {
  Side(const char* name, const std::string& program)
      : name(name),
        program(program),
        db(TestEngine::kSqlite),
        server(db.dir() / "www", program, db.Environment()) {}

  const char* name;
  std::string program;
  ServiceDatabases db;
  scan::testing::LighttpdServer server;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Posts `body` once; throws unless the answer is a code-0 envelope.
// Returns the id it gives.
int PostOk(HttpPoster& client, const Side& side, const std::string& body) {
  std::string reply;
  const int status = client.Post(side.server.Url(), body, reply);
  if (status != 200 || scan::bench::ReplyCode(reply) != 0) {
    throw std::runtime_error(std::string(side.name) + " answered " +
                             std::to_string(status) + ": " + reply.substr(0, 300));
  }
  return scan::bench::ReplyId(reply);
}

// Seconds for one request.
double TimeOne(HttpPoster& client, const Side& side, const std::string& body) {
  const double t0 = Now();
  PostOk(client, side, body);
  return Now() - t0;
}

// Requests per second for `total` requests over `connections` connections.
double Throughput(const Side& side, const std::string& body, int total, int connections) {
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::string failure;
  std::vector<std::thread> threads;
  const double t0 = Now();
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      HttpPoster client;
      try {
        while (next.fetch_add(1) < total) PostOk(client, side, body);
      } catch (const std::exception& e) {
        if (!failed.exchange(true)) failure = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = Now() - t0;
  if (failed) throw std::runtime_error(failure);
  return total / elapsed;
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

}  // namespace

int main(int argc, char** argv) {
  const int latency_requests = argc > 1 ? std::atoi(argv[1]) : 15;
  const int throughput_requests = argc > 2 ? std::atoi(argv[2]) : 150;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  try {
    Side service("scan-cgi", scan::testing::ScanCgiPath());
    Side floor("floor", SCAN_BINARY_DIR "/bench/floor_cgi");
    Side* sides[2] = {&service, &floor};
    HttpPoster client;

    // (a) Latency, 5 MiB image.
    const std::string image = scan::bench::ImageText(5 << 20, 1);
    const std::string body = OneDocument(image);
    const int ids[2] = {PostOk(client, service, body), PostOk(client, floor, body)};
    CheckSameWork(sides, ids, image);  // and a warm-up
    std::vector<double> times[2];
    for (int i = 0; i < latency_requests; ++i) {
      const int first = i % 2;  // alternate which side goes first
      for (int k = 0; k < 2; ++k) {
        const int s = (first + k) % 2;
        times[s].push_back(TimeOne(client, *sides[s], body) * 1000);
      }
    }
    const double lat_service = Median(times[0]), lat_floor = Median(times[1]);
    const double lat_ratio = lat_service / lat_floor;
    std::printf("5 MiB image, body %zu bytes, %d requests each, alternating:\n",
                body.size(), latency_requests);
    std::printf("  median latency  scan-cgi %.1f ms  floor %.1f ms  (min %.1f / %.1f)\n",
                lat_service, lat_floor, *std::min_element(times[0].begin(), times[0].end()),
                *std::min_element(times[1].begin(), times[1].end()));
    std::printf("  ratio scan-cgi/floor %.2f  (target <= 1.6: %s)\n", lat_ratio,
                Verdict(lat_ratio <= 1.6));

    // (b) Peak memory of one CGI run on that upload.
    const double body_mib = body.size() / 1048576.0;
    const double svc_mib = PeakMiB(service, body), floor_mib = PeakMiB(floor, body);
    const double rss_ratio = svc_mib / body_mib;
    std::printf("peak memory (ru_maxrss) for that upload, body %.2f MiB:\n", body_mib);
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

    // (c) Throughput, 10 KiB image.
    const std::string small = OneDocument(scan::bench::ImageText(10 << 10, 2));
    for (Side* s : sides) PostOk(client, *s, small);  // warm-up
    for (int connections : {1, 4}) {
      std::vector<double> rps[2];
      for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 2; ++k) {
          const int s = (r + k) % 2;
          rps[s].push_back(Throughput(*sides[s], small, throughput_requests, connections));
        }
      }
      const double svc = Median(rps[0]), flo = Median(rps[1]);
      std::printf("10 KiB image, %d connection%s, %d requests x %d rounds (median):\n",
                  connections, connections == 1 ? "" : "s", throughput_requests, rounds);
      std::printf("  requests/s  scan-cgi %.1f  floor %.1f  ratio %.2f  (target >= 0.7: %s)\n",
                  svc, flo, svc / flo, Verdict(svc / flo >= 0.7));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "service_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
