// Uploads across failovers of a pg_auto_failover formation (a monitor and
// three data nodes on loopback, see start_ha_formation in scripts/lib.sh):
// two web hosts (lighttpd serving scan-cgi as FastCGI, each its own pool
// of workers) upload at once while the formation goes through a planned
// switchover, the loss of its primary (SIGKILL) and the old primary's
// return as a standby. Every acknowledged upload must be on the primary
// afterwards with its bytes, once, under consecutive ids; every upload
// answered as a failure must have left nothing, save one that says its
// outcome is unknown (no server could tell by its deadline whether its
// COMMIT was kept), which is listed apart.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/pg_session.h"
#include "tests/support/ha_formation.h"
#include "tests/support/lighttpd_server.h"
#include "tests/support/scan_service.h"
#include "tests/support/service_front.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace scan::testing {
namespace {

using Clock = std::chrono::steady_clock;

// One upload and what its reply said.
struct Upload {
  std::string numero, image;
  Clock::time_point sent, answered;
  int status = 0;
  int id = -1;  // the acknowledged id, -1 when the reply was no success
  std::string body;
};

// The id of a success envelope, -1 for anything else.
int AcknowledgedId(const CgiReply& r) {
  const std::string tag = "<Descripcion>Image Id: ";
  const size_t at = r.body.find(tag);
  if (r.status != 200 || at == std::string::npos) return -1;
  const int id = std::atoi(r.body.c_str() + at + tag.size());
  return r.body == EnvelopeForId(id) ? id : -1;
}

// Clients posting distinct uploads to the web hosts' ports, `per_port`
// connections each, until Stop; every reply recorded.
class Uploaders {
 public:
  Uploaders(const std::vector<int>& ports, int per_port) {
    for (int port : ports) {
      for (int i = 0; i < per_port; ++i) threads_.emplace_back([this, port] { Loop(port); });
    }
  }
  ~Uploaders() { Stop(); }

  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  // The uploads so far (all of them once stopped).
  std::vector<Upload> Done() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }

  // Whether an upload sent after `t` has been acknowledged.
  bool AcknowledgedSince(Clock::time_point t) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Upload& u : done_) {
      if (u.id > 0 && u.sent > t) return true;
    }
    return false;
  }

 private:
  void Loop(int port) {
    while (!stop_) {
      Upload u;
      const int seq = next_++;
      u.numero = "u" + std::to_string(seq);
      // Distinct bytes of differing lengths, a piece row or a few.
      u.image = TestImage(1500 + (seq * 397) % 6000, seq);
      u.sent = Clock::now();
      // Bounded: a request that hangs shows as an upload without reply.
      const CgiReply r =
          HttpRequest(port, "POST", "/", "application/x-www-form-urlencoded",
                      UploadBody({Documento("FAC", u.numero, "20240131", 1, "", u.image)}), {},
                      120);
      u.answered = Clock::now();
      u.status = r.status;
      u.id = AcknowledgedId(r);
      u.body = r.body;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        done_.push_back(u);
      }
      // No busy loop against a formation that has no primary.
      if (u.id < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> next_{0};
  std::mutex mutex_;
  std::vector<Upload> done_;
  std::vector<std::thread> threads_;
};

// What the primary holds: numero of each stored id, and the image of id.
std::map<int, std::string> StoredNumeros(PgSession& s) {
  std::map<int, std::string> out;
  const auto v = s.Value("select string_agg(id || ' ' || numero, E'\\n' order by id) from SCAN0002");
  if (!v) return out;
  size_t at = 0;
  while (at < v->size()) {
    size_t end = v->find('\n', at);
    if (end == std::string::npos) end = v->size();
    const std::string line = v->substr(at, end - at);
    const size_t sp = line.find(' ');
    out[std::stoi(line.substr(0, sp))] = line.substr(sp + 1);
    at = end + 1;
  }
  return out;
}

std::string StoredImage(PgSession& s, int id) {
  const auto v = s.Value(
      "select string_agg(concat(dato1,dato2,dato3,dato4,dato5,dato6,dato7,dato8,dato9,dato10),"
      " '' order by orden) from SCAN0006 where tipo = 0 and id = " + std::to_string(id));
  return v.value_or("");
}

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

TEST(FailoverTest, AcknowledgedUploadsSurviveSwitchoverAndTheLossOfThePrimary) {
  const auto start = Clock::now();
  HaFormation formation;
  auto env = formation.Environment();
  env["SCAN_MODE"] = "fastcgi";
  env["SCAN_WORKERS"] = "2";
  // An upload's deadline outlasts the formation's failover (some 55 s with
  // the monitor's default timers), so that one whose COMMIT was cut learns
  // from the new primary whether it was kept.
  env["SCAN_LOCK_WAIT"] = "90";
  // Two web hosts, each with its own pool of workers and connections.
  TempDir web1, web2;
  const LighttpdServer host1(web1.path() / "www", ScanCgiPath(), env);
  const LighttpdServer host2(web2.path() / "www", ScanCgiPath(), env);

  const auto uploading = Clock::now();
  Uploaders uploaders({host1.port(), host2.port()}, 2);
  auto steady = [&](const char* what) {
    // Uploads go through before the next event.
    const auto t = Clock::now();
    ASSERT_TRUE(WaitFor([&] { return uploaders.AcknowledgedSince(t); }, 120))
        << "no upload acknowledged " << what;
    std::this_thread::sleep_for(std::chrono::seconds(5));
  };
  steady("at the start");
  if (HasFatalFailure()) return;
  const std::string first = formation.Primary();
  formation.Switchover();
  const std::string second = formation.Primary();
  EXPECT_NE(first, second);
  steady("after the switchover");
  if (HasFatalFailure()) return;

  const auto killed = Clock::now();
  formation.Kill(second);
  formation.WaitState(1);
  const auto promoted = Clock::now();
  const std::string third = formation.Primary();
  EXPECT_NE(third, second);
  // The workers reach the new primary on their own: nothing restarted.
  steady("after the new primary was promoted");
  if (HasFatalFailure()) return;
  const auto back = Clock::now();
  formation.Rejoin(second);
  steady("after the old primary rejoined");
  if (HasFatalFailure()) return;
  uploaders.Stop();
  const auto stopped = Clock::now();

  const std::vector<Upload> uploads = uploaders.Done();
  PgSession db(formation.Login());
  const std::map<int, std::string> stored = StoredNumeros(db);
  std::map<std::string, int> stored_ids;  // numero -> id
  std::map<std::string, int> copies;
  for (const auto& [id, numero] : stored) {
    stored_ids[numero] = id;
    ++copies[numero];
  }

  int acknowledged = 0, failed = 0, unanswered = 0;
  // Answered as failures of unknown outcome (no server told by the
  // deadline whether the commit was kept), and of those the ones stored.
  int undecided = 0;
  std::vector<const Upload*> unknown;
  for (const Upload& u : uploads) {
    if (u.status == 0) ++unanswered;
    const auto it = stored_ids.find(u.numero);
    if (u.id > 0) {
      ++acknowledged;
      ASSERT_NE(it, stored_ids.end()) << "acknowledged upload " << u.numero << " (id " << u.id
                                      << ") is lost";
      EXPECT_EQ(it->second, u.id) << u.numero;
      EXPECT_EQ(StoredImage(db, u.id), u.image) << "upload " << u.numero << ", id " << u.id;
    } else {
      ++failed;
      const bool outcome_unknown = u.body.find("may hold it") != std::string::npos;
      undecided += outcome_unknown;
      // A failure leaves no trace, so the client may send it again; only
      // one that says its outcome is unknown may have been kept.
      EXPECT_TRUE(outcome_unknown || it == stored_ids.end())
          << "upload " << u.numero << " answered as a failure (status " << u.status
          << ") is stored as id " << it->second << ": " << u.body.substr(0, 300);
      if (it != stored_ids.end()) {
        unknown.push_back(&u);
        // Stored whole, if at all.
        EXPECT_EQ(StoredImage(db, it->second), u.image) << u.numero;
      }
    }
  }
  for (const auto& [numero, n] : copies) EXPECT_EQ(n, 1) << numero << " stored " << n << " times";
  // Every stored row is one of the uploads sent.
  EXPECT_EQ(stored.size(), static_cast<size_t>(acknowledged) + unknown.size());
  // Ids taken in turn, none skipped.
  int want = 1;
  for (const auto& [id, numero] : stored) EXPECT_EQ(id, want++) << numero;

  std::printf("uploads: %zu sent, %d acknowledged, %d failed (%d without a reply, %d of "
              "unknown outcome), %zu answered as failures but stored\n",
              uploads.size(), acknowledged, failed, unanswered, undecided, unknown.size());
  for (const Upload* u : unknown) {
    std::printf("  stored though answered as a failure: %s (id %d), status %d, %.1f s in\n",
                u->numero.c_str(), stored_ids[u->numero], u->status, Seconds(start, u->sent));
  }
  std::printf("primary: %s, switched over to %s, killed %.1f s in, %s promoted %.1f s later,"
              " rejoined %.1f s in, uploads for %.1f s, %.1f s in all\n",
              first.c_str(), second.c_str(), Seconds(start, killed), third.c_str(),
              Seconds(killed, promoted), Seconds(start, back), Seconds(uploading, stopped), Seconds(start, Clock::now()));
  RecordProperty("acknowledged", acknowledged);
  RecordProperty("failed", failed);
  RecordProperty("unknown_outcome", undecided);
  RecordProperty("stored_though_failed", static_cast<int>(unknown.size()));
}

}  // namespace
}  // namespace scan::testing
