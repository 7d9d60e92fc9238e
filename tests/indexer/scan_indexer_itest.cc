// The built scan-indexer over stores filled through the real scan-cgi with
// pages the tests draw: clean pages read within a 2% character error rate,
// a PDF's own text layer taken as it is, and found by scan-admin search;
// hostile scans recorded as failed with their reason, a kill in the middle
// of a document leaving nothing half-written.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scan_service.h"
#include "tests/support/wait_for.h"
#include "tests/viewer/image_fixtures.h"

namespace scan::testing {
namespace {

const std::vector<std::string> kPages = {
    "Declaración de importación número 2024-0815 del puerto de Valparaíso.\n"
    "Contenedor MSCU1234567 con 48 cajas de café y azúcar.\n"
    "El señor José Pérez pagó 1.250,75 euros en la aduana de Cádiz.",
    "Página revisada: código arancelario 0901.21, peso bruto 3.420 kg.\n"
    "Mercancía despachada el 15 de agosto; conocimiento HLCU7654321.\n"
    "Observación: sin daños, precinto número 88231 intacto.",
};

// The code points of UTF-8 `text`, whitespace runs made one blank, none
// at either end.
std::u32string Normalized(const std::string& text) {
  std::u32string out;
  bool blank = false;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (int k = 1; k < len && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    i += len;
    if (cp == ' ' || cp == '\n' || cp == '\t' || cp == '\r' || cp == '\f') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += U' ';
    blank = false;
    out += cp;
  }
  return out;
}

// The character error rate of `got` against `expected`: their edit
// distance over the expected length.
double CharacterErrorRate(const std::string& expected, const std::string& got) {
  const std::u32string a = Normalized(expected), b = Normalized(got);
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return static_cast<double>(row[b.size()]) / static_cast<double>(std::max<size_t>(1, a.size()));
}

// The scheduling policy of process `pid` (SCHED_IDLE is 5), the 41st field
// of its stat; "" once it is gone.
std::string SchedPolicy(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return "";
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> after_name{std::istream_iterator<std::string>(fields), {}};
  return after_name.size() > 38 ? after_name[38] : "";
}

// The cgroup of process `pid` in the hierarchy of the cpu controller
// (cgroup v1's, else v2's); "" once it is gone.
std::string CpuGroup(pid_t pid) {
  std::istringstream lines(ReadFile("/proc/" + std::to_string(pid) + "/cgroup"));
  std::string group;
  for (std::string line; std::getline(lines, line);) {
    const size_t a = line.find(':'), b = line.find(':', a + 1);
    const std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
    if (controllers.find(",cpu,") != std::string::npos || (group.empty() && controllers == ",,")) {
      group = line.substr(b + 1);
    }
  }
  return group;
}

class ScanIndexerTest : public ::testing::TestWithParam<TestEngine> {
 protected:
  ScanIndexerTest() : db_(GetParam()) {
    env_ = db_.Environment();
    env_["SCAN_INDEXER_WORKERS"] = "1";
    env_["SCAN_VIEWER_RENDER_SECONDS"] = "10";
  }

  // Uploads one document of image `bytes` through scan-cgi.
  void Upload(const std::string& name, const std::string& bytes) {
    const CgiReply r =
        RunScanCgi(UploadBody({Documento("FAC", name, "20240815", 1, name, Base64(bytes))}),
                   db_.Environment());
    ASSERT_EQ(r.status, 200);
    ASSERT_NE(r.body.find("<Codigo>0</Codigo>"), std::string::npos) << r.body;
  }

  ProgramRun Index(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& extra = {}) {
    auto env = env_;
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> argv = {ScanIndexerPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgramWith(argv, "", env);
  }

  // The document row of `id`: pages, state, reason ("" when none).
  std::vector<std::string> DocRow(int id) {
    const auto rows = db_.StoreRows("select pages, state, reason from SCAN_TEXT_DOC where id = " +
                                    std::to_string(id));
    return rows.empty() ? std::vector<std::string>{} : rows[0];
  }

  // The page rows of `id` in page order: page, state, source, reason, body.
  std::vector<std::vector<std::string>> PageRows(int id) {
    return db_.StoreRows("select page, state, source, reason, body from SCAN_TEXT where id = " +
                         std::to_string(id) + " order by page");
  }

  // The text tables made anew from the engine's upgrade scripts, the
  // tables' and the search's, each run twice (they may be run again), as
  // an older store gets them.
  void UpgradeTheStore() {
    db_.ExecStore("drop table SCAN_TEXT");
    db_.ExecStore("drop table SCAN_TEXT_DOC");
    for (const char* name : {"upgrade-text.sql", "upgrade-search.sql"}) {
      for (int run = 0; run < 2; ++run) db_.RunStoreScript(name);
    }
  }

  // The "id/page" of each hit of `scan-admin search --json QUERY`, best
  // first.
  std::vector<std::string> Found(const std::string& query) {
    const ProgramRun r =
        RunProgramWith({ScanAdminPath(), "search", "--json", query}, "", db_.Environment());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> hits;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      const nlohmann::json hit = nlohmann::json::parse(line);
      hits.push_back(std::to_string(hit.at("id").get<int>()) + "/" +
                     std::to_string(hit.at("page").get<int>()));
    }
    return hits;
  }

  ServiceDatabases db_;
  std::map<std::string, std::string> env_;
};

// The tests of what is written, on every engine the store runs on.
class ScanIndexerStoreTest : public ScanIndexerTest {};

TEST_P(ScanIndexerStoreTest, CleanPagesAreReadAndATextLayerIsTakenAsItIs) {
  // On a store that got its text tables from the upgrade script.
  UpgradeTheStore();
  Upload("tiff", MakeTextImage(".tif", kPages, /*fax=*/true));  // 1
  Upload("jpeg", MakeTextImage(".jpg", {kPages[0]}));            // 2
  Upload("png", MakeTextImage(".png", {kPages[1]}));             // 3
  Upload("scan", MakeScannedPdf(kPages[0]));                     // 4
  Upload("text", MakeTextPdf(kPages));                           // 5
  const ProgramRun run = Index({"--once"}, {{"SCAN_INDEXER_WORKERS", "2"}});
  ASSERT_EQ(run.exit_code, 0) << run.err;

  const std::map<int, std::vector<std::string>> expected = {
      {1, kPages}, {2, {kPages[0]}}, {3, {kPages[1]}}, {4, {kPages[0]}}, {5, kPages}};
  for (const auto& [id, pages] : expected) {
    EXPECT_EQ(DocRow(id), (std::vector<std::string>{std::to_string(pages.size()), "read", ""}))
        << id;
    const auto rows = PageRows(id);
    ASSERT_EQ(rows.size(), pages.size()) << id;
    for (size_t p = 0; p < pages.size(); ++p) {
      EXPECT_EQ(rows[p][0], std::to_string(p + 1));
      EXPECT_EQ(rows[p][1], "read");
      EXPECT_EQ(rows[p][2], id == 5 ? "pdf" : "ocr") << id;
      const double cer = CharacterErrorRate(pages[p], rows[p][4]);
      EXPECT_LE(cer, 0.02) << "document " << id << " page " << p + 1 << ":\n" << rows[p][4];
    }
  }
  // The text layer is the PDF's own, character for character.
  EXPECT_EQ(CharacterErrorRate(kPages[1], PageRows(5)[1][4]), 0.0);

  // What was read is found by its words: a code on the first page of the
  // TIFF, the JPEG, the scanned PDF and the text PDF, whole; a word
  // written with its accent, asked without, on the second pages.
  const auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(Found("MSCU1234567")),
            (std::vector<std::string>{"1/1", "2/1", "4/1", "5/1"}));
  EXPECT_EQ(sorted(Found("mercancia despachada")),
            (std::vector<std::string>{"1/2", "3/1", "5/2"}));

  // A second run finds nothing to do.
  const ProgramRun again = Index({"--once"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.err.find("0 documents written"), std::string::npos) << again.err;
}

TEST_P(ScanIndexerTest, HostileScansAreRecordedAsFailedAndTheNextIsRead) {
  Upload("bomb", MakePngBomb(60000));  // 1
  std::string damaged = MakeTextImage(".tif", {kPages[0]});
  damaged.resize(damaged.size() / 3);
  Upload("damaged", damaged);                   // 2
  Upload("long", MakePdf(10000, 100, 100));     // 3
  Upload("noise", MakeImage(".png", 600, 400)); // 4
  Upload("clean", MakeTextImage(".png", {kPages[0]}));  // 5
  const std::map<std::string, std::string> limits = {{"SCAN_INDEXER_MAX_PAGES", "3"}};
  const ProgramRun run = Index({"--once"}, limits);
  ASSERT_EQ(run.exit_code, 1) << run.err;

  // The bomb: refused from its header, on its one page.
  EXPECT_EQ(DocRow(1)[1], "failed");
  ASSERT_EQ(PageRows(1).size(), 1u);
  EXPECT_NE(PageRows(1)[0][3].find("pixels"), std::string::npos) << PageRows(1)[0][3];
  // The damaged TIFF: failed, with a reason.
  EXPECT_EQ(DocRow(2)[1], "failed");
  EXPECT_NE(DocRow(2)[2], "");
  // 10,000 pages: three read, the rest recorded as beyond the cap.
  EXPECT_EQ(DocRow(3)[0], "10000");
  EXPECT_EQ(DocRow(3)[1], "failed");
  const auto rows = PageRows(3);
  ASSERT_EQ(rows.size(), 10000u);
  for (int p = 0; p < 3; ++p) EXPECT_EQ(rows[p][1], "read") << rows[p][3];
  EXPECT_EQ(rows[3][1], "failed");
  EXPECT_NE(rows[9999][3].find("SCAN_INDEXER_MAX_PAGES"), std::string::npos) << rows[9999][3];
  // Noise is read, with whatever text; the clean page after them too.
  EXPECT_EQ(DocRow(4)[1], "read");
  EXPECT_EQ(DocRow(5)[1], "read");
  EXPECT_LE(CharacterErrorRate(kPages[0], PageRows(5)[0][4]), 0.02);

  // Not tried again until asked; then read again, and failed again.
  const ProgramRun again = Index({"--once"}, limits);
  EXPECT_EQ(again.exit_code, 0) << again.err;
  db_.ExecStore("update SCAN_TEXT_DOC set reason = 'old' where id = 1");
  const ProgramRun retry = Index({"--once", "--retry-failed"}, limits);
  EXPECT_EQ(retry.exit_code, 1) << retry.err;
  EXPECT_NE(retry.err.find("cleared 3 failed documents"), std::string::npos) << retry.err;
  EXPECT_EQ(DocRow(1)[1], "failed");
  EXPECT_NE(DocRow(1)[2], "old");
  EXPECT_EQ(PageRows(3).size(), 10000u);
  EXPECT_EQ(DocRow(5)[1], "read");
}

TEST_P(ScanIndexerStoreTest, KilledInTheMiddleOfADocumentLeavesNothingHalfWritten) {
  Upload("many", MakeManyPageTiff(60));  // 1
  std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" 2>&1", "sh", "env", "-i"};
  for (const auto& [k, v] : env_) argv.push_back(k + "=" + v);
  argv.push_back(ScanIndexerPath());
  {
    ChildProcess indexer(argv);
    // Its note that the document's pages are being read.
    while (indexer.ReadLine().find("document 1: 60 pages") == std::string::npos) {
    }
    ::kill(indexer.pid(), SIGKILL);
  }
  // Killed with 60 pages to read, each in a child of its own: nothing of
  // the document is there.
  EXPECT_EQ(PageRows(1).size(), 0u);
  EXPECT_TRUE(DocRow(1).empty());

  const ProgramRun run = Index({"--once"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto rows = PageRows(1);
  ASSERT_EQ(rows.size(), 60u);
  for (size_t p = 0; p < rows.size(); ++p) EXPECT_EQ(rows[p][0], std::to_string(p + 1));
  EXPECT_EQ(DocRow(1)[0], "60");
}

TEST_P(ScanIndexerTest, SigtermEndsItBetweenPagesAndNewUploadsAreFollowed) {
  std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" 2>&1", "sh", "env", "-i"};
  for (const auto& [k, v] : env_) argv.push_back(k + "=" + v);
  argv.push_back("SCAN_INDEXER_POLL_SECONDS=1");
  argv.push_back(ScanIndexerPath());
  ChildProcess indexer(argv);
  Upload("png", MakeTextImage(".png", {kPages[1]}));
  EXPECT_TRUE(WaitFor([&] { return !DocRow(1).empty(); })) << "the upload was not followed";
  EXPECT_EQ(SchedPolicy(indexer.pid()), "5") << "not at the lowest priority (SCHED_IDLE)";
  // Named as itself, with one thread for the program and one for its one
  // engine: none of a team of the recognition library's.
  const std::filesystem::path proc = "/proc/" + std::to_string(indexer.pid());
  EXPECT_EQ(ReadFile(proc / "comm"), "scan-indexer\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(proc / "task"), {}), 2);
  ::kill(indexer.pid(), SIGTERM);
  std::string line;
  while ((line = indexer.ReadLine()).find("documents written") == std::string::npos) {
  }
  EXPECT_NE(line.find("1 documents written (0 failed)"), std::string::npos) << line;
  EXPECT_NE(line.find("stopped"), std::string::npos) << line;
  EXPECT_LE(CharacterErrorRate(kPages[1], PageRows(1)[0][4]), 0.02);
}

// The scheduler weighs sessions and cgroups against each other before a
// process's policy: started as the run command starts it, the indexer and
// every render child it starts are in the cgroup whose CPU time is idle, so
// that a server process of another session does not wait for them.
TEST_P(ScanIndexerTest, RunAsTheRunCommandRunsItItsRenderChildrenTooAreIdle) {
  const bool v1 = std::filesystem::exists("/sys/fs/cgroup/cpu/cgroup.procs");
  if (::geteuid() != 0 || !(v1 || std::filesystem::exists("/sys/fs/cgroup/cgroup.procs"))) {
    GTEST_SKIP() << "only root makes the idle cgroup, where the cpu controller is mounted";
  }
  // Where cgroups are read-only (a container) or the kernel has no idle
  // groups (before 5.15), the run command cannot make one either.
  const std::filesystem::path idle =
      std::filesystem::path(v1 ? "/sys/fs/cgroup/cpu" : "/sys/fs/cgroup") / "scan-idle";
  std::error_code made;
  std::filesystem::create_directory(idle, made);
  if (!std::filesystem::exists(idle / "cpu.idle")) {
    GTEST_SKIP() << "no idle cgroup can be made here: " << made.message();
  }
  Upload("many", MakeManyPageTiff(60));
  ChildProcess indexer(RunCommandIndexer(env_, "/dev/stdout"));
  while (indexer.ReadLine().find("document 1: 60 pages") == std::string::npos) {
  }
  EXPECT_EQ(CpuGroup(indexer.pid()), "/scan-idle");
  EXPECT_EQ(ReadFile(idle / "cpu.idle"), "1\n");
  EXPECT_EQ(SchedPolicy(indexer.pid()), "5");
  // A child's figures, read while it lives: each page has one of its own.
  std::string group, policy;
  EXPECT_TRUE(WaitFor([&] {
    for (pid_t child : ChildPids(indexer.pid())) {
      group = CpuGroup(child);
      policy = SchedPolicy(child);
      if (!group.empty() && !policy.empty()) return true;
    }
    return false;
  })) << "no render child was seen";
  EXPECT_EQ(group, "/scan-idle");
  EXPECT_EQ(policy, "5");
}

INSTANTIATE_TEST_SUITE_P(Engines, ScanIndexerTest, AllTestEngines(), TestEngineName);
INSTANTIATE_TEST_SUITE_P(Engines, ScanIndexerStoreTest, AllTestEnginesWithMariaDb(), TestEngineName);

}  // namespace
}  // namespace scan::testing
