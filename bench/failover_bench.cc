// failover_bench: scan-cgi (FastCGI, 4 workers, under lighttpd on
// loopback) against a pg_auto_failover formation of three data nodes
// (tests/support/ha_formation.h) and against a single PostgreSQL server,
// both at their durable defaults. Prints:
//
//   (a) upload throughput, one document with a 5 MiB and with a 10 KiB
//       image, 4 connections: requests per second on the formation and on
//       the single server (median of alternating rounds), and their ratio;
//   (b) with 4 connections uploading 10 KiB images, the primary killed
//       (SIGKILL to its postmaster and pg_autoctl): the seconds from the
//       kill to the first acknowledged upload sent after it, beside what
//       the monitor's events say of the same failover: when it found the
//       primary unhealthy, when the new primary reported itself promoted
//       (stop_replication) and when it took writes (wait_primary).
//
// Needs what bench/run_failover_bench.sh sets up (SCAN_TEST_TMP, the
// unixODBC driver list, the single server). Optional arguments: requests
// per round for 5 MiB (40) and for 10 KiB (400), rounds (3).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_client.h"
#include "bench/median.h"
#include "db/pg_session.h"
#include "tests/support/ha_formation.h"
#include "tests/support/lighttpd_server.h"
#include "tests/support/scan_service.h"

namespace {

using scan::bench::HttpPoster;
using scan::testing::HaFormation;
using scan::testing::LighttpdServer;

double WallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string OneDocument(const std::string& image) {
  return scan::testing::UploadBody(
      {scan::testing::Documento("FAC", "F-1", "20240131", 7, "bench", image)});
}

std::map<std::string, std::string> FastCgi(std::map<std::string, std::string> env) {
  env["SCAN_MODE"] = "fastcgi";
  env["SCAN_WORKERS"] = "4";
  return env;
}

// One monitor event (see ha_events in scripts/lib.sh).
struct Event {
  long id = 0;
  double time = 0;
  std::string node, reported, goal, description;
};

std::vector<Event> ParseEvents(const std::string& text) {
  std::vector<Event> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    size_t at = 0;
    for (int i = 0; i < 5; ++i) {
      const size_t bar = line.find('|', at);
      if (bar == std::string::npos) break;
      f.push_back(line.substr(at, bar - at));
      at = bar + 1;
    }
    if (f.size() < 5) continue;
    out.push_back({std::stol(f[0]), std::stod(f[1]), f[2], f[3], f[4], line.substr(at)});
  }
  return out;
}

// The first event after the kill that `match` accepts: its time less the
// kill's, or -1.
template <typename Match>
double Since(const std::vector<Event>& events, double kill, Match match) {
  for (const Event& e : events) {
    if (match(e)) return e.time - kill;
  }
  return -1;
}

void PrintSettings(const HaFormation& formation) {
  scan::PgSession s(formation.Login());
  std::printf("formation primary settings: %s\n",
              s.Value("select string_agg(name || '=' || setting, ' ' order by name) from "
                      "pg_settings where name in ('fsync','synchronous_commit',"
                      "'synchronous_standby_names','full_page_writes')")
                  .value_or("")
                  .c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int big_requests = argc > 1 ? std::atoi(argv[1]) : 40;
  const int small_requests = argc > 2 ? std::atoi(argv[2]) : 400;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  try {
    HaFormation formation;
    PrintSettings(formation);
    scan::testing::ServiceDatabases single_db(scan::testing::TestEngine::kPostgres);
    const LighttpdServer on_formation(formation.dir() / "web", scan::testing::ScanCgiPath(),
                                      FastCgi(formation.Environment()));
    const LighttpdServer on_single(single_db.dir() / "www", scan::testing::ScanCgiPath(),
                                   FastCgi(single_db.Environment()));

    // (a) Throughput.
    const std::string big = OneDocument(scan::bench::ImageText(5 << 20, 1));
    const std::string small = OneDocument(scan::bench::ImageText(10 << 10, 2));
    struct Size {
      const char* name;
      const std::string* body;
      int requests;
    } sizes[] = {{"5 MiB", &big, big_requests}, {"10 KiB", &small, small_requests}};
    for (const Size& size : sizes) {
      std::vector<double> rps[2];
      for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 2; ++k) {
          const int s = (r + k) % 2;
          const LighttpdServer& server = s == 0 ? on_formation : on_single;
          rps[s].push_back(scan::bench::PostThroughput(s == 0 ? "formation" : "single server",
                                                       server.Url(), *size.body,
                                                       size.requests, 4));
        }
      }
      const double f = scan::bench::Median(rps[0]), one = scan::bench::Median(rps[1]);
      std::printf("(a) %s image, 4 connections: formation %.1f req/s, single server %.1f req/s,"
                  " ratio %.2f\n",
                  size.name, f, one, f / one);
      std::fflush(stdout);
    }

    // (b) Failover under load.
    const std::vector<Event> before = ParseEvents(formation.Events());
    const long last = before.empty() ? 0 : before.back().id;
    std::atomic<bool> stop{false};
    std::atomic<double> first_after{0};
    std::atomic<double> kill_time{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&] {
        HttpPoster client(120);
        std::string reply;
        while (!stop) {
          const double sent = WallNow();
          const int status = client.Post(on_formation.Url(), small, reply);
          const bool ok = status == 200 && scan::bench::ReplyCode(reply) == 0;
          const double k = kill_time;
          if (!ok) {
            ++failures;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          } else if (k > 0 && sent > k && first_after == 0) {
            first_after = WallNow();
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const std::string victim = formation.Primary();
    kill_time = formation.Kill(victim);
    while (first_after == 0 && WallNow() - kill_time < 300) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop = true;
    for (auto& t : clients) t.join();
    formation.WaitState(1);
    const std::string promoted = formation.Primary();
    const std::vector<Event> events = ParseEvents(formation.Events(last));
    const double k = kill_time;
    const double unhealthy = Since(events, k, [&](const Event& e) {
      return e.node == victim && e.description.find("unhealthy") != std::string::npos;
    });
    const double stopped_replication = Since(events, k, [&](const Event& e) {
      return e.node == promoted && e.reported == "stop_replication" &&
             e.goal == "stop_replication";
    });
    const double writable = Since(events, k, [&](const Event& e) {
      return e.node == promoted && (e.reported == "wait_primary" || e.reported == "primary") &&
             e.goal == e.reported;
    });
    std::printf("(b) %s killed; %s promoted. Seconds after the kill: monitor found it unhealthy"
                " %.1f, new primary reported stop_replication %.1f, reported wait_primary"
                " (takes writes) %.1f; first acknowledged upload sent after the kill %.1f"
                " (%d uploads failed meanwhile)\n",
                victim.c_str(), promoted.c_str(), unhealthy, stopped_replication, writable,
                first_after > 0 ? first_after - k : -1.0, failures.load());
    std::printf("    monitor events after the kill:\n");
    for (const Event& e : events) {
      if (e.time >= k) {
        std::printf("    %+7.1f s %s %s -> %s: %s\n", e.time - k, e.node.c_str(),
                    e.reported.c_str(), e.goal.c_str(), e.description.c_str());
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failover_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
