// The nginx example (examples/nginx): nginx in front of scan-cgi workers
// that spawn-fcgi starts on a Unix socket.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/child_process.h"
#include "tests/support/lighttpd_server.h"
#include "tests/support/scan_service.h"
#include "tests/support/service_front.h"
#include "tests/support/wait_for.h"

namespace scan::testing {
namespace {

TEST(NginxExampleTest, ServesUploadsThroughSpawnedWorkers) {
  ServiceDatabases db(TestEngine::kSqlite);
  TempDir work;
  // nginx's workers run as another user: they must reach the socket.
  std::filesystem::permissions(work.path(), std::filesystem::perms::owner_all |
                                                std::filesystem::perms::group_exec |
                                                std::filesystem::perms::others_exec);
  const int port = FreeLoopbackPort();
  std::vector<std::string> argv = {"env", "SCAN_WORKERS=2"};
  for (const auto& [k, v] : db.Environment()) argv.push_back(k + "=" + v);
  for (const std::string& a : {std::string("bash"), std::string(SCAN_SOURCE_DIR "/examples/nginx/serve.sh"),
                               (work.path() / "nginx").string(), std::to_string(port), ScanCgiPath()}) {
    argv.push_back(a);
  }
  ChildProcess server(argv);
  ASSERT_TRUE(WaitFor([port] { return ListeningOnLoopback(port); }));
  // The log of failed requests is for its owner alone.
  using std::filesystem::perms;
  EXPECT_EQ(std::filesystem::status(work.path() / "nginx" / "error.log").permissions(),
            perms::owner_read | perms::owner_write);

  // A body larger than nginx keeps in memory goes through its temporary
  // file; the paths differ, the handler is the same.
  std::string image(9 << 20, 'Q');
  for (size_t i = 0; i < image.size(); i += 97) image[i] = 'z';
  int id = 0;
  for (const std::string& img : {std::string("abc"), image}) {
    const CgiReply r = HttpRequest(port, "POST", id == 0 ? "/" : "/x/y", "application/x-www-form-urlencoded",
                                   UploadBody({Documento("FAC", "1", "2", 1, "", img)}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "text/html");
    EXPECT_EQ(r.body, EnvelopeForId(++id));
    EXPECT_EQ(db.StoredImage(id), img);
  }
  const CgiReply bad = HttpRequest(port, "POST", "/", "application/x-www-form-urlencoded", "%4");
  EXPECT_EQ(bad.status, 500);
}

}  // namespace
}  // namespace scan::testing
