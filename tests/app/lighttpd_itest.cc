// The service end to end: lighttpd, configured as the run command
// configures it, serving scan-cgi over HTTP on loopback.

#include <gtest/gtest.h>

#include "net/HttpsClient.h"
#include "platform/memory_stream.h"
#include "tests/support/lighttpd_server.h"
#include "tests/support/scan_service.h"

namespace scan::testing {
namespace {

class LighttpdTest : public ::testing::TestWithParam<const char*> {};

TEST_P(LighttpdTest, UploadThroughTheWebServerIsStoredAndAnswered) {
  ServiceDatabases db(TestEngine::kSqlite);
  // The run command's own lighttpd configuration in the mode under test,
  // with this test's databases in its environment.
  auto env = db.Environment();
  env["SCAN_MODE"] = GetParam();
  env["SCAN_WORKERS"] = "2";
  LighttpdServer server(db.dir() / "www-run", ScanCgiPath(), env);
  const size_t workers = std::string(GetParam()) == "cgi" ? 0 : 2;
  EXPECT_EQ(server.WaitForWorkers(workers).size(), workers);

  THttpsClient client;
  TMemoryStream body;
  body.Write(UploadBody({Documento("FAC", "A-12", "20240131", 7, "Señal €", "abc")}));
  for (const char* path : {"/", "/x/y?z=1"}) {
    body.Rewind();
    const std::string reply = client.Post(server.Url(path), body);
    EXPECT_EQ(client.httpRes(), 200);
    // The reply comes back as ANSI text, one character per byte.
    EXPECT_EQ(reply, EnvelopeForId(path[1] == 0 ? 1 : 2)) << path;
  }
  EXPECT_EQ(db.StoreRows("select id, tipo, observaciones, NomImgDNA from SCAN0002 order by id"),
            (std::vector<std::vector<std::string>>{{"1", "2", "Señal €", "00720240131A-12"},
                                                   {"2", "2", "Señal €", "00720240131A-12"}}));
  EXPECT_EQ(db.StoredImage(2), "abc");

  // A decoding failure is the server-error page, with status 500.
  body.Clear();
  body.Write("%4");
  body.Rewind();
  const std::string error = client.Post(server.Url("/"), body);
  EXPECT_EQ(client.httpRes(), 500);
  EXPECT_NE(error.find("Internal Server Error"), std::string::npos);
}

TEST_P(LighttpdTest, BodiesAboveTheLimitGet413AndStoreNothing) {
  ServiceDatabases db(TestEngine::kSqlite);
  auto env = db.Environment();
  env["SCAN_MAX_BODY"] = "2000";  // lighttpd's own limit: 2 KiB
  env["SCAN_MODE"] = GetParam();
  LighttpdServer server(db.dir() / "www-run", ScanCgiPath(), env);
  THttpsClient client;
  // 2040 bytes pass lighttpd and meet scan-cgi's limit; 5000 lighttpd's.
  for (size_t size : {2040, 5000}) {
    TMemoryStream body;
    body.Write(UploadBody({Documento("FAC", "1", "2", 1, "",
                                     std::string(size - 200, 'A'))}).substr(0, size));
    body.Rewind();
    client.Post(server.Url("/"), body);
    EXPECT_EQ(client.httpRes(), 413) << size;
  }
  EXPECT_EQ(db.StoreRows("select count(*) from SCAN0002")[0][0], "0");
}

INSTANTIATE_TEST_SUITE_P(Modes, LighttpdTest, ::testing::Values("fastcgi", "cgi"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace scan::testing
