// Data sources that list several PostgreSQL servers, the first of them a
// read-only standby of the test server: what writes (scan-cgi's upload on
// libpq's path and on ODBC's, the ODBC connections of the type lookup,
// scan-admin and the data service) logs in to the server that takes writes,
// and a login to addresses that never answer ends in bounded time.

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

#include "db/DBobj.h"
#include "db/pg_session.h"
#include "tests/support/child_process.h"
#include "tests/support/closed_port.h"
#include "tests/support/scan_service.h"
#include "tests/support/scoped_env.h"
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

 private:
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

Landing LogIn(const std::map<std::string, std::string>& env) {
  ScopedEnv sys("ODBCSYSINI", env.at("ODBCSYSINI")), ini("ODBCINI", env.at("ODBCINI"));
  const std::string user = env.at("SCAN_DB_USER"), password = env.at("SCAN_DB_PASSWORD");
  Landing out;
  // Side by side: each waits out its own silent addresses.
  const auto login =
      PgLoginForDataSource("dbScan", user, password, OdbcIniFiles::FromEnvironment());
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

TEST_F(MultiHostTest, WritersLogInToTheServerThatTakesWritesWithinBoundedTime) {
  const Standby standby;
  const SilentPort silent;
  const int closed = ClosedPort(), closed2 = ClosedPort();
  // The standby serves the test's databases once it has replayed them.
  const auto on_standby = ListServers({standby.port()});
  ASSERT_TRUE(WaitFor([&] { return LogIn(on_standby).libpq == std::to_string(standby.port()) +
                                                           " standby"; },
                      60));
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

}  // namespace
}  // namespace scan::testing
