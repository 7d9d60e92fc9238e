// scan-viewer started as its systemd socket unit starts it (the socket
// handed over by systemd-socket-activate), behind lighttpd configured with
// the package's snippet: a document's page and a rendered image, which its
// render child (a re-exec of the program under its own filter) makes.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/scan_service.h"
#include "tests/support/service_front.h"
#include "tests/support/socket_activated.h"
#include "tests/support/temp_dir.h"
#include "tests/viewer/image_fixtures.h"

namespace scan::testing {
namespace {

TEST(SystemdSocketTest, TheViewerShowsAndRendersThroughTheActivatedSocket) {
  ServiceDatabases db(TestEngine::kSqlite);
  const CgiReply stored = RunScanCgi(
      UploadBody({Documento("FAC", "7", "20240131", 7, "activado", Base64(MakeImage(".png", 100, 80)))}),
      db.Environment());
  ASSERT_EQ(stored.body, EnvelopeForId(1));

  auto env = db.Environment();
  env["SCAN_WORKERS"] = "1";
  TempDir dir;
  SocketActivated viewer(ScanViewerPath(), dir.path() / "run" / "scan-viewer.sock", env);
  auto server = SnippetLighttpd(dir.path() / "http", 8081, dir.path() / "run");

  const CgiReply page = HttpRequest(server->port(), "GET", "/doc/1", "", "");
  EXPECT_EQ(page.status, 200) << page.raw;
  EXPECT_NE(page.body.find("activado"), std::string::npos);
  const CgiReply png = HttpRequest(server->port(), "GET", "/doc/1/page/1.png?w=64", "", "");
  EXPECT_EQ(png.status, 200) << png.body.substr(0, 300);
  EXPECT_EQ(png.content_type, "image/png");
}

}  // namespace
}  // namespace scan::testing
