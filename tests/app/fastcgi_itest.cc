// scan-cgi as a persistent FastCGI application under lighttpd: many
// requests in one process, the database connections kept between them,
// broken connections opened again, workers that die or are told to stop.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "tests/support/fastcgi_client.h"
#include "tests/support/scan_service.h"
#include "tests/support/service_front.h"
#include "tests/support/wait_for.h"

namespace scan::testing {
namespace {

// Makes the store refuse a piece whose first field is "REFUSE".
void RefusePieces(ServiceDatabases& db) {
  db.ExecStore(db.engine() == TestEngine::kSqlite
                   ? "create trigger refuse before insert on SCAN0006 when new.dato1 = 'REFUSE'"
                     " begin select raise(abort, 'refused'); end"
                   : "alter table SCAN0006 add constraint refuse check (dato1 <> 'REFUSE')");
}

bool Alive(pid_t pid) { return kill(pid, 0) == 0; }

int Count(ServiceDatabases& db, const std::string& table) {
  return std::stoi(db.StoreRows("select count(*) from " + table)[0][0]);
}

// A request of the mixed run: its body and content type.
struct Request {
  std::string body;
  std::string content_type = "application/x-www-form-urlencoded";
};

// Good uploads of one to three documents (empty, small and multi-piece
// images, known and unknown types, quotes), bodies that are not XML, broken
// escapes, uploads the database refuses, uploads without documents, and a
// UTF-8 body, in a fixed mixed order.
std::vector<Request> MixedRequests(int n) {
  std::vector<Request> out;
  for (int i = 0; i < n; ++i) {
    const std::string tag = std::to_string(i);
    switch (i % 8) {
      case 0:
      case 3: {
        std::vector<std::string> docs;
        for (int d = 0; d <= i % 3; ++d) {
          docs.push_back(Documento(d == 1 ? "NOPE" : "FAC", tag + "'" + std::to_string(d),
                                   "20240131", d, "obs " + tag,
                                   TestImage((i * 1237 + d * 4001) % 9000, i + d)));
        }
        out.push_back({UploadBody(docs)});
        break;
      }
      case 1: out.push_back({UrlEncode("<a><b>" + tag)}); break;
      case 2: out.push_back({"%3CEnvio%3E%4"}); break;
      case 4:
        out.push_back({UploadBody({Documento("DUA", tag, "1", 1, "", "fine"),
                                   Documento("DUA", tag, "1", 1, "", "REFUSE")})});
        break;
      case 5: out.push_back({UrlEncode("<Envio><Documentos/></Envio>")}); break;
      case 6:
        out.push_back({"<Envio><Documentos><Documento><Tipo>FAC</Tipo><observaciones>"
                       "\xC3\xB1 " + tag + "</observaciones></Documento></Documentos></Envio>",
                       "text/xml; charset=UTF-8"});
        break;
      default: out.push_back({""}); break;
    }
  }
  return out;
}

class FastCgiTest : public ::testing::TestWithParam<TestEngine> {};

TEST_P(FastCgiTest, LongMixedRunOnOneWorkerRepliesAsCgiDoes) {
  ServiceDatabases cgi_db(GetParam()), fcgi_db(GetParam());
  RefusePieces(cgi_db);
  RefusePieces(fcgi_db);
  const ServiceFront cgi(ServiceMode::kCgi, cgi_db);
  const ServiceFront fcgi(ServiceMode::kFastCgi, fcgi_db, 1);
  const std::vector<pid_t> worker = fcgi.server()->WaitForWorkers(1);
  ASSERT_EQ(worker.size(), 1u);

  const auto requests = MixedRequests(GetParam() == TestEngine::kSqlite ? 80 : 48);
  std::set<int> statuses;
  for (size_t i = 0; i < requests.size(); ++i) {
    const std::map<std::string, std::string> vars{{"CONTENT_TYPE", requests[i].content_type}};
    const CgiReply want = cgi.Post(requests[i].body, vars);
    const CgiReply got = fcgi.Post(requests[i].body, vars);
    ASSERT_EQ(got.status, want.status) << "request " << i;
    EXPECT_EQ(got.content_type, want.content_type) << "request " << i;
    EXPECT_EQ(got.body, want.body) << "request " << i;
    statuses.insert(want.status);
  }
  EXPECT_EQ(statuses, (std::set<int>{200, 500}));
  // One process served them all.
  EXPECT_EQ(fcgi.server()->WorkerPids(), worker);

  // Both stores hold the same rows: nothing of one request reached another.
  for (const char* sql :
       {"select id, DNA, tipo, pais, numero, declarante, fecha, observaciones, Enviado,"
        " Recibido, MsgError, numero_img, NomImgDNA, Importe from SCAN0002 order by id",
        "select id, tipo, orden, dato1, dato2, dato3, dato4, dato5, dato6, dato7, dato8,"
        " dato9, dato10 from SCAN0006 order by id, tipo, orden"}) {
    const auto rows = fcgi_db.StoreRows(sql);
    EXPECT_FALSE(rows.empty());
    EXPECT_EQ(rows, cgi_db.StoreRows(sql)) << sql;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, FastCgiTest, AllTestEngines(), TestEngineName);

// Straight to the FastCGI socket: a body longer than its CONTENT_LENGTH
// (what a request that is answered before its body is read leaves behind)
// is dropped, the reply goes out whole, and the next request is served as
// usual; SIGTERM ends an idle worker at once, with status 0.
TEST(FastCgiAppTest, UnreadBodyDoesNotDisturbTheNextRequest) {
  ServiceDatabases db(TestEngine::kSqlite);
  FastCgiApp app({ScanCgiPath()}, db.Environment());
  auto reply_for = [](int id) {
    return "Status: 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
           std::to_string(EnvelopeForId(id).size()) + "\r\n\r\n" + EnvelopeForId(id);
  };
  const std::string upload = UploadBody({Documento("FAC", "1", "2", 1, "", "abc")});
  std::map<std::string, std::string> params{
      {"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
      {"CONTENT_LENGTH", std::to_string(upload.size())}};
  EXPECT_EQ(app.Request(params, upload + std::string(3 << 20, 'x')), reply_for(1));
  EXPECT_EQ(app.Request(params, upload), reply_for(2));
  EXPECT_EQ(db.StoredImage(2), "abc");
  const int status = app.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// SIGTERM sent at any moment around the end of a request ends the worker:
// one that arrives between the worker's check for it and its wait for the
// next connection must still end that wait. The delays sweep that moment.
TEST(FastCgiAppTest, SigtermRightAfterARequestEndsTheWorker) {
  ServiceDatabases db(TestEngine::kSqlite);
  const std::map<std::string, std::string> params{{"REQUEST_METHOD", "POST"},
                                                  {"CONTENT_LENGTH", "0"}};
  for (int delay_us = 0; delay_us < 400; delay_us += 20) {
    FastCgiApp app({ScanCgiPath()}, db.Environment());
    EXPECT_NE(app.Request(params, "").find("Status: 200"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    const int status = app.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << " after " << delay_us << " us";
  }
}

// Faults on PostgreSQL, where a server and its sessions can be cut off
// while a worker lives.
class FastCgiPostgresTest : public ::testing::Test {
 protected:
  FastCgiPostgresTest() : db_(TestEngine::kPostgres), front_(ServiceMode::kFastCgi, db_, 1) {}

  CgiReply Upload(const std::string& numero, const std::string& image = "img") {
    return front_.Post(UploadBody({Documento("FAC", numero, "2", 1, "", image)}));
  }

  // Holds a lock on SCAN0006 on a connection of its own until Release, so
  // that an upload waits inside its transaction, after its header rows.
  void LockPieces() {
    lock_ = db_.OpenStore();
    lock_->SetAutocommit(false);
    lock_->ExecDirect("lock table SCAN0006 in exclusive mode");
  }
  void Release() {
    lock_->Rollback();
    lock_.reset();
  }
  // True once a session waits for a lock on the store database.
  bool UploadIsWaiting() {
    return db_.StoreRows("select count(*) from pg_stat_activity where"
                         " datname = current_database() and wait_event_type = 'Lock'")[0][0] != "0";
  }

  // Starts an upload of a large image that is still running (waiting for
  // the lock) when this returns.
  std::future<CgiReply> UploadBehindTheLock(const std::string& image) {
    LockPieces();
    auto reply = std::async(std::launch::async, [this, image] { return Upload("big", image); });
    EXPECT_TRUE(WaitFor([this] { return UploadIsWaiting(); }));
    return reply;
  }

  ServiceDatabases db_;
  ServiceFront front_;
  std::unique_ptr<OdbcConnection> lock_;
};

TEST_F(FastCgiPostgresTest, RestartedServerAndTerminatedSessionsAreReconnected) {
  ASSERT_EQ(Upload("1").body, EnvelopeForId(1));
  const auto worker = front_.server()->WaitForWorkers(1);

  const std::string pg = std::string(RequireEnv("SCAN_TEST_TMP")) + "/pg";
  RunProgram({"bash", "-c",
              "source " SCAN_SOURCE_DIR "/scripts/lib.sh && stop_postgres_server_fast '" + pg +
                  "' && start_postgres_server '" + pg + "'"});
  // The next requests find both connections broken, open them again and
  // store as usual; the type lookup is answered (type 2, not the fallback).
  EXPECT_EQ(Upload("2").body, EnvelopeForId(2));

  // An administrator ends every session of the service.
  auto admin = OpenTestConnection(TestEngine::kPostgres);
  admin->ExecDirect("select pg_terminate_backend(pid) from pg_stat_activity"
                    " where pid <> pg_backend_pid()"
                    " and (datname like 'scan%' or datname like 'aduana%')");
  EXPECT_EQ(Upload("3").body, EnvelopeForId(3));

  EXPECT_EQ(front_.server()->WorkerPids(), worker);
  EXPECT_EQ(db_.StoreRows("select id, tipo from SCAN0002 order by id"),
            (std::vector<std::vector<std::string>>{{"1", "2"}, {"2", "2"}, {"3", "2"}}));
}

// A connection lost in the middle of an upload (its session ended while it
// waited inside its transaction) is met, not probed for: the upload runs
// once more on new connections and is answered from that run. It is never
// half stored and never filed under the fallback type.
TEST_F(FastCgiPostgresTest, ConnectionLostInTheMiddleOfAnUploadIsAnsweredFromTheRerun) {
  ASSERT_EQ(Upload("1").body, EnvelopeForId(1));
  const auto worker = front_.server()->WaitForWorkers(1);
  const std::string image = TestImage(300000, 5);
  auto reply = UploadBehindTheLock(image);
  db_.StoreRows("select pg_terminate_backend(pid) from pg_stat_activity where"
                " datname = current_database() and wait_event_type = 'Lock'");
  Release();
  const CgiReply r = reply.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, EnvelopeForId(2));
  EXPECT_EQ(db_.StoreRows("select id, tipo from SCAN0002 order by id"),
            (std::vector<std::vector<std::string>>{{"1", "2"}, {"2", "2"}}));
  EXPECT_EQ(db_.StoredImage(2), image);
  EXPECT_EQ(front_.server()->WorkerPids(), worker);
  EXPECT_EQ(Upload("3").body, EnvelopeForId(3));
}

TEST_F(FastCgiPostgresTest, KilledWorkerLeavesNothingAndIsReplaced) {
  ASSERT_EQ(Upload("first").body, EnvelopeForId(1));
  const auto worker = front_.server()->WaitForWorkers(1);
  ASSERT_EQ(worker.size(), 1u);

  auto reply = UploadBehindTheLock(TestImage(300000, 3));
  kill(worker[0], SIGKILL);
  EXPECT_NE(reply.get().status, 200);
  Release();

  // The killed upload's transaction went with its session.
  EXPECT_EQ(db_.StoreRows("select id from SCAN0002"),
            (std::vector<std::vector<std::string>>{{"1"}}));
  EXPECT_EQ(Count(db_, "SCAN0006"), 1);
  // lighttpd starts a new worker, which serves the next upload.
  const CgiReply next = Upload("next");
  EXPECT_EQ(next.body, EnvelopeForId(2));
  const auto now = front_.server()->WaitForWorkers(1);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], worker[0]);
}

TEST_F(FastCgiPostgresTest, SigtermLetsTheCurrentRequestFinish) {
  const auto worker = front_.server()->WaitForWorkers(1);
  ASSERT_EQ(worker.size(), 1u);
  const std::string image = TestImage(250000, 4);
  auto reply = UploadBehindTheLock(image);
  kill(worker[0], SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(Alive(worker[0]));  // still inside the upload
  Release();

  const CgiReply r = reply.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, EnvelopeForId(1));
  EXPECT_EQ(db_.StoredImage(1), image);
  // Then the worker ends of its own accord.
  EXPECT_TRUE(WaitFor([&] {
    const auto now = front_.server()->WorkerPids();
    return now.empty() || now[0] != worker[0];
  }));
}

}  // namespace
}  // namespace scan::testing
