// The connection cache and the web module over it, in one process serving
// several requests, as a persistent worker does: connections are reused for
// the same login only, a wrong password never gets a cached connection, and
// a connection that broke is replaced.

#include "dataservice/connection_cache.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <thread>

#include "dataservice/data_module.h"
#include "db/DBobj.h"
#include "platform/errors.h"
#include "platform/codepage.h"
#include "platform/xml_dom.h"
#include "support/scoped_env.h"
#include "support/test_db.h"
#include "support/test_dbconn.h"
#include "util/funciones_xml.h"

namespace scan {
namespace {

using testing::ScopedEnv;
using testing::TestEngine;

// The SQLite ODBC driver ignores user name and password, so only
// PostgreSQL can show what the cache does with them.
class ConnectionCachePostgresTest : public ::testing::Test {
 protected:
  const testing::TestDataSource src = testing::TestSource(TestEngine::kPostgres);
  ScopedEnv aliases_{"SCAN_DATASERVICE_ALIASES", src.dsn};
  TConnectionCache cache;

  // Puts the test login into `r`.
  void LogIn(TDBRequest& r) const {
    r.Alias = src.dsn;
    r.UserName = src.user;
    r.Password = src.password;
  }
};

// The first value of the first row of result document `reply`.
std::string FirstValue(const std::string& reply) {
  XmlDocument doc;
  doc.Load(AnsiToUtf8(reply));
  return IXmlValorStr(IXMLFind_Child_Node(doc.Root(), "Data").FirstChild().FirstChild(),
                      "FieldValue");
}

TEST_F(ConnectionCachePostgresTest, ReusedForTheSameLoginOnly) {
  DBConn* first = cache.Acquire(src.dsn, src.user, src.password);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(cache.Acquire(src.dsn, src.user, src.password), first);
  EXPECT_EQ(cache.size(), 1u);

  // A wrong password is checked by the database, not let through on the
  // connection the right one opened; that connection, another client's,
  // stays open and cached.
  EXPECT_EQ(cache.Acquire(src.dsn, src.user, src.password + "x"), nullptr);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(first->IsConnected());
  EXPECT_EQ(cache.Acquire(src.dsn, src.user, src.password), first);

  cache.Drop(src.dsn, src.user);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.Acquire("no_such_data_source", src.user, src.password), nullptr);
}

// A request to a web module over `cache`; returns the reply's "Error".
int Request(TConnectionCache& cache, const TDBRequest& r, TDBAction action,
            std::string* reply = nullptr) {
  TMemoryStream ms;
  r.CreateRequest(action, ms);
  TWebRequest request;
  request.Method = "POST";
  request.ContentType = "text/xml;charset=ISO-8859-1";
  request.RawContent = ms.Bytes();
  request.ContentLength = ms.Bytes().size();
  TWebResponse response;
  std::string body;
  {
    TDataModule module(cache);
    module.HandleRequest(request, response);
    if (response.ContentProducer) {
      response.ContentProducer([&](std::string_view bytes) { body.append(bytes); });
    }
  }
  if (reply) *reply = body;
  XmlDocument doc;
  doc.Load(AnsiToUtf8(body));
  return IXmlValorInt(doc.Root(), "Error");
}

TEST_F(ConnectionCachePostgresTest, ABrokenConnectionIsReplaced) {
  TDBRequest r;
  LogIn(r);
  r.Query.Add("select pg_backend_pid() as pid");
  std::string reply;
  ASSERT_EQ(Request(cache, r, DbActive, &reply), 0) << reply;
  const std::string pid = FirstValue(reply);
  ASSERT_FALSE(pid.empty()) << reply;

  // The server ends the session behind the cached connection's back.
  testing::ScratchTable t(TestEngine::kPostgres, "x integer");
  t.Scalar("select pg_terminate_backend(" + pid + ")");

  // The next request finds the connection lost before any row went out,
  // and is answered from a run on a new connection; so is a statement.
  ASSERT_EQ(Request(cache, r, DbActive, &reply), 0) << reply;
  cache.EndRequest();
  const std::string new_pid = FirstValue(reply);
  ASSERT_NE(new_pid, pid);
  t.Scalar("select pg_terminate_backend(" + new_pid + ")");
  r.Query.Clear();
  r.Query.Add("insert into " + t.name() + " values (7)");
  EXPECT_EQ(Request(cache, r, DbExecSql, &reply), 0) << reply;
  EXPECT_EQ(t.Scalar("select count(*) from " + t.name()), "1");
}

// A failure met while rows stream ends the document well-formed with its
// "Error", and the connection serves the next request as before, although
// the failed cursor's transaction was left aborted by the server.
TEST_F(ConnectionCachePostgresTest, AFailureWhileRowsStreamLeavesTheConnectionServing) {
  TDBRequest r;
  LogIn(r);
  // Fetched 50 rows at a time: the division fails after rows went out.
  r.Query.Add("select x, 1 / (x - 180) as y from generate_series(1, 400) as g(x)");
  std::string reply;
  EXPECT_EQ(Request(cache, r, DbActive, &reply), kReplyFailed);
  XmlDocument doc;
  doc.Load(AnsiToUtf8(reply));  // well-formed
  EXPECT_GT(IXMLFind_Child_Node(doc.Root(), "Data").ChildCount(), 0u);
  DBConn* conn = cache.Acquire(src.dsn, src.user, src.password);
  cache.EndRequest();

  r.Query.Clear();
  r.Query.Add("select 41 + 1 as n");
  EXPECT_EQ(Request(cache, r, DbActive, &reply), 0) << reply;
  EXPECT_EQ(cache.Acquire(src.dsn, src.user, src.password), conn);
  cache.EndRequest();
}

// A client's "BEGIN" does not outlive its request: the session is idle,
// not idle in a transaction, once the reply is out.
TEST_F(ConnectionCachePostgresTest, ATransactionAClientBeganEndsWithTheRequest) {
  testing::ScratchTable t(TestEngine::kPostgres, "x integer");
  TConnectionCache requests;  // closed before the table is dropped
  TDBRequest r;
  LogIn(r);
  // No rows: the query is refused, but the transaction has begun.
  r.Query.Add("begin; insert into " + t.name() + " values (1)");
  EXPECT_EQ(Request(requests, r, DbActive), kReplyFailed);
  DBConn* conn = requests.Acquire(src.dsn, src.user, src.password);
  ASSERT_NE(conn, nullptr);
  std::string pid;
  {
    TImpQuery q(*conn);
    q.SQL().Add("select pg_backend_pid() as pid");
    q.SetActive(true);
    pid = q.FieldByName("pid").AsString();
  }
  auto state = [&] {
    return t.Scalar("select state from pg_stat_activity where pid = " + pid);
  };
  EXPECT_EQ(state(), "idle in transaction");
  requests.EndRequest();
  EXPECT_EQ(state(), "idle");
  EXPECT_EQ(t.Scalar("select count(*) from " + t.name()), "0");
  EXPECT_EQ(requests.Acquire(src.dsn, src.user, src.password), conn);
}

// One worker keeps a few connections: the least recently used goes first,
// one idle past the time-out is closed, and the alias is keyed as
// configured. SQLite opens for any user name, so made-up logins are cheap.
TEST(ConnectionCacheTest, BoundedLeastRecentlyUsedWithAnIdleTimeOut) {
  const std::string dsn = testing::TestSource(TestEngine::kSqlite).dsn;
  ScopedEnv max("SCAN_DATASERVICE_MAX_CONNECTIONS", "2");
  ScopedEnv idle("SCAN_DATASERVICE_IDLE_TIMEOUT", "1");
  TConnectionCache cache;
  DBConn* a = cache.Acquire(dsn, "a", "");
  DBConn* b = cache.Acquire(dsn, "b", "");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  cache.EndRequest();
  EXPECT_EQ(cache.Acquire(dsn, "a", ""), a);  // now b is the least recently used
  EXPECT_NE(cache.Acquire(dsn, "c", ""), nullptr);
  cache.EndRequest();
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.Acquire(dsn, "a", ""), a);
  cache.EndRequest();
  for (int i = 0; i < 300; ++i) {
    ASSERT_NE(cache.Acquire(dsn, "made-up-" + std::to_string(i), ""), nullptr);
    cache.EndRequest();
  }
  EXPECT_EQ(cache.size(), 2u);

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  cache.EndRequest();
  EXPECT_EQ(cache.size(), 0u);

  ScopedEnv bad("SCAN_DATASERVICE_MAX_CONNECTIONS", "0");
  EXPECT_THROW(cache.Acquire(dsn, "a", ""), Error);
}

TEST(ConnectionCacheTest, AliasIsKeyedAsConfigured) {
  const std::string dsn = testing::TestSource(TestEngine::kSqlite).dsn;
  ScopedEnv aliases("SCAN_DATASERVICE_ALIASES", "other, " + dsn);
  std::string upper = dsn, mixed = dsn;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  mixed[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[0])));
  EXPECT_EQ(ServedAlias(upper), dsn);
  EXPECT_EQ(ServedAlias(mixed), dsn);
  EXPECT_EQ(ServedAlias("others"), std::nullopt);
  EXPECT_EQ(ServedAlias(""), std::nullopt);
}

}  // namespace
}  // namespace scan
