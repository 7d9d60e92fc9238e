// scan-dataservice end to end: the remote connection kind (DBConn of kind
// BdWebData, TImpQuery over it) through lighttpd over HTTPS, with a
// certificate made for the test, through scan-dataservice to the SQLite
// and PostgreSQL test databases.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <crypt.h>

#include "db/DBobj.h"
#include "db/impquery.h"
#include "platform/datetime.h"
#include "platform/errors.h"
#include "platform/xml_dom.h"
#include "support/child_process.h"
#include "support/lighttpd_server.h"
#include "support/scan_service.h"
#include "support/service_front.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_db.h"
#include "support/test_dbconn.h"
#include "support/wait_for.h"
#include "util/funciones_xml.h"

namespace scan {
namespace {

using testing::LighttpdServer;
using testing::ScopedEnv;
using testing::ScratchTable;
using testing::TempDir;
using testing::TestEngine;
namespace fs = std::filesystem;

// The largest body the service under test takes: small, so that the
// refusal of a larger one costs little.
constexpr long long kMaxBody = 65536;

// The service's credential list for the suite: one line for each engine's
// test login (SQLite's takes a name and password the driver ignores).
std::string& UsersFile() {
  static std::string path;
  return path;
}

// A crypt(3) hash of `password`: SHA-512 at its default rounds, or the
// method of `prefix` at cost `count`.
std::string HashOf(const std::string& password, const char* prefix = "$6$",
                   unsigned long count = 0) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(prefix, count, nullptr, 0, salt, sizeof salt) == nullptr) {
    throw std::runtime_error("crypt_gensalt_rn failed");
  }
  crypt_data data{};
  return crypt_rn(password.c_str(), salt, &data, sizeof data);
}

const char kSqliteUser[] = "lector";
const char kSqlitePassword[] = "clave del lector";

// Writes the credential list of the test logins into `dir`; returns its path.
std::string WriteUsers(const TempDir& dir) {
  const testing::TestDataSource pg = testing::TestSource(TestEngine::kPostgres);
  return dir.Write("users", std::string(kSqliteUser) + ":" + HashOf(kSqlitePassword) + "\n" +
                                pg.user + ":" + HashOf(pg.password) + "\n");
}

std::string ServicePath() { return std::string(SCAN_BINARY_DIR) + "/dataservice/scan-dataservice"; }

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The environment lighttpd hands the service: the tests' unixODBC
// configuration and the service's settings.
std::map<std::string, std::string> ServiceEnv(const std::string& aliases) {
  return {{"ODBCSYSINI", testing::RequireEnv("ODBCSYSINI")},
          {"ODBCINI", testing::RequireEnv("ODBCINI")},
          {"SCAN_DATASERVICE_ALIASES", aliases},
          {"SCAN_DATASERVICE_MAX_BODY", std::to_string(kMaxBody)},
          {"SCAN_DATASERVICE_USERS", UsersFile()}};
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The "Error" of a reply document (0 when it has none).
int ReplyError(const std::string& reply) {
  XmlDocument doc;
  doc.Load(reply);
  return IXmlValorInt(doc.Root(), "Error");
}

// The open files of process `pid`.
std::ptrdiff_t OpenFiles(pid_t pid) {
  return std::distance(fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"),
                       fs::directory_iterator());
}

// The open files of `pid` once they number `target`, or after `wait`: a
// worker closes a request's socket just after the reply has gone out, and
// idle connections only when their time-out has passed.
std::ptrdiff_t OpenFilesOnceSettled(pid_t pid, std::ptrdiff_t target,
                                    std::chrono::seconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto n = OpenFiles(pid);
  while (n != target && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n = OpenFiles(pid);
  }
  return n;
}

class DataServiceTest : public ::testing::TestWithParam<TestEngine> {
 protected:
  static void SetUpTestSuite() {
    certs_ = std::make_unique<TempDir>();
    web_ = std::make_unique<TempDir>();
    const std::string dir = certs_->path().string();
    testing::RunProgram({"bash", SCAN_SOURCE_DIR "/tests/net/make_test_certs.sh", dir});
    UsersFile() = WriteUsers(*certs_);
    server_ = std::make_unique<LighttpdServer>(
        web_->path(), ServicePath(),
        ServiceEnv(testing::RequireEnv("SCAN_TEST_SQLITE_DSN") + " , " +
                   testing::RequireEnv("SCAN_TEST_PG_DSN")),
        "write_dataservice_lighttpd_conf",
        std::vector<std::string>{dir + "/good.pem", dir + "/good.key"}, "https");
  }
  static void TearDownTestSuite() {
    server_.reset();
    web_.reset();
    certs_.reset();
  }

  static std::string Url() { return server_->Url("/ws/qorvel.exe"); }

  // The service's log so far: lighttpd's error log and standard error.
  static std::string ServiceLog() {
    return ReadFile(web_->path() / "error.log") + ReadFile(server_->StderrLog());
  }

  // The engine's test login; on SQLite, one of the service's list.
  TDBParameters Login() const {
    TDBParameters p = testing::TestParameters(GetParam(), BdWebData);
    if (GetParam() == TestEngine::kSqlite) {
      p.Username = kSqliteUser;
      p.Password = kSqlitePassword;
    }
    return p;
  }

  // A remote connection object aimed at `url`, connected with `p`;
  // `connected` says whether the service accepted it.
  static std::unique_ptr<DBConn> Remote(const TDBParameters& p, const std::string& url,
                                        bool* connected) {
    auto db = std::make_unique<DBConn>();
    db->Host = url;
    *connected = db->Connect(p, "");
    return db;
  }

  // A remote connection the service accepted.
  std::unique_ptr<DBConn> Connected() const {
    bool ok = false;
    auto db = Remote(Login(), Url(), &ok);
    EXPECT_TRUE(ok);
    return db;
  }

  static void Open(TImpQuery& q, const std::string& sql) {
    q.SetActive(false);
    q.SQL().Clear();
    q.SQL().Add(sql);
    q.SetActive(true);
  }

  static std::unique_ptr<TempDir> certs_;
  static std::unique_ptr<TempDir> web_;
  static std::unique_ptr<LighttpdServer> server_;

  ScopedEnv ca_file_{"SCAN_HTTP_CA_FILE", (certs_->path() / "ca.pem").string()};
  ScopedEnv no_proxy_{"no_proxy", "*"};
};

std::unique_ptr<TempDir> DataServiceTest::certs_;
std::unique_ptr<TempDir> DataServiceTest::web_;
std::unique_ptr<LighttpdServer> DataServiceTest::server_;

TEST_P(DataServiceTest, ConnectAccepted) {
  bool ok = false;
  auto db = Remote(Login(), Url(), &ok);
  EXPECT_TRUE(ok);
  EXPECT_FALSE(db->IsConnected());  // the remote kind holds no connection itself
}

TEST_P(DataServiceTest, ConnectRefusedForAliasNotServed) {
  // A service that serves only the other engine's data source refuses this
  // one, although it exists and would open.
  TempDir dir;
  const char* other = GetParam() == TestEngine::kSqlite ? "SCAN_TEST_PG_DSN" : "SCAN_TEST_SQLITE_DSN";
  LighttpdServer narrow(dir.path(), ServicePath(), ServiceEnv(testing::RequireEnv(other)),
                        "write_dataservice_lighttpd_conf", {});
  bool ok = true;
  Remote(Login(), narrow.Url("/ws/qorvel.exe"), &ok);
  EXPECT_FALSE(ok);

  // And a service with no list serves nothing.
  TempDir none_dir;
  LighttpdServer none(none_dir.path(), ServicePath(), ServiceEnv(""),
                      "write_dataservice_lighttpd_conf", {});
  ok = true;
  Remote(Login(), none.Url("/ws/qorvel.exe"), &ok);
  EXPECT_FALSE(ok);
}

TEST_P(DataServiceTest, ServesAsCgiToo) {
  // The suite's service runs as FastCGI (the default); the same program
  // started once per request answers alike.
  TempDir dir;
  auto env = ServiceEnv(testing::RequireEnv(
      GetParam() == TestEngine::kSqlite ? "SCAN_TEST_SQLITE_DSN" : "SCAN_TEST_PG_DSN"));
  env["SCAN_MODE"] = "cgi";
  LighttpdServer cgi(dir.path(), ServicePath(), env, "write_dataservice_lighttpd_conf", {});
  EXPECT_TRUE(cgi.WorkerPids().empty());
  bool ok = false;
  auto db = Remote(Login(), cgi.Url("/ws/qorvel.exe"), &ok);
  ASSERT_TRUE(ok);
  TImpQuery q(*db);
  Open(q, "select 41 + 1 as n");
  EXPECT_EQ(q.FieldByName("n").AsInteger(), 42);
}

TEST_P(DataServiceTest, EveryColumnTypeRoundTrips) {
  ScratchTable t(GetParam(),
                 "id integer, txt varchar(60), s smallint, big bigint, f double precision, "
                 "d date, ts timestamp");
  const std::string text = "Dijo \"hola\" <b> & 'bien' \xC3\xB1" "and\xC3\xBA \xE2\x82\xAC";
  t.Exec("insert into " + t.name() + " values (1, 'Dijo \"hola\" <b> & ''bien'' "
         "\xC3\xB1" "and\xC3\xBA \xE2\x82\xAC', -12, 9007199254740993, -1234.5678, "
         "'2024-02-29', '2024-02-29 10:30:00')");
  t.Exec("insert into " + t.name() + " values (2, null, null, null, null, null, null)");
  t.Exec("insert into " + t.name() + " values (3, '', 0, -1, 1.5e-7, '1999-12-31', null)");

  auto db = Connected();
  TImpQuery q(*db);
  Open(q, "select id, txt, s, big, f, d, ts from " + t.name() + " order by id");
  ASSERT_EQ(q.RecordCount(), 3);
  EXPECT_EQ(q.FieldByName("id").DataType(), ftInteger);
  EXPECT_EQ(q.FieldByName("txt").DataType(), ftString);
  EXPECT_EQ(q.FieldByName("f").DataType(), ftFloat);
  EXPECT_EQ(q.FieldByName("d").DataType(), ftDate);
  EXPECT_EQ(q.FieldByName("ts").DataType(), ftDateTime);

  EXPECT_EQ(q.FieldByName("id").AsInteger(), 1);
  EXPECT_EQ(q.FieldByName("txt").AsString(), text);
  EXPECT_EQ(q.FieldByName("s").AsInteger(), -12);
  EXPECT_EQ(q.FieldByName("big").AsString(), "9007199254740993");  // every digit
  EXPECT_DOUBLE_EQ(q.FieldByName("f").AsFloat(), -1234.5678);
  EXPECT_EQ(q.FieldByName("d").AsDateTime(), EncodeDateTime(2024, 2, 29, 0, 0, 0));
  // The protocol carries dates only: a date-time arrives at midnight.
  EXPECT_EQ(q.FieldByName("ts").AsDateTime(), EncodeDateTime(2024, 2, 29, 0, 0, 0));

  q.Next();
  EXPECT_EQ(q.FieldByName("id").AsInteger(), 2);
  for (const char* name : {"txt", "s", "big", "f", "d", "ts"}) {
    EXPECT_TRUE(q.FieldByName(name).IsNull()) << name;
  }

  q.Next();
  EXPECT_FALSE(q.FieldByName("txt").IsNull());  // empty text is not null
  EXPECT_EQ(q.FieldByName("txt").AsString(), "");
  EXPECT_EQ(q.FieldByName("s").AsInteger(), 0);
  EXPECT_EQ(q.FieldByName("big").AsString(), "-1");
  EXPECT_DOUBLE_EQ(q.FieldByName("f").AsFloat(), 1.5e-7);
  EXPECT_EQ(q.FieldByName("d").AsDateTime(), EncodeDateTime(1999, 12, 31, 0, 0, 0));
  EXPECT_TRUE(q.FieldByName("ts").IsNull());
}

TEST_P(DataServiceTest, ParametersAreSubstituted) {
  ScratchTable t(GetParam(), "id integer, txt varchar(20)");
  t.Exec("insert into " + t.name() + " values (1, 'uno'), (2, 'dos'), (3, 'tres')");
  auto db = Connected();
  TImpQuery q(*db);
  q.SetActive(false);
  q.SQL().Clear();
  q.SQL().Add("select txt from " + t.name() + " where id = :id or txt = :txt");
  q.Parameters().Add("id=2");
  q.Parameters().Add("txt=" + q.StrQuoted("tres"));
  q.SetActive(true);
  ASSERT_EQ(q.RecordCount(), 2);
  std::vector<std::string> got;
  for (; !q.Eof(); q.Next()) got.push_back(q.FieldByName("txt").AsString());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"dos", "tres"}));
}

TEST_P(DataServiceTest, ExecSqlInsertsAndAFailingStatementRaises) {
  ScratchTable t(GetParam(), "id integer not null, txt varchar(20)");
  auto db = Connected();
  TImpQuery q(*db);
  q.SQL().Add("insert into " + t.name() + " values (7, " + q.StrQuoted("o'k & <y>") + ")");
  q.ExecSQL();
  EXPECT_EQ(t.Scalar("select txt from " + t.name() + " where id = 7"), "o'k & <y>");

  q.SQL().Clear();
  q.SQL().Add("insert into " + t.name() + " values (null, 'x')");
  EXPECT_THROW(q.ExecSQL(), DatabaseError);
  q.SQL().Clear();
  q.SQL().Add("insert into no_such_table_here values (1)");
  try {
    q.ExecSQL();
    ADD_FAILURE() << "a statement on a missing table passed";
  } catch (const DatabaseError& e) {
    EXPECT_TRUE(Contains(e.what(), "no_such_table_here")) << e.what();  // the database's message
  }
  EXPECT_EQ(t.Scalar("select count(*) from " + t.name()), "1");
}

TEST_P(DataServiceTest, FailingQueryRaisesWithTheDatabaseMessage) {
  auto db = Connected();
  TImpQuery q(*db);
  try {
    Open(q, "select * from no_such_table_there");
    ADD_FAILURE() << "a query on a missing table passed";
  } catch (const DatabaseError& e) {
    EXPECT_TRUE(Contains(e.what(), "no_such_table_there")) << e.what();
  }
  EXPECT_FALSE(q.Active());
}

TEST_P(DataServiceTest, HundredThousandRowsLoadCompletely) {
  ScratchTable t(GetParam(), "id integer, txt varchar(20), f double precision");
  t.Exec("insert into " + t.name() +
         " with recursive c(x) as (select 1 union all select x + 1 from c where x < 100000)"
         " select x, 'fila ' || x, x / 4.0 from c");
  auto db = Connected();
  TImpQuery q(*db);
  Open(q, "select id, txt, f from " + t.name() + " order by id");
  ASSERT_EQ(q.RecordCount(), 100000);
  long long sum = 0;
  int last = 0;
  std::string last_txt;
  for (; !q.Eof(); q.Next()) {
    last = q.FieldByName("id").AsInteger();
    sum += last;
    last_txt = q.FieldByName("txt").AsString();
  }
  EXPECT_EQ(sum, 100000LL * 100001 / 2);
  EXPECT_EQ(last, 100000);
  EXPECT_EQ(last_txt, "fila 100000");
}

TEST_P(DataServiceTest, OneLogLinePerRequestWithoutThePassword) {
  const TDBParameters p = Login();
  bool ok = false;
  auto db = Remote(p, Url(), &ok);
  ASSERT_TRUE(ok);
  TImpQuery q(*db);
  Open(q, "select 41 + 1 as n");
  const std::string log = ServiceLog();
  EXPECT_TRUE(Contains(log, "alias=" + p.Alias + " action=CONNECT rows=- ms=")) << log;
  EXPECT_TRUE(Contains(log, "alias=" + p.Alias + " action=ACTIVE rows=1 ms=")) << log;
  EXPECT_TRUE(Contains(log, "outcome=ok")) << log;
  EXPECT_FALSE(Contains(log, p.Password));
}

INSTANTIATE_TEST_SUITE_P(Engines, DataServiceTest, testing::AllTestEngines(),
                         testing::TestEngineName);

using DataServicePostgresTest = DataServiceTest;

// The SQLite ODBC driver ignores user name and password, so a login the
// database refuses can only be shown on PostgreSQL.
TEST_P(DataServicePostgresTest, WrongPasswordRefusedLikeAnAliasNotServed) {
  TDBParameters p = Login();
  p.Password += "-wrong";
  bool ok = true;
  Remote(p, Url(), &ok);
  EXPECT_FALSE(ok);

  // The reply does not tell a wrong password from an alias not served.
  TDBRequest request;
  request.Host = Url();
  request.Alias = p.Alias;
  request.UserName = p.Username;
  request.Password = p.Password;
  const std::string wrong_password = request.Send(DbConnect);
  request.Alias = "not_served";
  request.Password = Login().Password;
  const std::string not_served = request.Send(DbConnect);
  EXPECT_NE(ReplyError(wrong_password), 0);
  EXPECT_EQ(wrong_password, not_served);

  // Queries and statements of a refused login are refused too.
  request.Alias = p.Alias;
  request.Password = p.Password;
  request.Query.Add("select 1");
  EXPECT_EQ(ReplyError(request.Send(DbActive)), ReplyError(wrong_password));
  EXPECT_EQ(ReplyError(request.Send(DbExecSql)), ReplyError(wrong_password));
}

// Every refusal gives the same reply at about the same time, with the
// credential list and without it (where the database checks the login),
// and with a list where one line's hash takes longer than the fixed delay
// (bcrypt at cost 14): an unknown user is checked against that hash, and
// every refusal waits at least as long as it took. The medians of the
// kinds are compared, not their speed.
TEST_P(DataServicePostgresTest, RefusalsGiveTheSameReplyInTheSameTime) {
  TempDir dir, costly_dir;
  auto env = ServiceEnv(testing::RequireEnv("SCAN_TEST_PG_DSN"));
  env.erase("SCAN_DATASERVICE_USERS");
  LighttpdServer no_list(dir.path(), ServicePath(), env, "write_dataservice_lighttpd_conf", {});
  auto costly_env = ServiceEnv(testing::RequireEnv("SCAN_TEST_PG_DSN"));
  costly_env["SCAN_DATASERVICE_USERS"] = costly_dir.Write(
      "users", ReadFile(UsersFile()) + "costly:" + HashOf("clave cara", "$2b$", 14) + "\n");
  costly_env["SCAN_WORKERS"] = "1";  // the slowest check is the worker's own
  LighttpdServer costly(costly_dir.path(), ServicePath(), costly_env,
                        "write_dataservice_lighttpd_conf", {});
  const TDBParameters good = Login();
  struct Kind {
    const char* name;
    std::string alias, user, password;
  };
  const std::vector<Kind> kinds = {
      {"unknown alias", "not_served", good.Username, good.Password},
      {"unknown user", good.Alias, "nobody_" + good.Username, good.Password},
      {"wrong password", good.Alias, good.Username, good.Password + "-wrong"},
  };
  std::vector<Kind> costly_kinds = kinds;
  costly_kinds.push_back({"wrong password, costly hash", good.Alias, "costly", "clave"});
  const struct {
    const char* name;
    std::string url;
    const std::vector<Kind>& kinds;
  } services[] = {{"with list", Url(), kinds},
                  {"without list", no_list.Url("/ws/qorvel.exe"), kinds},
                  {"with a costly hash", costly.Url("/ws/qorvel.exe"), costly_kinds}};
  for (const auto& service : services) {
    SCOPED_TRACE(service.name);
    constexpr int kRounds = 5;
    std::vector<std::vector<double>> ms(service.kinds.size());
    std::vector<std::string> replies(service.kinds.size());
    for (int round = 0; round < kRounds; ++round) {
      for (size_t i = 0; i < service.kinds.size(); ++i) {
        const Kind& k = service.kinds[i];
        TDBRequest r;
        r.Host = service.url;
        r.Alias = k.alias;
        r.UserName = k.user;
        r.Password = k.password;
        const auto start = std::chrono::steady_clock::now();
        replies[i] = r.Send(DbConnect);
        ms[i].push_back(std::chrono::duration<double, std::milli>(
                            std::chrono::steady_clock::now() - start).count());
      }
    }
    std::vector<double> medians;
    for (size_t i = 0; i < service.kinds.size(); ++i) {
      std::sort(ms[i].begin(), ms[i].end());
      medians.push_back(ms[i][kRounds / 2]);
      std::cout << service.name << ": " << service.kinds[i].name << " median " << medians.back()
                << " ms\n";
      EXPECT_EQ(replies[i], replies[0]) << service.kinds[i].name;
      EXPECT_EQ(ReplyError(replies[i]), 3) << service.kinds[i].name;
    }
    // A slow hash varies more from one check to the next than the delay
    // does: a tenth of it is allowed, far less than the half second or more
    // by which a refusal left unpadded would stand out.
    const auto [lo, hi] = std::minmax_element(medians.begin(), medians.end());
    std::string all;
    for (double m : medians) all += " " + std::to_string(m);
    EXPECT_LT(*hi - *lo, std::max(60.0, *hi / 10)) << "medians (ms):" << all;
  }
}

// However a client spells the alias, one login keeps one connection per
// worker: its open files stay as they were.
TEST_P(DataServicePostgresTest, OneConnectionPerLoginWhateverTheAliasLetterCase) {
  TempDir dir;
  auto env = ServiceEnv(testing::RequireEnv("SCAN_TEST_PG_DSN"));
  env["SCAN_WORKERS"] = "1";
  LighttpdServer one(dir.path(), ServicePath(), env, "write_dataservice_lighttpd_conf", {});
  const auto workers = one.WaitForWorkers(1);
  ASSERT_EQ(workers.size(), 1u);
  TDBParameters p = Login();
  bool ok = false;
  Remote(p, one.Url("/ws/qorvel.exe"), &ok);
  ASSERT_TRUE(ok);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto before = OpenFiles(workers[0]);
  for (int i = 0; i < 8; ++i) {
    std::string alias = p.Alias;
    for (size_t c = 0; c < alias.size(); ++c) {
      if ((i >> (c % 3)) & 1) alias[c] = static_cast<char>(std::toupper(alias[c]));
    }
    TDBParameters q = p;
    q.Alias = alias;
    Remote(q, one.Url("/ws/qorvel.exe"), &ok);
    EXPECT_TRUE(ok) << alias;
  }
  EXPECT_EQ(OpenFilesOnceSettled(workers[0], before, std::chrono::seconds(5)), before);
}

// A worker that no request reaches closes its connections all the same once
// they have been idle past the time-out.
TEST_P(DataServicePostgresTest, AWaitingWorkerClosesIdleConnections) {
  TempDir dir;
  auto env = ServiceEnv(testing::RequireEnv("SCAN_TEST_PG_DSN"));
  env["SCAN_WORKERS"] = "1";
  // Long enough that the kept connection is still there when looked at
  // right after the reply, even under the sanitizers.
  env["SCAN_DATASERVICE_IDLE_TIMEOUT"] = "3";
  LighttpdServer one(dir.path(), ServicePath(), env, "write_dataservice_lighttpd_conf", {});
  const auto workers = one.WaitForWorkers(1);
  ASSERT_EQ(workers.size(), 1u);
  // A worker just started may still hold a file of its start-up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto before = OpenFiles(workers[0]);
  bool ok = false;
  Remote(Login(), one.Url("/ws/qorvel.exe"), &ok);
  ASSERT_TRUE(ok);
  EXPECT_GT(OpenFiles(workers[0]), before);  // the kept connection
  EXPECT_EQ(OpenFilesOnceSettled(workers[0], before, std::chrono::seconds(10)), before);
}

INSTANTIATE_TEST_SUITE_P(Postgres, DataServicePostgresTest,
                         ::testing::Values(TestEngine::kPostgres), testing::TestEngineName);

using DataServiceSqliteTest = DataServiceTest;

// SQLite takes any login: its data source is served only with the service's
// credential list, and then only to a login on it.
TEST_P(DataServiceSqliteTest, ServedOnlyWithACredentialList) {
  TempDir dir;
  auto env = ServiceEnv(testing::RequireEnv("SCAN_TEST_SQLITE_DSN"));
  env.erase("SCAN_DATASERVICE_USERS");
  LighttpdServer no_list(dir.path(), ServicePath(), env, "write_dataservice_lighttpd_conf", {});
  bool ok = true;
  Remote(Login(), no_list.Url("/ws/qorvel.exe"), &ok);
  EXPECT_FALSE(ok);
  // Nor does a query reach the database: no file is attached and made.
  const fs::path attached = dir.path() / "attached.db";
  TDBRequest r;
  r.Host = no_list.Url("/ws/qorvel.exe");
  r.Alias = Login().Alias;
  r.Query.Add("attach database '" + attached.string() + "' as x");
  EXPECT_EQ(ReplyError(r.Send(DbExecSql)), 3);
  EXPECT_FALSE(fs::exists(attached));
  const std::string log = ReadFile(dir.path() / "error.log") + ReadFile(no_list.StderrLog());
  EXPECT_TRUE(Contains(log, "checks no logins: it is served only with SCAN_DATASERVICE_USERS set"))
      << log;

  // With the list: its login is served, any other refused.
  Remote(Login(), Url(), &ok);
  EXPECT_TRUE(ok);
  TDBParameters wrong = Login();
  wrong.Password += "-wrong";
  Remote(wrong, Url(), &ok);
  EXPECT_FALSE(ok);
  wrong = Login();
  wrong.Username = "intruso";
  Remote(wrong, Url(), &ok);
  EXPECT_FALSE(ok);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, DataServiceSqliteTest,
                         ::testing::Values(TestEngine::kSqlite), testing::TestEngineName);

using DataServiceBodyTest = DataServiceTest;

TEST_P(DataServiceBodyTest, ABodyThatIsNoEnvelopeGetsAClearRefusal) {
  for (const std::string body : {"hola", "<xml><Alias>x</Alias></xml>",
                                 "<xml>\r\n<Alias>a</Alias>\r\n<Username>u</Username>\r\n"
                                 "<Password>p</Password>\r\n<Action>DROP</Action>\r\n"
                                 "<Query></Query>\r\n</xml>\r\n"}) {
    THttpsClient http;
    TMemoryStream ms;
    ms.Write(body);
    ms.Rewind();
    const std::string reply = http.Post(Url(), ms);
    EXPECT_EQ(http.httpRes(), 400) << body;
    EXPECT_EQ(ReplyError(reply), 1) << body;
    EXPECT_TRUE(Contains(reply, "not a data service request envelope")) << reply;
  }
}

// A body above the service's limit, even one far above it, gets the
// service's own refusal, and the client raises on it: a statement refused
// never reads as done, a query never as an empty result.
TEST_P(DataServiceBodyTest, ABodyAboveTheLimitIsRefusedAndTheClientRaises) {
  ScratchTable t(GetParam(), "txt varchar(10)");
  auto db = Connected();
  TImpQuery q(*db);
  for (const size_t size : {size_t(kMaxBody), size_t(2000000)}) {
    SCOPED_TRACE(size);
    const std::string big(size, 'x');
    try {
      Open(q, "select '" + big + "'");
      ADD_FAILURE() << "an oversized query passed";
    } catch (const HttpError& e) {
      EXPECT_TRUE(Contains(e.what(), "HTTP 413: <?xml")) << e.what();
      EXPECT_TRUE(Contains(e.what(), "<Error>2</Error>")) << e.what();
      EXPECT_LT(std::string(e.what()).size(), 500u);
    }
    EXPECT_FALSE(q.Active());
    q.SQL().Clear();
    q.SQL().Add("insert into " + t.name() + " values ('" + big + "')");
    EXPECT_THROW(q.ExecSQL(), HttpError);
  }
  EXPECT_EQ(t.Scalar("select count(*) from " + t.name()), "0");

  THttpsClient http;
  TMemoryStream ms;
  TDBRequest request;
  request.Query.Add(std::string(kMaxBody, 'x'));
  request.CreateRequest(DbConnect, ms);
  const std::string reply = http.Post(Url(), ms);
  EXPECT_EQ(http.httpRes(), 413);
  EXPECT_EQ(ReplyError(reply), 2);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, DataServiceBodyTest,
                         ::testing::Values(TestEngine::kSqlite), testing::TestEngineName);

// The data service serving "dbScan" of `db` with one FastCGI worker, whose
// kept connection every request of a test meets again.
struct OneWorkerService {
  explicit OneWorkerService(testing::ServiceDatabases& db)
      : server(dir.path(), ServicePath(), Environment(db, dir), "write_dataservice_lighttpd_conf",
               {}),
        workers(server.WaitForWorkers(1)) {}
  static std::map<std::string, std::string> Environment(testing::ServiceDatabases& db,
                                                        const TempDir& dir) {
    auto env = db.Environment();
    env["SCAN_DATASERVICE_ALIASES"] = "dbScan";
    env["SCAN_DATASERVICE_USERS"] = WriteUsers(dir);
    env["SCAN_WORKERS"] = "1";
    return env;
  }
  TempDir dir;
  LighttpdServer server;
  std::vector<pid_t> workers;
};

// A transaction a client began through the data service (in a FastCGI
// worker, on a connection it keeps) ends with that request: the next
// upload of scan-cgi to the same database is not kept waiting for its
// locks.
class DataServiceSessionTest : public ::testing::TestWithParam<TestEngine> {};

TEST_P(DataServiceSessionTest, ABeginLeftOpenDoesNotBlockTheNextUpload) {
  testing::ServiceDatabases db(GetParam());
  OneWorkerService one(db);
  LighttpdServer& service = one.server;
  const auto& workers = one.workers;

  TDBRequest r;
  r.Host = service.Url("/ws/qorvel.exe");
  r.Alias = "dbScan";
  const bool sqlite = GetParam() == TestEngine::kSqlite;
  const testing::TestDataSource src = testing::TestSource(GetParam());
  r.UserName = sqlite ? kSqliteUser : src.user;
  r.Password = sqlite ? kSqlitePassword : src.password;
  // Takes the store's write lock and answers without rows.
  r.Query.Add(sqlite ? "BEGIN IMMEDIATE" : "begin; lock table SCAN0006 in exclusive mode");
  EXPECT_EQ(ReplyError(r.Send(DbActive)), 4);

  testing::ServiceFront cgi(testing::ServiceMode::kCgi, db);
  const testing::CgiReply upload =
      cgi.Post(testing::UploadBody({testing::Documento("FAC", "1", "2", 1, "", "img")}));
  EXPECT_EQ(upload.status, 200);
  EXPECT_EQ(upload.body, testing::EnvelopeForId(1));
  EXPECT_EQ(db.StoredImage(1), "img");
  // The same worker, the same kept connection, serves on.
  r.Query.Clear();
  r.Query.Add("select count(*) as n from SCAN0002");
  EXPECT_EQ(ReplyError(r.Send(DbActive)), 0);
  EXPECT_EQ(service.WorkerPids(), workers);
}

INSTANTIATE_TEST_SUITE_P(Engines, DataServiceSessionTest, testing::AllTestEngines(),
                         testing::TestEngineName);

using DataServicePostgresSessionTest = DataServiceSessionTest;

// Advisory locks a client takes through the data service (session locks,
// which outlive any transaction) end with its request: the kept connection
// holds none of them for the next request, and uploads are not held up.
TEST_P(DataServicePostgresSessionTest, AdvisoryLocksEndWithTheRequest) {
  testing::ServiceDatabases db(GetParam());
  OneWorkerService one(db);
  LighttpdServer& service = one.server;
  const auto& workers = one.workers;
  auto held = [&] {
    return db.StoreRows("select count(*) from pg_locks where locktype = 'advisory' and database ="
                        " (select oid from pg_database where datname = current_database())")[0][0];
  };

  TDBRequest r;
  r.Host = service.Url("/ws/qorvel.exe");
  r.Alias = "dbScan";
  const testing::TestDataSource src = testing::TestSource(GetParam());
  r.UserName = src.user;
  r.Password = src.password;
  r.Query.Add("select pg_try_advisory_lock(1396919856, 0) as a,"
              " pg_try_advisory_lock(1396919857, 2147483647) as b,"
              " pg_try_advisory_lock_shared(1, 1) as c");
  EXPECT_EQ(ReplyError(r.Send(DbActive)), 0);
  EXPECT_TRUE(testing::WaitFor([&] { return held() == "0"; })) << held();

  testing::ServiceFront cgi(testing::ServiceMode::kCgi, db);
  for (int id : {1, 2}) {
    EXPECT_EQ(cgi.Post(testing::UploadBody({testing::Documento("FAC", "1", "2", 1, "", "img")}),
                       {{"SCAN_LOCK_WAIT", "20"}}).body,
              testing::EnvelopeForId(id));
  }
  // The same worker, the same kept connection, serves on.
  r.Query.Clear();
  r.Query.Add("select count(*) as n from SCAN0002");
  EXPECT_EQ(ReplyError(r.Send(DbActive)), 0);
  EXPECT_EQ(service.WorkerPids(), workers);
}

INSTANTIATE_TEST_SUITE_P(Postgres, DataServicePostgresSessionTest,
                         ::testing::Values(TestEngine::kPostgres), testing::TestEngineName);

}  // namespace
}  // namespace scan
