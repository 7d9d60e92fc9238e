// Data sources that list several PostgreSQL servers, one of them a
// read-only standby of the test server: what writes (scan-cgi's upload on
// libpq's path and on ODBC's, the ODBC connections of the type lookup,
// scan-admin and the data service) logs in to the server that takes writes,
// and a login to addresses that never answer ends in bounded time; what
// only reads (scan-viewer, scan-admin's reading commands) goes to the
// standby when SCAN_READ_TARGET asks for one.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/DBobj.h"
#include "db/pg_session.h"
#include "tests/support/child_process.h"
#include "tests/support/closed_port.h"
#include "tests/support/lighttpd_server.h"
#include "tests/support/scan_service.h"
#include "tests/support/scoped_env.h"
#include "tests/support/service_front.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace scan::testing {
namespace {

std::string LibSh() { return SCAN_SOURCE_DIR "/scripts/lib.sh"; }

// A streaming standby of the test command's PostgreSQL server, read-only,
// for the life of the object.
class Standby {
 public:
  Standby() : dir_(RequireEnv("SCAN_TEST_TMP") + "/standby-" + std::to_string(getpid())) {
    std::string out = ProgramOutput(
        {"bash", "-c", "source \"$0\" && start_postgres_standby \"$1\"", LibSh(), dir_});
    port_ = std::stoi(out);
  }
  ~Standby() {
    try {
      RunProgram({"bash", "-c", "source \"$0\" && stop_postgres \"$1\" && rm -rf \"$1\"",
                  LibSh(), dir_});
    } catch (const std::exception&) {
      // The test command's clean-up removes what is left.
    }
  }
  Standby(const Standby&) = delete;
  Standby& operator=(const Standby&) = delete;

  int port() const { return port_; }

  // Stops replaying what the primary sends (it goes on receiving it), once
  // the pause has taken hold; ResumeReplay undoes it.
  void PauseReplay() const {
    PgSession s = Superuser();
    s.Exec("select pg_wal_replay_pause()");
    if (!WaitFor([&] { return s.Value("select pg_get_wal_replay_pause_state()") == "paused"; })) {
      throw std::runtime_error("the standby's replay does not pause");
    }
  }
  void ResumeReplay() const { Superuser().Exec("select pg_wal_replay_resume()"); }

 private:
  // Over the standby's socket, which trusts its local logins.
  PgSession Superuser() const {
    PgLogin login;
    login.host = dir_;
    login.port = std::to_string(port_);
    login.dbname = "postgres";
    login.user = "postgres";
    return PgSession(login);
  }

  std::string dir_;
  int port_ = 0;
};

// A loopback port that takes connections and never says a word: a server
// that hangs, which only a connect timeout gets past.
class SilentPort {
 public:
  SilentPort() : fd_(ListenOnLoopback(&port_)) {}
  ~SilentPort() { close(fd_); }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  int port() const { return port_; }

 private:
  int port_ = 0;  // before fd_, which sets it
  int fd_;
};

std::string Ports(const std::vector<int>& ports) {
  std::string out;
  for (int p : ports) out += (out.empty() ? "" : ",") + std::to_string(p);
  return out;
}

// Where a libpq session or an ODBC connection landed: the server's port,
// and whether it is a standby.
std::string ServerOf(PgSession& s) {
  const auto row = s.Row("select inet_server_port(), pg_is_in_recovery()");
  return *row.at(0) + (*row.at(1) == "t" ? " standby" : " primary");
}

std::string ServerOf(TCustomConnection& c) {
  OdbcStatement stmt(c.Odbc());
  stmt.ExecDirect("select inet_server_port(), case when pg_is_in_recovery() then"
                  " 'standby' else 'primary' end");
  std::string port, role;
  if (!stmt.Fetch() || !stmt.GetLong(1, port) || !stmt.GetLong(2, role)) return "";
  return port + " " + role;
}

class MultiHostTest : public ::testing::Test {
 protected:
  MultiHostTest() : db_(TestEngine::kPostgres), primary_(RequireEnv("SCAN_TEST_PG_PORT")) {}

  // An ODBC configuration whose two data sources list `ports` on the
  // loopback address, one server each, in that order; its environment.
  std::map<std::string, std::string> ListServers(const std::vector<int>& ports) {
    std::string ini = ReadFile(db_.dir() / "odbc.ini");
    const std::string single = "Servername=127.0.0.1\nPort=" + primary_ + "\n";
    std::string hosts;
    for (size_t i = 0; i < ports.size(); ++i) hosts += i ? ",127.0.0.1" : "127.0.0.1";
    const std::string listed = "Servername=" + hosts + "\nPort=" + Ports(ports) + "\n";
    for (size_t at; (at = ini.find(single)) != std::string::npos;) {
      ini.replace(at, single.size(), listed);
    }
    const auto file = db_.dir() / ("odbc-" + std::to_string(++lists_) + ".ini");
    std::ofstream(file) << ini;
    // The driver manager in this process answers from what it read of its
    // data sources earlier in the same second.
    std::this_thread::sleep_until(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
        std::chrono::seconds(1));
    auto env = db_.Environment();
    env["ODBCINI"] = file.string();
    return env;
  }

  int Count() { return std::stoi(db_.StoreRows("select count(*) from SCAN0002")[0][0]); }

  // Whether `standby` serves the test's databases (once it has replayed
  // them) within the wait budget.
  bool Serving(const Standby& standby);

  ServiceDatabases db_;
  const std::string primary_;
  int lists_ = 0;
};

// Where the logins of a data source land, as the programs log in: the
// libpq session of an upload, and a FireDAC connection over ODBC (the kind
// scan-cgi, scan-admin and the data service open). "" when it failed.
struct Landing {
  std::string libpq, odbc;
  std::string libpq_error, odbc_error;
};

Landing LogIn(const std::map<std::string, std::string>& env,
              PgServerTarget target = PgServerTarget::kReadWrite) {
  ScopedEnv sys("ODBCSYSINI", env.at("ODBCSYSINI")), ini("ODBCINI", env.at("ODBCINI"));
  const std::string user = env.at("SCAN_DB_USER"), password = env.at("SCAN_DB_PASSWORD");
  Landing out;
  // Side by side: each waits out its own silent addresses.
  const auto login =
      PgLoginForDataSource("dbScan", user, password, OdbcIniFiles::FromEnvironment(), target);
  if (!login) throw std::runtime_error("no libpq login for dbScan");
  auto libpq = std::async(std::launch::async, [&] {
    try {
      PgSession s(*login);
      out.libpq = ServerOf(s);
    } catch (const DatabaseError& e) {
      out.libpq_error = e.what();
    }
  });
  TDBParameters p;
  p.Alias = "dbScan";
  p.Username = user;
  p.Password = password;
  p.Tipo = BDFireDac;
  p.ServerTarget = target;
  DBConn conn;
  if (conn.Connect(p, "")) {
    out.odbc = ServerOf(*conn.FDCDB());
  } else {
    try {
      conn.FDCDB()->Open();
    } catch (const DatabaseError& e) {
      out.odbc_error = e.what();
    }
  }
  libpq.get();
  return out;
}

bool MultiHostTest::Serving(const Standby& standby) {
  const auto on_standby = ListServers({standby.port()});
  return WaitFor(
      [&] { return LogIn(on_standby).libpq == std::to_string(standby.port()) + " standby"; });
}

TEST_F(MultiHostTest, WritersLogInToTheServerThatTakesWritesWithinBoundedTime) {
  const Standby standby;
  const SilentPort silent;
  const int closed = ClosedPort(), closed2 = ClosedPort();
  ASSERT_TRUE(Serving(standby));
  const std::string primary = primary_ + " primary";

  struct Case {
    const char* what;
    std::vector<int> ports;
    bool upload;  // through scan-cgi as well, on both of its paths
  } cases[] = {
      // Five-digit ports: the list is longer than psqlODBC's Port keeps.
      {"the standby, then the primary", {standby.port(), std::stoi(primary_)}, true},
      {"a closed port, then the primary", {closed, std::stoi(primary_)}, true},
      {"a port that never answers, then the primary", {silent.port(), std::stoi(primary_)},
       false},
  };
  int stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto env = ListServers(c.ports);
    // A login that hangs fails the test rather than stall it.
    auto landing = std::async(std::launch::async, [&] { return LogIn(env); });
    ASSERT_EQ(landing.wait_for(std::chrono::minutes(2)), std::future_status::ready);
    const Landing l = landing.get();
    EXPECT_EQ(l.libpq, primary) << l.libpq_error;
    EXPECT_EQ(l.odbc, primary) << l.odbc_error;
    if (!c.upload) continue;
    for (const char* direct : {"1", "0"}) {
      auto upload_env = env;
      upload_env["SCAN_PG_DIRECT"] = direct;
      const CgiReply r = RunScanCgi(
          UploadBody({Documento("FAC", std::to_string(stored), "20240131", 1, "", "abc")}),
          upload_env);
      EXPECT_EQ(r.body, EnvelopeForId(++stored)) << "SCAN_PG_DIRECT=" << direct << "\n" << r.log;
      EXPECT_EQ(Count(), stored);
    }
  }

  // No server at all: a clear refusal, soon, and nothing stored.
  const auto none = ListServers({closed, closed2});
  auto landing = std::async(std::launch::async, [&] { return LogIn(none); });
  ASSERT_EQ(landing.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  const Landing l = landing.get();
  EXPECT_EQ(l.libpq, "");
  EXPECT_EQ(l.odbc, "");
  EXPECT_NE(l.libpq_error.find("cannot connect"), std::string::npos) << l.libpq_error;
  EXPECT_NE(l.odbc_error.find("[08001]"), std::string::npos) << l.odbc_error;
  for (const std::string& error : {l.libpq_error, l.odbc_error}) {
    // Both addresses were tried, each on its own port.
    EXPECT_NE(error.find("port " + std::to_string(closed)), std::string::npos) << error;
    EXPECT_NE(error.find("port " + std::to_string(closed2)), std::string::npos) << error;
  }
  const CgiReply r = RunScanCgi(
      UploadBody({Documento("FAC", "none", "20240131", 1, "", "abc")}), none);
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.log.find("request failed: store"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("SQLSTATE 08001"), std::string::npos) << r.log;
  EXPECT_EQ(Count(), stored);
}

ProgramRun Admin(std::vector<std::string> args, const std::map<std::string, std::string>& env) {
  args.insert(args.begin(), ScanAdminPath());
  return RunProgramWith(args, "", env);
}

// The primary listed first: only a login that prefers a standby passes it
// over. Replay on the standby is held while the writers write, so that
// what the readers show tells which server they read.
TEST_F(MultiHostTest, ReadersPointedAtAStandbyReadItAndWritersKeepToThePrimary) {
  const TestLogin reader = db_.ReadOnlyLogin();  // before the standby copies the roles
  const Standby standby;
  ASSERT_TRUE(Serving(standby));
  auto env = ListServers({std::stoi(primary_), standby.port()});
  env["SCAN_READ_TARGET"] = "prefer-standby";
  const std::string on_primary = primary_ + " primary",
                    on_standby = std::to_string(standby.port()) + " standby";

  // Where each target lands, on libpq's path and ODBC's.
  Landing l = LogIn(env, PgServerTarget::kPreferStandby);
  EXPECT_EQ(l.libpq, on_standby) << l.libpq_error;
  EXPECT_EQ(l.odbc, on_standby) << l.odbc_error;
  l = LogIn(env, PgServerTarget::kAny);
  EXPECT_EQ(l.libpq, on_primary) << l.libpq_error;
  EXPECT_EQ(l.odbc, on_primary) << l.odbc_error;

  // The writers ignore the setting: both of scan-cgi's paths store on the
  // primary, which the standby does not follow for now.
  standby.PauseReplay();
  const std::string image = TestImage(4500, 7);  // three pieces
  int stored = 0;
  for (const char* direct : {"1", "0"}) {
    auto upload_env = env;
    upload_env["SCAN_PG_DIRECT"] = direct;
    ++stored;
    const CgiReply r = RunScanCgi(
        UploadBody({Documento("FAC", "EN-ESPERA-" + std::to_string(stored), "20240131", 1, "",
                              image)}),
        upload_env);
    EXPECT_EQ(r.body, EnvelopeForId(stored)) << "SCAN_PG_DIRECT=" << direct << "\n" << r.log;
  }
  EXPECT_EQ(Count(), stored);
  l = LogIn(env);
  EXPECT_EQ(l.libpq, on_primary) << l.libpq_error;
  EXPECT_EQ(l.odbc, on_primary) << l.odbc_error;

  // The viewer, as the run command serves it, with a login that may only
  // read.
  auto reader_env = env;
  reader_env["SCAN_DB_USER"] = reader.user;
  reader_env["SCAN_DB_PASSWORD"] = reader.password;
  reader_env["SCAN_MODE"] = "fastcgi";
  reader_env["SCAN_WORKERS"] = "1";
  const TempDir dir;
  const LighttpdServer viewer(dir.path() / "lighttpd", ScanViewerPath(), reader_env,
                              "write_viewer_lighttpd_conf", {});
  auto get = [&](const std::string& target) {
    return HttpRequest(viewer.port(), "GET", target, "text/plain", "", {});
  };
  // /health's figures; its "server" always an object, so that a reply
  // without one fails the checks below rather than the test's run.
  auto health = [&] {
    const CgiReply r = get("/health?format=json");
    EXPECT_EQ(r.status, 200) << r.raw.substr(0, 2000);
    nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_object()) j = nlohmann::json::object();
    if (!j["server"].is_object()) j["server"] = nlohmann::json::object();
    return j;
  };

  // On the standby, behind: nothing of the writes yet, and the WAL it
  // holds unreplayed shows.
  nlohmann::json h = health();
  EXPECT_EQ(h["server"]["port"], standby.port()) << h.dump();
  EXPECT_EQ(h["server"]["address"], "127.0.0.1") << h.dump();
  EXPECT_EQ(h["server"]["standby"], true) << h.dump();
  EXPECT_EQ(h["documents"], 0) << h.dump();
  EXPECT_TRUE(WaitFor([&] {
    h = health();
    return h["server"]["replay_pending_bytes"].is_number() &&
           h["server"]["replay_pending_bytes"].get<int64_t>() > 0;
  })) << h.dump();
  EXPECT_EQ(get("/doc/1").status, 404);
  ProgramRun listed = Admin({"list"}, reader_env);
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out, "");

  // Replayed: the documents show, still from the standby.
  standby.ResumeReplay();
  CgiReply page;
  EXPECT_TRUE(WaitFor([&] { return (page = get("/doc/" + std::to_string(stored))).status == 200; }))
      << page.raw.substr(0, 2000);
  EXPECT_NE(page.body.find("EN-ESPERA-" + std::to_string(stored)), std::string::npos);
  h = health();
  EXPECT_EQ(h["documents"], stored) << h.dump();
  EXPECT_EQ(h["server"]["port"], standby.port()) << h.dump();
  EXPECT_EQ(h["server"]["standby"], true) << h.dump();
  EXPECT_TRUE(h["server"]["replay_lag_seconds"].is_number()) << h.dump();
  EXPECT_GE(h["server"]["replay_lag_seconds"].get<double>(), 0) << h.dump();
  const CgiReply html = get("/health");
  EXPECT_NE(html.body.find("Lee del servidor 127.0.0.1:" + std::to_string(standby.port()) +
                           ", en espera"),
            std::string::npos)
      << html.body.substr(0, 2000);

  // scan-admin's reading commands on the standby, and the source side of a
  // comparison with the primary (its target is read as a writer's).
  listed = Admin({"list"}, reader_env);
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("EN-ESPERA-1"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("EN-ESPERA-2"), std::string::npos) << listed.out;
  const ProgramRun got = Admin({"get", "1"}, reader_env);
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.out, image);
  const ProgramRun shown = Admin({"show", "2", "--json"}, reader_env);
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  const ProgramRun verified = Admin({"verify", "1", "2"}, reader_env);
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
  auto against_env = reader_env;
  against_env["TARGET_PW"] = env.at("SCAN_DB_PASSWORD");
  const ProgramRun compared = Admin({"verify", "--all", "--against", "dbScan", "--to-user",
                                     env.at("SCAN_DB_USER"), "--to-password-env", "TARGET_PW"},
                                    against_env);
  EXPECT_EQ(compared.exit_code, 0) << compared.out << compared.err;
  EXPECT_NE(compared.out.find("compared 2 documents: 0 differences"), std::string::npos)
      << compared.out;

  // A setting that is none: refused before anything is read, by
  // scan-admin and by the viewer (here as CGI).
  auto bad = reader_env;
  bad["SCAN_READ_TARGET"] = "standby";
  const ProgramRun refused = Admin({"list"}, bad);
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_NE(refused.err.find("SCAN_READ_TARGET"), std::string::npos) << refused.err;
  bad["REQUEST_METHOD"] = "GET";
  bad["PATH_INFO"] = "/";
  bad["HTTP_HOST"] = "127.0.0.1:8081";
  bad["SERVER_ADDR"] = "127.0.0.1";
  bad["SERVER_PORT"] = "8081";
  const CgiReply failed = RunCgi({ScanViewerPath()}, "", bad);
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.log.find("SCAN_READ_TARGET"), std::string::npos) << failed.log;
}

}  // namespace
}  // namespace scan::testing
