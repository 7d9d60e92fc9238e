// The connection cache and the web module over it, in one process serving
// several requests, as a persistent worker does: connections are reused for
// the same login only, a wrong password never gets a cached connection, and
// a connection that broke is replaced.

#include "dataservice/connection_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "dataservice/data_module.h"
#include "db/DBobj.h"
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
  TConnectionCache cache;
};

TEST_F(ConnectionCachePostgresTest, ReusedForTheSameLoginOnly) {
  DBConn* first = cache.Acquire(src.dsn, src.user, src.password);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(cache.Acquire(src.dsn, src.user, src.password), first);
  EXPECT_EQ(cache.size(), 1u);

  // A wrong password is checked by the database, not let through on the
  // connection the right one opened; that connection is dropped.
  EXPECT_EQ(cache.Acquire(src.dsn, src.user, src.password + "x"), nullptr);
  EXPECT_EQ(cache.size(), 0u);
  DBConn* again = cache.Acquire(src.dsn, src.user, src.password);
  ASSERT_NE(again, nullptr);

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
  ScopedEnv aliases("SCAN_DATASERVICE_ALIASES", src.dsn);
  TDBRequest r;
  r.Alias = src.dsn;
  r.UserName = src.user;
  r.Password = src.password;
  r.Query.Add("select pg_backend_pid() as pid");
  std::string reply;
  ASSERT_EQ(Request(cache, r, DbActive, &reply), 0) << reply;
  XmlDocument doc;
  doc.Load(AnsiToUtf8(reply));
  const XmlNode cell = IXMLFind_Child_Node(doc.Root(), "Data").FirstChild().FirstChild();
  const std::string pid = IXmlValorStr(cell, "FieldValue");
  ASSERT_FALSE(pid.empty()) << reply;

  // The server ends the session behind the cached connection's back.
  testing::ScratchTable t(TestEngine::kPostgres, "x integer");
  t.Scalar("select pg_terminate_backend(" + pid + ")");

  // At most the first request after that fails, and says so; then the
  // service works again with a new connection.
  int failures = 0;
  for (int i = 0; i < 2; ++i) {
    if (Request(cache, r, DbActive, &reply) != 0) ++failures;
  }
  EXPECT_LE(failures, 1);
  EXPECT_EQ(Request(cache, r, DbActive, &reply), 0) << reply;
}

}  // namespace
}  // namespace scan
