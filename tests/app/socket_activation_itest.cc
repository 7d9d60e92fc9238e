// scan-cgi started as its systemd socket unit starts it (the socket handed
// over by systemd-socket-activate), behind lighttpd configured with the
// package's snippet: the README's upload answered byte for byte, the
// worker pool kept, SIGTERM ending it.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/lighttpd_server.h"
#include "tests/support/scan_service.h"
#include "tests/support/service_front.h"
#include "tests/support/socket_activated.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace scan::testing {
namespace {

TEST(SystemdSocketTest, TheReadmeUploadIsAnsweredThroughTheActivatedSocket) {
  ServiceDatabases db(TestEngine::kSqlite);
  auto env = db.Environment();
  env["SCAN_WORKERS"] = "2";
  TempDir dir;
  SocketActivated service(ScanCgiPath(), dir.path() / "run" / "scan-cgi.sock", env);
  auto server = SnippetLighttpd(dir.path() / "http", 8080, dir.path() / "run");

  // As curl --data-urlencode @examples/upload.xml sends it.
  const std::string body =
      UrlEncode(ReadFile(std::filesystem::path(SCAN_SOURCE_DIR) / "examples" / "upload.xml"));
  const CgiReply r =
      HttpRequest(server->port(), "POST", "/", "application/x-www-form-urlencoded", body);
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body,
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\r\n<Respuesta>\r\n"
            "<Codigo>0</Codigo>\r\n<Descripcion>Image Id: 1</Descripcion>\r\n"
            "<Ayuda></Ayuda>\r\n</Respuesta>\r\n");

  // SCAN_WORKERS workers; one that dies is replaced.
  std::vector<pid_t> workers;
  ASSERT_TRUE(WaitFor([&] { return (workers = ChildPids(service.pid())).size() == 2; }));
  ASSERT_EQ(kill(workers[0], SIGKILL), 0);
  EXPECT_TRUE(WaitFor([&] {
    const std::vector<pid_t> now = ChildPids(service.pid());
    return now.size() == 2 && now[0] != workers[0] && now[1] != workers[0];
  }));
  const CgiReply again =
      HttpRequest(server->port(), "POST", "/", "application/x-www-form-urlencoded", body);
  EXPECT_EQ(again.body, EnvelopeForId(2));
  EXPECT_EQ(db.StoreRows("select count(*) from SCAN0002"),
            (std::vector<std::vector<std::string>>{{"2"}}));
}

// The package's nginx snippet in front of the same socket.
TEST(SystemdSocketTest, TheNginxSnippetForwardsToTheActivatedSocket) {
  ServiceDatabases db(TestEngine::kSqlite);
  auto env = db.Environment();
  env["SCAN_WORKERS"] = "1";
  TempDir dir;
  const std::filesystem::path run = dir.path() / "run", http = dir.path() / "nginx";
  SocketActivated service(ScanCgiPath(), run / "scan-cgi.sock", env);
  std::filesystem::create_directories(http / "tmp");
  GiveToServiceUser(http / "tmp");
  const int port = FreeLoopbackPort(), viewer_port = FreeLoopbackPort();
  std::string snippet =
      ReadFile(std::filesystem::path(SCAN_SOURCE_DIR) / "packaging" / "nginx" / "scan.conf");
  snippet = std::regex_replace(snippet, std::regex("127\\.0\\.0\\.1:8080;"),
                               "127.0.0.1:" + std::to_string(port) + ";");
  snippet = std::regex_replace(snippet, std::regex("127\\.0\\.0\\.1:8081;"),
                               "127.0.0.1:" + std::to_string(viewer_port) + ";");
  snippet = std::regex_replace(snippet, std::regex("/run/scan/"), run.string() + "/");
  const std::string d = http.string();
  const std::string conf = dir.Write(
      "nginx.conf", "worker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
                        "/error.log;\n" + (ServiceUserWhenRoot() ? "user www-data;\n" : "") +
                        "events { worker_connections 64; }\nhttp {\n  access_log off;\n"
                        "  client_body_temp_path " + d + "/tmp/body;\n  fastcgi_temp_path " +
                        d + "/tmp/fastcgi;\n  proxy_temp_path " + d + "/tmp/proxy;\n"
                        "  uwsgi_temp_path " + d + "/tmp/uwsgi;\n  scgi_temp_path " + d +
                        "/tmp/scgi;\n" + snippet + "}\n");
  ChildProcess nginx({"nginx", "-c", conf, "-g", "daemon off;"});
  ASSERT_TRUE(WaitFor([port] { return ListeningOnLoopback(port); }));

  const std::string body =
      UrlEncode(ReadFile(std::filesystem::path(SCAN_SOURCE_DIR) / "examples" / "upload.xml"));
  const CgiReply r = HttpRequest(port, "POST", "/", "application/x-www-form-urlencoded", body);
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, EnvelopeForId(1));
}

// Started the old ways too: without an inherited socket, scan-cgi is a CGI
// program (lighttpd's own spawning and spawn-fcgi keep their tests).
TEST(SystemdSocketTest, WithoutAnInheritedSocketItServesCgi) {
  ServiceDatabases db(TestEngine::kSqlite);
  auto env = db.Environment();
  env["LISTEN_FDS"] = "1";
  env["LISTEN_PID"] = "1";  // another process's: not ours to take
  const CgiReply r =
      RunScanCgi(UploadBody({Documento("FAC", "1", "20240131", 7, "", "abc")}), env);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, EnvelopeForId(1));
}

}  // namespace
}  // namespace scan::testing
