// An upload whose connection is lost while it commits, on PostgreSQL: the
// reply says what the store holds, found out from the server, never
// guessed. The loss is real: a proxy between scan-cgi and the test server
// cuts the connection at the COMMIT.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/document_store.h"
#include "db/DBobj.h"
#include "db/pg_session.h"
#include "platform/connection.h"
#include "tests/support/pg_commit_proxy.h"
#include "tests/support/scan_service.h"
#include "tests/support/scoped_env.h"
#include "tests/support/service_front.h"
#include "tests/support/wait_for.h"

namespace scan::testing {
namespace {

using Cut = PgCommitProxy::Cut;
using Rows = std::vector<std::vector<std::string>>;

// The store's data source leads through a proxy; the test reads the store
// straight from the server.
class CommitOutcomeTest : public ::testing::Test {
 protected:
  CommitOutcomeTest()
      : db_(TestEngine::kPostgres), proxy_(std::stoi(RequireEnv("SCAN_TEST_PG_PORT"))) {
    db_.RouteStoreThrough(proxy_.port());
  }

  static std::string Body(const std::string& numero, const std::string& image) {
    return UploadBody({Documento("FAC", numero, "20240131", 1, "obs " + numero, image)});
  }

  // One upload as CGI, with `lock_wait` seconds for its deadline.
  CgiReply Upload(const std::string& numero, const std::string& image = "img",
                  const std::string& lock_wait = "30") {
    auto env = db_.Environment();
    env["SCAN_LOCK_WAIT"] = lock_wait;
    return RunScanCgi(Body(numero, image), env);
  }

  // The headers' ids and numbers, in id order.
  Rows Headers() { return db_.StoreRows("select id, numero from SCAN0002 order by id"); }

  ServiceDatabases db_;
  PgCommitProxy proxy_;
};

TEST_F(CommitOutcomeTest, ACommitKeptWhoseAnswerWasLostIsAnsweredAsStored) {
  ASSERT_EQ(Upload("1").body, EnvelopeForId(1));  // through the proxy
  const std::string image = TestImage(9000, 1);
  proxy_.Arm(Cut::kAfterServerAnswered);
  const CgiReply r = Upload("2", image);
  EXPECT_EQ(proxy_.cuts(), 1);
  EXPECT_EQ(r.status, 200) << r.body << r.log;
  EXPECT_EQ(r.body, EnvelopeForId(2));
  // Stored once, under the id of the reply.
  EXPECT_EQ(Headers(), (Rows{{"1", "1"}, {"2", "2"}}));
  EXPECT_EQ(db_.StoredImage(2), image);
  EXPECT_EQ(Upload("3").body, EnvelopeForId(3));
}

TEST_F(CommitOutcomeTest, ACommitThatNeverReachedTheServerIsStoredOnceOrNotAtAll) {
  ASSERT_EQ(Upload("1").body, EnvelopeForId(1));
  const std::string image = TestImage(9000, 2);
  proxy_.Arm(Cut::kBeforeServer);
  const CgiReply r = Upload("2", image);
  EXPECT_EQ(proxy_.cuts(), 1);
  if (r.status == 200) {
    // Stored afresh: once, under the next id.
    EXPECT_EQ(r.body, EnvelopeForId(2));
    EXPECT_EQ(Headers(), (Rows{{"1", "1"}, {"2", "2"}}));
    EXPECT_EQ(db_.StoredImage(2), image);
    EXPECT_EQ(Upload("3").body, EnvelopeForId(3));
  } else {
    EXPECT_EQ(Headers(), (Rows{{"1", "1"}})) << r.body;
    EXPECT_EQ(Upload("3").body, EnvelopeForId(2));
  }
}

// No server to ask until the deadline passes: a failure that says the
// outcome is unknown, whether the commit was kept or not, and its ids in
// the log for an operator; an id used is never given again.
TEST_F(CommitOutcomeTest, NoServerToAskByTheDeadlineIsAFailureOfUnknownOutcome) {
  for (const Cut cut : {Cut::kAfterServerAnswered, Cut::kBeforeServer}) {
    const bool kept = cut == Cut::kAfterServerAnswered;
    SCOPED_TRACE(kept ? "kept" : "not kept");
    const int id = std::stoi(db_.StoreRows("select coalesce(max(id), 0) + 1 from SCAN0002")[0][0]);
    proxy_.Arm(cut, /*refuse_after=*/true);
    const CgiReply r = Upload("u" + std::to_string(id), "img", "3");
    proxy_.Accept();
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.body.find("<Codigo>0</Codigo>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("may hold it"), std::string::npos) << r.body;
    EXPECT_NE(r.log.find("request failed: commit outcome unknown"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("SQLSTATE 08007; ids " + std::to_string(id)), std::string::npos)
        << r.log;
    EXPECT_EQ(db_.StoreRows("select count(*) from SCAN0002 where id = " + std::to_string(id)),
              (Rows{{kept ? "1" : "0"}}));
    const int next = kept ? id + 1 : id;
    EXPECT_EQ(Upload("next").body, EnvelopeForId(next));
  }
}

// As FastCGI, where the connections are kept: each cut session is
// replaced by itself, in the same worker, and the ids stay consecutive.
TEST_F(CommitOutcomeTest, AKeptSessionCutAtItsCommitIsReplaced) {
  const ServiceFront front(ServiceMode::kFastCgi, db_, 1, {{"SCAN_LOCK_WAIT", "3"}});
  auto post = [&](const std::string& numero) { return front.Post(Body(numero, "img")); };
  ASSERT_EQ(post("1").body, EnvelopeForId(1));
  const auto worker = front.server()->WaitForWorkers(1);
  proxy_.Arm(Cut::kAfterServerAnswered);
  EXPECT_EQ(post("2").body, EnvelopeForId(2));
  proxy_.Arm(Cut::kBeforeServer);
  EXPECT_EQ(post("3").body, EnvelopeForId(3));
  proxy_.Arm(Cut::kAfterServerAnswered, /*refuse_after=*/true);
  EXPECT_EQ(post("4").status, 500);
  proxy_.Accept();
  EXPECT_EQ(post("5").body, EnvelopeForId(5));
  EXPECT_EQ(proxy_.cuts(), 3);
  EXPECT_EQ(front.server()->WorkerPids(), worker);
  EXPECT_EQ(Headers(), (Rows{{"1", "1"}, {"2", "2"}, {"3", "3"}, {"4", "4"}, {"5", "5"}}));
}

// ResolveCommitOutcome on the store's tables, with the transactions made
// by hand: among them the case a failover makes, an xid that is another
// transaction's.
class ResolveCommitOutcomeTest : public ::testing::Test {
 protected:
  ResolveCommitOutcomeTest() : db_(TestEngine::kPostgres), writer_(Login()), probe_(Login()) {
    TImagen& doc = docs_.add();
    doc.id = 1;
    doc.tipo = 2;
    doc.pais = 1;
    doc.numero = "7";
    doc.fecha = "20240131";
    doc.observaciones = "ok";
    doc.nomImgDna = "00120240131";
    doc.imagen.add().dato1 = "abc";
  }

  PgLogin Login() const {
    const auto env = db_.Environment();
    const OdbcIniFiles files{env.at("ODBCINI"), env.at("ODBCINI"),
                             (db_.dir() / "odbcinst.ini").string()};
    return *PgLoginForDataSource("dbScan", env.at("SCAN_DB_USER"), env.at("SCAN_DB_PASSWORD"),
                                 files);
  }

  // Begins a transaction on `writer_` that writes `doc`'s header as an
  // upload does and `pieces` pieces under its id; its xid.
  int64_t BeginWriting(const TImagen& doc, int pieces) {
    writer_.Begin();
    const int64_t xid = std::stoll(*writer_.Value("select txid_current()::text"));
    const std::string id = std::to_string(doc.id);
    writer_.Exec(
        "insert into SCAN0002 (id, DNA, tipo, pais, numero, declarante, fecha, observaciones,"
        " Enviado, Recibido, MsgError, numero_img, NomImgDNA, Importe) values"
        " ($1, 0, $2, $3, $4, 1, $5, $6, '19000101', '19000101', '', '', $7, 0)",
        {id, std::to_string(doc.tipo), std::to_string(doc.pais), doc.numero, doc.fecha,
         doc.observaciones, doc.nomImgDna});
    for (int j = 0; j < pieces; ++j) {
      writer_.Exec("insert into SCAN0006 (id, tipo, orden, dato1) values ($1, 0, $2, 'abc')",
                   {id, std::to_string(j)});
    }
    return xid;
  }
  int64_t Write(const TImagen& doc, int pieces = 1) {
    const int64_t xid = BeginWriting(doc, pieces);
    writer_.Commit();
    return xid;
  }
  // The xid of a transaction that wrote nothing of the store and committed.
  int64_t OtherCommitted() {
    writer_.Begin();
    const int64_t xid = std::stoll(*writer_.Value("select txid_current()::text"));
    writer_.Commit();
    return xid;
  }
  void Clear() { writer_.Exec("delete from SCAN0006; delete from SCAN0002"); }

  CommitOutcome Resolve(int64_t xid) {
    return ResolveCommitOutcome(
        probe_, xid, docs_,
        std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<int>(kWaitSeconds)));
  }

  ServiceDatabases db_;
  PgSession writer_, probe_;
  TImagenes docs_;
};

TEST_F(ResolveCommitOutcomeTest, CommittedAndItsRowsIsStored) {
  EXPECT_EQ(Resolve(Write(docs_.get_Item(0))), CommitOutcome::kCommitted);
}

TEST_F(ResolveCommitOutcomeTest, AnXidCommittedWhoseRowsDifferIsNotTheUploads) {
  // The same ids, other values.
  TImagen other;
  other.id = 1;
  other.numero = "8";
  EXPECT_EQ(Resolve(Write(other)), CommitOutcome::kNotCommitted);
  Clear();
  // The same ids and values, another transaction's rows (the xid handed
  // out again after a failover).
  const int64_t reused = OtherCommitted();
  Write(docs_.get_Item(0));
  EXPECT_EQ(Resolve(reused), CommitOutcome::kNotCommitted);
  Clear();
  // A piece short.
  EXPECT_EQ(Resolve(Write(docs_.get_Item(0), 0)), CommitOutcome::kNotCommitted);
}

TEST_F(ResolveCommitOutcomeTest, AbortedOrUnknownToTheServerIsNotStored) {
  const int64_t aborted = BeginWriting(docs_.get_Item(0), 1);
  writer_.Rollback();
  EXPECT_EQ(Resolve(aborted), CommitOutcome::kNotCommitted);
  // An xid the server has not handed out yet.
  EXPECT_EQ(Resolve(OtherCommitted() + 1000000), CommitOutcome::kNotCommitted);
}

TEST_F(ResolveCommitOutcomeTest, ATransactionStillInProgressIsWaitedFor) {
  const int64_t xid = BeginWriting(docs_.get_Item(0), 1);
  auto outcome = std::async(std::launch::async, [&] { return Resolve(xid); });
  // Committed whenever the resolution asks: before, or while it waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  writer_.Commit();
  EXPECT_EQ(outcome.get(), CommitOutcome::kCommitted);
}

}  // namespace
}  // namespace scan::testing

namespace scan::testing {
namespace {

// A libpq login that failed (while a failover is under way, say) leaves the
// upload to no other path: the ODBC connection, opened by a later
// statement, could not tell a lost commit's outcome. The upload fails as a
// lost connection with nothing stored, and the connection is not kept.
TEST(PgDirectLoginTest, AnUploadNeverFallsToOdbcWhenItsSessionCouldNotLogIn) {
  ServiceDatabases db(TestEngine::kPostgres);
  // A login of one connection at a time: while the test holds it, the
  // upload's own login is refused.
  const std::string role = "upload_" + std::to_string(getpid());
  const std::string password = "pw-" + role;
  auto admin = OpenTestConnection(TestEngine::kPostgres);
  admin->ExecDirect("create role " + role + " login password '" + password +
                    "' connection limit 1");
  db.ExecStore("grant all on all tables in schema public to " + role);
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const auto& [name, value] : db.Environment()) {
    env.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  {
    TDBParameters p;
    p.Alias = "dbScan";
    p.Username = role;
    p.Password = password;
    p.OwnStatementsOnly = true;
    p.PgDirect = true;
    DBConn conn;
    auto hold = db.OpenStoreAs(role, password);
    EXPECT_FALSE(conn.Connect(p, ""));
    EXPECT_TRUE(conn.WantsPgDirect());
    EXPECT_EQ(conn.PgDirect(), nullptr);
    hold.reset();  // the ODBC connection could log in now

    TImpQuery cons(conn);
    TImagenes imagenes;
    TImagen& doc = imagenes.add();
    doc.tipo = 2;
    doc.pais = 1;
    doc.numero = "7";
    doc.fecha = "20240131";
    doc.nomImgDna = "00120240131";
    doc.imagen.add().dato1 = "abc";
    try {
      ingresarImagenes(cons, imagenes);
      ADD_FAILURE() << "stored without the session its commit needs";
    } catch (const DatabaseError& e) {
      EXPECT_TRUE(ConnectionLost(e)) << e.sqlstate() << ": " << e.what();
    }
    EXPECT_EQ(db.StoreRows("select count(*) from SCAN0002"), (Rows{{"0"}}));

    // Whatever statement opened the ODBC connection since, the connection
    // is not kept for another request.
    cons.SQL().Clear();
    cons.SQL().Add("select 1");
    cons.SetActive(true);
    cons.SetActive(false);
    EXPECT_FALSE(conn.Serves(p));
    EXPECT_FALSE(conn.EndRequest());
  }
  db.ExecStore("revoke all on all tables in schema public from " + role);
  admin->ExecDirect("drop role " + role);
}

}  // namespace
}  // namespace scan::testing
