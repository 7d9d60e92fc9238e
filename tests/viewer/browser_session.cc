// The viewer in a real browser: a store filled through scan-cgi (and the
// text of one scan written as the indexer writes it), the
// viewer under lighttpd as the run command serves it, and
// browser_check.py driving headless Chromium against it. Screenshots go to
// the build folder's test-output/viewer/.

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/lighttpd_server.h"
#include "tests/support/scan_service.h"
#include "tests/viewer/image_fixtures.h"

namespace scan::testing {
namespace {

TEST(ViewerBrowserTest, ListSearchDocumentPagingAndDownloadInHeadlessChromium) {
  ServiceDatabases db(TestEngine::kSqlite);
  TempDir dir;
  const std::string png = Base64(MakeImage(".png", 120, 160));
  std::vector<std::string> docs;
  for (int i = 0; i < 60; ++i) {
    docs.push_back(Documento(i % 2 ? "FAC" : "DUA", "B-" + std::to_string(i), "20240115", 1,
                             "documento " + std::to_string(i), png));
  }
  const std::string scan = MakeImage(".tif", 600, 800, 2);
  docs.push_back(Documento("BL", "B-tiff", "20240116", 1, "dos paginas", Base64(scan)));
  docs.push_back(Documento("FAC", "B-<i>x</i>", "20240116", 1,
                           "<script>document.title='pwned';window.scanViewerPwned=1</script>",
                           png));
  docs.push_back(Documento("DUA", "B-last", "20240116", 1, "ultimo", png));
  const CgiReply up = RunScanCgi(UploadBody(docs), db.Environment());
  ASSERT_NE(up.body.find("<Codigo>0</Codigo>"), std::string::npos) << up.body;
  const int newest = std::stoi(db.StoreRows("select max(id) from SCAN0002")[0][0]);
  // The text of the two-page scan as the indexer writes it.
  const std::string tiff = std::to_string(newest - 2);
  db.ExecStore("insert into SCAN_TEXT values (" + tiff + ", 1, 'read', 'ocr', null, 'Conocimiento de embarque')");
  db.ExecStore("insert into SCAN_TEXT values (" + tiff + ", 2, 'read', 'ocr', null,"
               " 'DECLARACIÓN de importación, contenedor MSCU1234567')");
  db.ExecStore("insert into SCAN_TEXT_DOC values (" + tiff + ", 2, 'read', null, '2024-03-03 10:00:00')");
  const auto expected = dir.path() / "expected.tif";
  std::ofstream(expected, std::ios::binary) << scan;

  auto env = db.Environment();
  env["SCAN_WORKERS"] = "2";
  LighttpdServer server(dir.path() / "lighttpd", ScanViewerPath(), env,
                        "write_viewer_lighttpd_conf", {});
  const std::string out = std::string(SCAN_BINARY_DIR) + "/test-output/viewer";
  const ProgramRun run = RunProgramWith(
      {"/usr/bin/python3", std::string(SCAN_SOURCE_DIR) + "/tests/viewer/browser_check.py",
       server.Url(""), out, std::to_string(newest), std::to_string(newest - 1),
       std::to_string(newest - 2), expected.string()},
      "", {{"HOME", dir.path().string()}});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  std::cout << run.out;
}

}  // namespace
}  // namespace scan::testing
