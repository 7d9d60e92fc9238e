// The service end to end: lighttpd, configured as the run command
// configures it, serving scan-cgi over HTTP on loopback.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "net/HttpsClient.h"
#include "platform/memory_stream.h"
#include "tests/support/lighttpd_server.h"
#include "tests/support/scan_service.h"
#include "tests/support/temp_dir.h"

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

// The environment of process `pid`, as NAME=value lines.
std::map<std::string, std::string> ProcessEnvironment(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::map<std::string, std::string> env;
  std::string item;
  while (std::getline(in, item, '\0')) {
    const size_t eq = item.find('=');
    if (eq != std::string::npos) env[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return env;
}

// The real user id of process `pid`.
uid_t ProcessUid(pid_t pid) {
  struct stat st {};
  EXPECT_EQ(stat(("/proc/" + std::to_string(pid)).c_str(), &st), 0);
  return st.st_uid;
}

std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the scripts/lib.sh function call `call` (its arguments "$1"...
// following) in bash with the source tree as SCAN_ROOT and `env`.
ProgramRun RunLib(const std::string& call, const std::vector<std::string>& args,
                  std::map<std::string, std::string> env = {}) {
  std::vector<std::string> argv = {"/bin/bash", "-c", "source \"$0\" && " + call,
                                   SCAN_SOURCE_DIR "/scripts/lib.sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  env["SCAN_ROOT"] = SCAN_SOURCE_DIR;
  if (const char* user = std::getenv("SCAN_SERVICE_USER")) env["SCAN_SERVICE_USER"] = user;
  return RunProgramWith(argv, "", env);
}

// Values written into the run command's lighttpd configuration reach the
// program exactly as given, however they are quoted; what lighttpd cannot
// carry, or the program would refuse, fails the writer with an error that
// names the setting and leaves the working configuration in place. lighttpd
// and its workers never run as root.
TEST(LighttpdConfigTest, HostileValuesArriveIntactOrAreRefused) {
  ServiceDatabases db(TestEngine::kSqlite);
  const std::string password = R"(p"w\\x", "SCAN_MAX_BODY" => "1)";
  const std::string user = R"(o"brien\)" "x";
  auto env = db.Environment();
  env["SCAN_MODE"] = "fastcgi";
  env["SCAN_WORKERS"] = "1";
  env["SCAN_DB_PASSWORD"] = password;
  env["SCAN_DB_USER"] = user;
  const std::filesystem::path dir = db.dir() / "www-run";
  LighttpdServer server(dir, ScanCgiPath(), env);
  const auto workers = server.WaitForWorkers(1);
  ASSERT_EQ(workers.size(), 1u);
  const auto worker_env = ProcessEnvironment(workers[0]);
  EXPECT_EQ(worker_env.at("SCAN_DB_PASSWORD"), password);
  EXPECT_EQ(worker_env.at("SCAN_DB_USER"), user);
  EXPECT_EQ(worker_env.at("SCAN_MAX_BODY"), "67108864");
  if (geteuid() == 0) {
    EXPECT_NE(ProcessUid(workers[0]), 0u);
    EXPECT_NE(ProcessUid(server.pid()), 0u);
  }

  const std::string conf = ReadWhole(dir / "lighttpd.conf");
  struct Case {
    std::map<std::string, std::string> env;
    const char* function;
    std::string error;
  } cases[] = {
      {{{"SCAN_DB_PASSWORD", "ends in \\"}}, "write_lighttpd_conf",
       "SCAN_DB_PASSWORD ends in a backslash"},
      {{{"SCAN_MAX_BODY", "1M"}}, "write_lighttpd_conf",
       "SCAN_MAX_BODY must be a whole number of bytes of at least 1, not \"1M\""},
      {{{"SCAN_LOCK_WAIT", "0"}}, "write_lighttpd_conf", "SCAN_LOCK_WAIT must be"},
      {{{"SCAN_WORKERS", "two"}}, "write_lighttpd_conf", "SCAN_WORKERS must be"},
      {{{"SCAN_DATASERVICE_MAX_BODY", "1M"}}, "write_dataservice_lighttpd_conf",
       "SCAN_DATASERVICE_MAX_BODY must be a whole number of bytes of at least 1, not \"1M\""},
      {{{"SCAN_DATASERVICE_ALIASES", "a\\"}}, "write_dataservice_lighttpd_conf",
       "SCAN_DATASERVICE_ALIASES ends in a backslash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const ProgramRun run =
        RunLib(std::string(c.function) + " \"$1\" 8080 /bin/true", {dir.string()}, c.env);
    EXPECT_NE(run.exit_code, 0);
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    EXPECT_EQ(ReadWhole(dir / "lighttpd.conf"), conf);
  }
}

// True while process `pid` exists and is not a zombie.
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// The permission bits of `path` (not following a link).
unsigned Mode(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every file in the run command's store folder and its error log, as it
// leaves them: the folder 0700, each file 0600, the service user's.
void ExpectTheServiceUsersAlone(const std::filesystem::path& run) {
  const std::filesystem::path data = run / "data";
  EXPECT_EQ(Mode(data), 0700u);
  for (const auto& entry : std::filesystem::directory_iterator(data)) {
    EXPECT_EQ(Mode(entry.path()), 0600u) << entry.path();
  }
  EXPECT_EQ(Mode(run / "error.log"), 0600u);
  EXPECT_EQ(Mode(run / "state"), 0700u);
  if (const auto user = ServiceUserWhenRoot()) {
    struct stat st {};
    ASSERT_EQ(stat((data / "scan.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user->uid);
    // Another local user reads nothing of the store.
    for (const auto& file : {data / "scan.db", data / "scan.db-wal", run / "error.log"}) {
      const ProgramRun cat =
          RunProgramWith({"/usr/sbin/runuser", "-u", "nobody", "--", "/bin/cat", file.string()}, "", {});
      EXPECT_NE(cat.exit_code, 0) << file;
      EXPECT_TRUE(cat.out.empty()) << file << ": " << cat.out.size() << " bytes read";
    }
  }
}

// The run command's stores (create_run_stores) served by its lighttpd
// (write_lighttpd_conf, exec_lighttpd): after an upload, the store's folder,
// databases, their write-ahead log and shared memory, and the error log
// are the service user's alone. A store an earlier run left readable to
// all has its modes narrowed and its content kept.
TEST(RunCommandStoreTest, OnlyTheServiceUserCanReadTheStoreAndTheLog) {
  TempDir dir;
  const std::filesystem::path run = dir.path() / "run";
  const ProgramRun setup = RunLib("create_run_stores \"$1\"", {run.string()});
  ASSERT_EQ(setup.exit_code, 0) << setup.err;
  std::vector<pid_t> workers;
  {
    const std::map<std::string, std::string> env = {
        {"ODBCSYSINI", (run / "odbc").string()},
        {"ODBCINI", (run / "odbc" / "odbc.ini").string()},
        {"SCAN_MODE", "fastcgi"},
        {"SCAN_WORKERS", "1"}};
    LighttpdServer server(run, ScanCgiPath(), env);
    THttpsClient client;
    TMemoryStream body;
    body.Write(UploadBody({Documento("FAC", "A-1", "20240131", 7, "", "abc")}));
    body.Rewind();
    EXPECT_EQ(client.Post(server.Url("/"), body), EnvelopeForId(1));
    // The worker keeps its connection: the journals are there.
    EXPECT_TRUE(std::filesystem::exists(run / "data" / "scan.db-wal"));
    EXPECT_TRUE(std::filesystem::exists(run / "data" / "scan.db-shm"));
    ExpectTheServiceUsersAlone(run);
    workers = server.WorkerPids();
  }
  // A worker closes its connection, which folds the write-ahead log into
  // the store, after lighttpd has gone.
  for (const pid_t pid : workers) {
    for (int i = 0; i < 1200 && Running(pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // As the run command left them before: all of it readable to others.
  std::filesystem::permissions(run / "data", std::filesystem::perms(0755));
  for (const auto& entry : std::filesystem::directory_iterator(run / "data")) {
    std::filesystem::permissions(entry.path(), std::filesystem::perms(0644));
  }
  std::filesystem::permissions(run / "error.log", std::filesystem::perms(0644));
  std::filesystem::permissions(run / "state", std::filesystem::perms(0755));
  // Each file's size and a hash of its bytes.
  const auto contents = [&] {
    std::map<std::string, std::pair<size_t, size_t>> files;
    for (const auto& entry : std::filesystem::directory_iterator(run / "data")) {
      const std::string bytes = ReadWhole(entry.path());
      files[entry.path().filename().string()] = {bytes.size(), std::hash<std::string>{}(bytes)};
    }
    return files;
  };
  const auto stored = contents();
  ASSERT_EQ(stored.count("scan.db"), 1u);
  const ProgramRun again = RunLib(
      "create_run_stores \"$1\" && write_lighttpd_conf \"$1\" 8080 /bin/true", {run.string()});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(contents(), stored);
  ExpectTheServiceUsersAlone(run);
}

INSTANTIATE_TEST_SUITE_P(Modes, LighttpdTest, ::testing::Values("fastcgi", "cgi"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace scan::testing
