// The built scan-viewer over stores filled through the real scan-cgi, on
// SQLite and PostgreSQL (there as a login granted SELECT alone), as CGI and
// under lighttpd as FastCGI. Every page is parsed as XML.

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>

#include "tests/support/lighttpd_server.h"
#include "tests/support/scan_service.h"
#include "tests/support/service_front.h"
#include "tests/support/strict_xml.h"
#include "tests/viewer/image_fixtures.h"

namespace scan::testing {
namespace {

std::string ViewerPath() { return std::string(SCAN_BINARY_DIR) + "/viewer/scan-viewer"; }

// The value of header `name` in a raw reply ("" when absent).
std::string Header(const CgiReply& r, const std::string& name) {
  const size_t end = r.raw.find("\r\n\r\n");
  std::string head = "\r\n" + r.raw.substr(0, end) + "\r\n";
  std::string lower = head;
  std::string key = "\r\n" + name + ": ";
  for (auto* s : {&lower, &key}) {
    for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const size_t at = lower.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return head.substr(from, head.find("\r\n", from) - from);
}

struct Param {
  TestEngine engine;
  ServiceMode mode;
};

std::string ParamName(const ::testing::TestParamInfo<Param>& info) {
  return std::string(EngineName(info.param.engine)) + ModeName(info.param.mode);
}

class ScanViewerTest : public ::testing::TestWithParam<Param> {
 protected:
  ScanViewerTest() : db_(GetParam().engine) {
    env_ = db_.Environment();
    if (GetParam().engine == TestEngine::kPostgres) {
      const TestLogin& reader = db_.ReadOnlyLogin();
      env_["SCAN_DB_USER"] = reader.user;
      env_["SCAN_DB_PASSWORD"] = reader.password;
    }
    if (GetParam().mode == ServiceMode::kFastCgi) {
      auto env = env_;
      env["SCAN_MODE"] = "fastcgi";
      env["SCAN_WORKERS"] = "1";
      server_ = std::make_unique<LighttpdServer>(dir_.path() / "lighttpd", ViewerPath(), env,
                                                 "write_viewer_lighttpd_conf",
                                                 std::vector<std::string>{});
    }
  }

  // GET `target` (path and query) from the viewer; `if_none_match` (CGI
  // mode) as the client's If-None-Match.
  CgiReply Get(const std::string& target, const std::string& if_none_match = "") {
    if (server_) return HttpRequest(server_->port(), "GET", target, "text/plain", "");
    const size_t q = target.find('?');
    auto env = env_;
    env["HTTP_IF_NONE_MATCH"] = if_none_match;
    env["REQUEST_METHOD"] = "GET";
    env["PATH_INFO"] = target.substr(0, q);
    env["QUERY_STRING"] = q == std::string::npos ? "" : target.substr(q + 1);
    env["CONTENT_LENGTH"] = "";
    env["CONTENT_TYPE"] = "";
    return RunCgi({ViewerPath()}, "", env);
  }

  // GET a page and parse it; fails the test unless it is well-formed.
  pugi::xml_document Page(const std::string& target, int status = 200) {
    const CgiReply r = Get(target);
    EXPECT_EQ(r.status, status) << target << "\n" << r.raw.substr(0, 2000);
    EXPECT_EQ(r.content_type, "text/html; charset=utf-8") << target;
    EXPECT_EQ(StrictXmlError(r.body), "") << target << "\n" << r.body.substr(0, 2000);
    EXPECT_EQ(Header(r, "Content-Security-Policy"),
              "default-src 'none'; img-src 'self'; style-src 'self'");
    EXPECT_EQ(Header(r, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(Header(r, "Referrer-Policy"), "no-referrer");
    pugi::xml_document doc;
    doc.load_buffer(r.body.data(), r.body.size());
    EXPECT_TRUE(doc.select_node("//script").node() == nullptr);
    return doc;
  }

  // Uploads documents through scan-cgi (as the store's owner).
  void Upload(const std::vector<std::string>& documentos) {
    const CgiReply r = RunScanCgi(UploadBody(documentos), db_.Environment());
    ASSERT_EQ(r.status, 200);
    ASSERT_NE(r.body.find("<Codigo>0</Codigo>"), std::string::npos) << r.body;
  }

  // The document ids of a list page, in page order.
  static std::vector<int> Ids(const pugi::xml_document& doc) {
    std::vector<int> ids;
    for (auto& n : doc.select_nodes("//table[@class='documents']/tbody/tr")) {
      ids.push_back(std::atoi(n.node().attribute("id").value() + 4));
    }
    return ids;
  }

  static std::string Link(const pugi::xml_document& doc, const char* cls) {
    auto n = doc.select_node((std::string("//nav[@class='pages']/a[@class='") + cls + "']").c_str());
    return n ? n.node().attribute("href").value() : "";
  }

  // Every id of the list for `query`, following the "older" links, with
  // `between` run between two pages.
  std::vector<int> Walk(const std::string& query, const std::function<void()>& between = {}) {
    std::vector<int> all;
    std::string target = "/" + query;
    for (int guard = 0; !target.empty() && guard < 100; ++guard) {
      auto doc = Page(target);
      for (int id : Ids(doc)) all.push_back(id);
      target = Link(doc, "older");
      if (between) between();
    }
    return all;
  }

  int LastId() { return std::stoi(db_.StoreRows("select max(id) from SCAN0002")[0][0]); }

  ServiceDatabases db_;
  TempDir dir_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<LighttpdServer> server_;
};

const std::string& SmallPng() {
  static const std::string png = MakeImage(".png", 40, 30);
  return png;
}

TEST_P(ScanViewerTest, KeysetPagingMissesAndRepeatsNothingWhileUploadsArrive) {
  std::vector<std::string> docs;
  for (int i = 0; i < 120; ++i) {
    docs.push_back(Documento(i % 2 ? "FAC" : "DUA", "N-" + std::to_string(i), "20240115", 1,
                             "doc " + std::to_string(i), Base64(SmallPng())));
  }
  Upload(docs);
  const int last = LastId();
  const std::vector<int> seen = Walk("", [&] {
    Upload({Documento("FAC", "late", "20240116", 1, "late", Base64(SmallPng()))});
  });
  ASSERT_EQ(seen.size(), 120u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], last - static_cast<int>(i));

  // Back again with "newer" from the last page: the same ids in reverse.
  auto doc = Page("/?antes=" + std::to_string(seen[99]));  // the last 20
  EXPECT_EQ(Ids(doc).size(), 20u);
  EXPECT_EQ(Link(doc, "older"), "");
  auto newer = Page(Link(doc, "newer"));
  std::vector<int> expect(seen.begin() + 50, seen.begin() + 100);
  EXPECT_EQ(Ids(newer), expect);
}

TEST_P(ScanViewerTest, FiltersSelectTheirRows) {
  Upload({Documento("FAC", "AB-1", "20240101", 1, "a", Base64(SmallPng())),
          Documento("DUA", "AB-2", "20240201", 2, "b", Base64(SmallPng())),
          Documento("FAC", "ab-3", "20240301", 1, "c", Base64(SmallPng())),
          Documento("FAC", "A%_x", "20240401", 3, "d", Base64(SmallPng()))});
  const int first = LastId() - 3;
  struct Case {
    std::string query;
    std::vector<int> ids;  // offsets from the first id, newest first
  };
  const std::vector<Case> cases = {
      {"", {3, 2, 1, 0}},
      {"?numero=AB-1", {0}},
      {"?numero=AB&prefijo=1", {1, 0}},
      {"?numero=AB", {}},
      {"?numero=A%25_&prefijo=1", {3}},  // wildcards are plain characters
      {"?tipo=3", {1}},
      {"?pais=1", {2, 0}},
      {"?desde=20240201&hasta=20240301", {2, 1}},
      {"?id=" + std::to_string(first + 2), {2}},
      {"?tipo=2&pais=3&numero=A&prefijo=1", {3}},
      {"?id=&numero=&tipo=", {3, 2, 1, 0}},  // blank form fields
  };
  for (const Case& c : cases) {
    std::vector<int> expect;
    for (int k : c.ids) expect.push_back(first + k);
    EXPECT_EQ(Ids(Page("/" + c.query)), expect) << c.query;
  }
}

TEST_P(ScanViewerTest, HostileTextIsShownAsText) {
  const std::string obs = "<script>alert(1)</script> & \"quoted\" 'single' \x01 <img src=x>";
  const std::string numero = "\"><b>bold</b>";
  Upload({Documento("FAC", numero, "20240101", 1, obs, Base64(SmallPng()))});
  const int id = LastId();
  auto list = Page("/");
  auto row = list.select_node(("//tr[@id='doc-" + std::to_string(id) + "']").c_str()).node();
  ASSERT_TRUE(row);
  EXPECT_EQ(std::string(row.select_node("td[@class='obs']").node().text().get()),
            "<script>alert(1)</script> & \"quoted\" 'single' \xEF\xBF\xBD <img src=x>");
  EXPECT_EQ(std::string(row.select_node("td[@class='numero']").node().text().get()), numero);
  EXPECT_FALSE(list.select_node("//b"));
  auto doc = Page("/doc/" + std::to_string(id));
  EXPECT_EQ(std::string(doc.select_node("//td[@class='numero']").node().text().get()), numero);
  EXPECT_FALSE(doc.select_node("//b"));
  // A search for the hostile number keeps it in the form as text.
  auto search = Page("/?numero=%22%3E%3Cb%3E");
  EXPECT_FALSE(search.select_node("//b"));
  EXPECT_EQ(std::string(search.select_node("//input[@name='numero']").node().attribute("value").value()),
            "\"><b>");
}

TEST_P(ScanViewerTest, BadInputGets400AndMissingDocuments404) {
  Upload({Documento("FAC", "1", "20240101", 1, "x", Base64(SmallPng()))});
  const std::string id = std::to_string(LastId());
  const std::vector<std::pair<std::string, int>> cases = {
      {"/doc/abc", 400},           {"/doc/0", 400},
      {"/doc/-1", 400},            {"/doc/01", 400},
      {"/doc/99999999999", 400},   {"/?id=x", 400},
      {"/?desde=2024", 400},       {"/?hasta=20241332", 400},
      {"/?tipo=-1", 400},          {"/?bogus=1", 400},
      {"/?id=1&id=2", 400},
      {"/?antes=5&despues=3", 400},
      {"/doc/" + id + "/page/1.png?w=10", 400},
      {"/doc/" + id + "/page/1.png?w=5000", 400},
      {"/doc/" + id + "/page/0.png", 400},
      {"/doc/" + id + "/page/x.png", 400},
      {"/health?format=xml", 400},
      {"/doc/99999", 404},         {"/doc/99999/original", 404},
      {"/doc/99999/page/1.png", 404},
      {"/doc/" + id + "/page/2.png", 404},
      {"/nothing", 404},           {"/doc/" + id + "/other", 404},
  };
  for (const auto& [target, status] : cases) {
    auto doc = Page(target, status);
    EXPECT_TRUE(doc.select_node("//p[@class='error']")) << target;
  }
  // A broken escape (lighttpd re-encodes it before the program sees it).
  if (!server_) {
    EXPECT_TRUE(Page("/?numero=%ZZ", 400).select_node("//p[@class='error']"));
  }
}

struct Fixture {
  const char* name;
  std::string bytes;
  const char* media_type;
  const char* extension;
  int pages;
};

std::vector<Fixture> Fixtures() {
  return {
      {"tiff", MakeImage(".tif", 300, 400), "image/tiff", ".tif", 1},
      {"tiff-pages", MakeImage(".tif", 300, 400, 3), "image/tiff", ".tif", 3},
      {"fax", MakeImage(".tif", 1728, 800, 2, true), "image/tiff", ".tif", 2},
      {"jpeg", MakeImage(".jpg", 640, 480), "image/jpeg", ".jpg", 1},
      {"png", MakeImage(".png", 200, 100), "image/png", ".png", 1},
      {"pdf", MakePdf(2, 300, 400), "application/pdf", ".pdf", 2},
      {"other", "<svg xmlns='http://www.w3.org/2000/svg'><script>x()</script></svg>",
       "application/octet-stream", ".bin", 0},
  };
}

TEST_P(ScanViewerTest, OriginalIsTheUploadWithItsSniffedTypeAsAnAttachment) {
  const auto fixtures = Fixtures();
  for (const Fixture& f : fixtures) {
    Upload({Documento("FAC", "N", "20240101", 1, f.name, Base64(f.bytes))});
    const std::string id = std::to_string(LastId());
    db_.ExecStore("update SCAN0002 set NomImgDNA = '../a b\"c;" + std::string(f.name) +
                  "' where id = " + id);
    const CgiReply r = Get("/doc/" + id + "/original");
    EXPECT_EQ(r.status, 200) << f.name;
    EXPECT_EQ(r.content_type, f.media_type) << f.name;
    EXPECT_TRUE(r.body == f.bytes) << f.name << ": " << r.body.size() << " bytes";
    EXPECT_EQ(Header(r, "Content-Disposition"),
              "attachment; filename=\"_a_b_c_" + std::string(f.name) + f.extension + "\"");
    EXPECT_EQ(Header(r, "X-Content-Type-Options"), "nosniff");
    const std::string etag = Header(r, "ETag");
    EXPECT_FALSE(etag.empty());
    if (!server_) {  // a client that holds it gets 304
      EXPECT_EQ(Get("/doc/" + id + "/original", etag).status, 304);
      EXPECT_EQ(Get("/doc/" + id + "/original", "\"other\"").status, 200);
    }
  }
}

TEST_P(ScanViewerTest, PagesRenderAtTheAskedWidth) {
  for (const Fixture& f : Fixtures()) {
    if (f.pages == 0) continue;
    Upload({Documento("FAC", "N", "20240101", 1, f.name, Base64(f.bytes))});
    const std::string id = std::to_string(LastId());
    auto doc = Page("/doc/" + id);
    EXPECT_TRUE(doc.select_node("//p[@class='verdict whole']")) << f.name;
    EXPECT_EQ(doc.select_nodes("//figure[@class='page']/img").size(), static_cast<size_t>(f.pages))
        << f.name;
    for (int page = 1; page <= f.pages; ++page) {
      for (int width : {64, 333, 1000}) {
        const CgiReply r = Get("/doc/" + id + "/page/" + std::to_string(page) +
                               ".png?w=" + std::to_string(width));
        ASSERT_EQ(r.status, 200) << f.name << " page " << page << ": " << r.body.substr(0, 300);
        EXPECT_EQ(r.content_type, "image/png");
        EXPECT_NE(Header(r, "Cache-Control").find("immutable"), std::string::npos);
        EXPECT_EQ(ImageDimensions(r.body).width, width) << f.name << " page " << page;
      }
    }
    EXPECT_EQ(Get("/doc/" + id + "/page/" + std::to_string(f.pages + 1) + ".png").status, 404);
  }
}

TEST_P(ScanViewerTest, UnknownFormatAndDecompressionBombAreRefused) {
  const std::string bomb = MakePngBomb(60000);  // 3.6 billion pixels in a few hundred KB
  Upload({Documento("FAC", "bomb", "20240101", 1, "bomb", Base64(bomb))});
  const std::string bomb_id = std::to_string(LastId());
  const auto start = std::chrono::steady_clock::now();
  const CgiReply r = Get("/doc/" + bomb_id + "/page/1.png?w=200");
  EXPECT_EQ(r.status, 422) << r.body.substr(0, 300);
  EXPECT_NE(r.body.find("pixels"), std::string::npos) << r.body;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  Upload({Documento("FAC", "svg", "20240101", 1, "svg", Base64(Fixtures().back().bytes))});
  const std::string svg_id = std::to_string(LastId());
  EXPECT_EQ(Get("/doc/" + svg_id + "/page/1.png").status, 422);
  Upload({Documento("FAC", "b64", "20240101", 1, "b64", "iVBORw0K+/=")});  // no base64
  const std::string bad_id = std::to_string(LastId());
  EXPECT_EQ(Get("/doc/" + bad_id + "/page/1.png").status, 422);
  // The document pages still show, with the reason instead of pages.
  for (const std::string& id : {svg_id, bad_id}) {
    auto doc = Page("/doc/" + id);
    EXPECT_TRUE(doc.select_node("//p[@class='error']")) << id;
    EXPECT_FALSE(doc.select_node("//figure")) << id;
  }
}

TEST_P(ScanViewerTest, DamagedDocumentGetsTheVerdictOfTheChecks) {
  Upload({Documento("FAC", "N", "20240101", 1, "x", Base64(MakeImage(".png", 900, 900)))});
  const std::string id = std::to_string(LastId());
  db_.ExecStore("delete from SCAN0006 where id = " + id + " and orden = 1");
  auto doc = Page("/doc/" + id);
  EXPECT_TRUE(doc.select_node("//p[@class='verdict damaged']"));
  EXPECT_NE(std::string(doc.select_node("//ul[@class='findings']/li").node().text().get())
                .find("orden-gap"),
            std::string::npos);
  EXPECT_EQ(Get("/doc/" + id + "/page/1.png").status, 422);
}

TEST_P(ScanViewerTest, DamagedOriginalIsRefusedBeforeItsFirstByte) {
  const std::string jpeg = MakeImage(".jpg", 640, 480);
  struct Case {
    const char* name;
    std::string damage;  // a statement on the stored pieces, {id} for the id
    int status;
    const char* reason;  // in the error page
  };
  const std::vector<Case> cases = {
      {"whole", "", 200, ""},
      {"gap", "delete from SCAN0006 where id = {id} and orden = 1", 422, "orden-gap"},
      // Midway, so that the first piece still decodes and tells the format.
      {"base64", "update SCAN0006 set dato3 = '!' || substr(dato3, 2) where id = {id} and orden = 2",
       422, "base64"},
      {"no-pieces", "delete from SCAN0006 where id = {id}", 422, "no-pieces"},
  };
  for (const Case& c : cases) {
    Upload({Documento("FAC", c.name, "20240101", 1, c.name, Base64(jpeg))});
    const std::string id = std::to_string(LastId());
    ASSERT_GE(std::stoi(db_.StoreRows("select count(*) from SCAN0006 where id = " + id)[0][0]), 4)
        << "the image must span pieces 0 to 3";
    if (!c.damage.empty()) {
      std::string sql = c.damage;
      sql.replace(sql.find("{id}"), 4, id);
      db_.ExecStore(sql);
    }
    const std::string target = "/doc/" + id + "/original";
    const CgiReply r = Get(target);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.raw.substr(0, 500);
    if (c.status == 200) {
      EXPECT_TRUE(r.body == jpeg) << c.name << ": " << r.body.size() << " of " << jpeg.size();
      EXPECT_EQ(Header(r, "Content-Length"), std::to_string(jpeg.size()));
      continue;
    }
    // The small error page and nothing of the image: no attachment, no
    // byte of the JPEG's start, which the first piece holds intact.
    auto doc = Page(target, c.status);
    const std::string error = doc.select_node("//p[@class='error']").node().text().get();
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(Header(r, "Content-Disposition"), "") << c.name;
    EXPECT_EQ(Header(r, "ETag"), "") << c.name;
    EXPECT_EQ(r.body.find(jpeg.substr(0, 4)), std::string::npos) << c.name;
  }
}

TEST_P(ScanViewerTest, HealthCountsPerDayAndType) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char today[16];
  std::strftime(today, sizeof today, "%Y%m%d", &tm);
  Upload({Documento("FAC", "1", today, 1, "a", Base64(SmallPng())),
          Documento("FAC", "2", today, 1, "b", Base64(SmallPng())),
          Documento("DUA", "3", "19990101", 1, "c", Base64(SmallPng()))});
  const CgiReply r = Get("/health?format=json");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  const auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["documents"], 3);
  EXPECT_EQ(j["per_day"].size(), 30u);
  EXPECT_EQ(j["per_day"].back()["fecha"], today);
  EXPECT_EQ(j["per_day"].back()["documents"], 2);
  EXPECT_EQ(j["newest"]["id"], LastId());
  ASSERT_EQ(j["per_type"].size(), 2u);
  EXPECT_EQ(j["per_type"][0]["code"], "FAC");
  EXPECT_EQ(j["per_type"][0]["documents"], 2);
  EXPECT_EQ(j["per_type"][0]["image_bytes"], 2 * (Base64(SmallPng()).size() / 4 * 3));
  auto html = Page("/health");
  EXPECT_EQ(html.select_nodes("//*[local-name()='svg']/*[local-name()='rect']").size(), 30u);
}

TEST_P(ScanViewerTest, StylesheetAndWritesRefused) {
  const CgiReply css = Get("/style.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.content_type, "text/css; charset=utf-8");
  for (const char* icon : {"/favicon.svg", "/favicon.ico"}) {
    const CgiReply r = Get(icon);
    EXPECT_EQ(r.status, 200) << icon;
    EXPECT_EQ(r.content_type, "image/svg+xml") << icon;
    EXPECT_EQ(StrictXmlError(r.body), "") << icon;
  }
  if (server_) {
    const CgiReply post = HttpRequest(server_->port(), "POST", "/", "text/plain", "");
    EXPECT_EQ(post.status, 405);
  }
}

// The run command's configuration of the viewer (write_viewer_lighttpd_conf).
class ViewerServingTest : public ::testing::Test {
 protected:
  static std::string Status(const std::vector<std::string>& curl_args) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}"};
    argv.insert(argv.end(), curl_args.begin(), curl_args.end());
    return RunProgramWith(argv, "", {}).out;
  }
  TempDir dir_;
};

TEST_F(ViewerServingTest, LoginsFromAnHtpasswdFileAreAskedFor) {
  ServiceDatabases db(TestEngine::kSqlite);
  const ProgramRun hash = RunProgramWith({"/usr/bin/openssl", "passwd", "-apr1", "clave secreta"}, "", {});
  ASSERT_EQ(hash.exit_code, 0) << hash.err;
  const auto users = dir_.path() / "users.htpasswd";
  std::ofstream(users) << "oficial:" << hash.out;
  auto env = db.Environment();
  env["SCAN_VIEWER_USERS"] = users.string();
  env["SCAN_WORKERS"] = "1";
  LighttpdServer server(dir_.path() / "lighttpd", ViewerPath(), env,
                        "write_viewer_lighttpd_conf", {});
  EXPECT_EQ(Status({server.Url("/")}), "401");
  EXPECT_EQ(Status({server.Url("/style.css")}), "401");
  EXPECT_EQ(Status({"-u", "oficial:otra", server.Url("/")}), "401");
  EXPECT_EQ(Status({"-u", "oficial:clave secreta", server.Url("/")}), "200");
}

TEST_F(ViewerServingTest, RefusesToServeBeyondLoopbackWithoutLogins) {
  const std::string lib = std::string(SCAN_SOURCE_DIR) + "/scripts/lib.sh";
  const auto conf = [&](const std::map<std::string, std::string>& env) {
    return RunProgramWith({"/bin/bash", "-c",
                           "source \"$0\" && write_viewer_lighttpd_conf \"$1\" 8081 /bin/true",
                           lib, (dir_.path() / "v").string()},
                          "", env);
  };
  const ProgramRun refused = conf({{"SCAN_VIEWER_BIND", "0.0.0.0"}});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("SCAN_VIEWER_USERS"), std::string::npos) << refused.err;
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "v" / "lighttpd.conf"));
  EXPECT_EQ(conf({{"SCAN_VIEWER_BIND", "127.0.0.1"}}).exit_code, 0);
  const auto users = dir_.path() / "users";
  std::ofstream(users) << "a:b\n";
  const ProgramRun with_logins =
      conf({{"SCAN_VIEWER_BIND", "0.0.0.0"}, {"SCAN_VIEWER_USERS", users.string()}});
  EXPECT_EQ(with_logins.exit_code, 0) << with_logins.err;
  EXPECT_NE(ReadFile(dir_.path() / "v" / "lighttpd.conf").find("mod_auth"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Engines, ScanViewerTest,
    ::testing::Values(Param{TestEngine::kSqlite, ServiceMode::kCgi},
                      Param{TestEngine::kSqlite, ServiceMode::kFastCgi},
                      Param{TestEngine::kPostgres, ServiceMode::kCgi},
                      Param{TestEngine::kPostgres, ServiceMode::kFastCgi}),
    ParamName);

}  // namespace
}  // namespace scan::testing
