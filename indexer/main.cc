// scan-indexer: reads the text of every stored page in the background.
// Command-line parsing, signals and the log only; the work is
// indexer/indexer.h.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <CLI/CLI.hpp>

#include "archive/store.h"
#include "archive/text.h"
#include "decode/render.h"
#include "indexer/indexer.h"
#include "indexer/recognizer.h"
#include "platform/errors.h"
#include "util/settings.h"

namespace scan {
namespace {

// Exit codes.
constexpr int kOk = 0;
constexpr int kPagesFailed = 1;  // with --once: some page or document failed
constexpr int kUsage = 2;
constexpr int kDatabase = 3;
constexpr int kFailure = 4;  // no engine, no render child

std::atomic<bool> g_stop{false};

void OnStop(int) { g_stop = true; }

// One line on standard error, whole, whichever thread writes it; control
// characters (a reason may quote a decoder) become blanks.
void LogLine(const std::string& line) {
  static std::mutex mutex;
  std::string text = "scan-indexer: " + line;
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  text += '\n';
  std::lock_guard<std::mutex> lock(mutex);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

int Main(int argc, char** argv) {
  try {
    LimitRecognitionThreads(argv);
  } catch (const Error& e) {
    LogLine(e.what());
    return kFailure;
  }
  CLI::App app{"Reads the text of every page of the scanned-document store."};
  app.name("scan-indexer");
  std::string dsn = kStoreDataSource;
  bool once = false, retry_failed = false;
  app.add_option("--dsn", dsn, "ODBC data source of the store (default \"dbScan\")");
  app.add_flag("--once", once, "index what is there, then end (exit 1 when a page failed)");
  app.add_flag("--retry-failed", retry_failed, "read the documents that failed again");
  IndexerOptions options;
  try {
    app.parse(argc, argv);
    options = IndexerSettings();
    options.once = once;
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    LogLine(std::string(e.what()) + " (see scan-indexer --help)");
    return kUsage;
  } catch (const Error& e) {  // a setting
    LogLine(e.what());
    return kUsage;
  }

  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  try {
    const std::unique_ptr<DBConn> db =
        OpenStore(dsn, DbUserSetting(), DbPasswordSetting(), PgServerTarget::kReadWrite);
    if (retry_failed) {
      LogLine("cleared " + std::to_string(ClearFailedText(*db)) +
              " failed documents: they are read again");
    }
    const IndexerSummary s = RunIndexer(*db, options, g_stop, LogLine);
    LogLine(std::to_string(s.documents) + " documents written (" +
            std::to_string(s.failed_documents) + " failed), " + std::to_string(s.pages) +
            " pages (" + std::to_string(s.failed_pages) + " failed)" +
            (g_stop ? "; stopped" : ""));
    return once && s.failed_documents > 0 ? kPagesFailed : kOk;
  } catch (const DatabaseError& e) {
    LogLine(e.what());
    return kDatabase;
  } catch (const std::exception& e) {
    LogLine(e.what());
    return kFailure;
  }
}

}  // namespace
}  // namespace scan

int main(int argc, char** argv) {
  // Inherited by every thread and child started later: the render
  // children and the engines' threads run at the lowest priority too.
  scan::LowerPriority();
  scan::RunRenderChildIfAsked(argc, argv);
  return scan::Main(argc, argv);
}
