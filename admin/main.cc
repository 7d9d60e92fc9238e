// scan-admin: brings stored documents back out of the store and checks
// them. Command-line parsing and printing only; the reading is admin/store
// and admin/verify.

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "admin/backup.h"
#include "admin/copy.h"
#include "admin/schema.h"
#include "archive/search.h"
#include "archive/store.h"
#include "archive/verify.h"
#include "platform/connection.h"
#include "platform/errors.h"
#include "util/base64.h"
#include "util/settings.h"

namespace scan {
namespace {

// Exit codes.
constexpr int kOk = 0;
constexpr int kFindings = 1;  // findings, an unknown id, a document that cannot be given
constexpr int kUsage = 2;
constexpr int kDatabase = 3;

// A failure of the command's own work on a document (output file, a
// document that is not whole): exit code 1 with its message.
class CommandError : public Error {
 public:
  using Error::Error;
};

// `text` on one line: line breaks and other control characters become
// blanks.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return text;
}

int Fail(int code, const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "scan-admin: %s\n", OneLine(message).c_str());
  return code;
}

std::string FindingMessage(const Finding& f) {
  if (f.kind == FindingKind::kNotFound) return "no document with id " + std::to_string(f.id);
  return "document " + std::to_string(f.id) + " is not whole (" + FindingName(f.kind) +
         ": " + f.detail + "); see: scan-admin verify " + std::to_string(f.id);
}

// Standard output, or a file that appears under its name only once it is
// complete (written beside it as NAME.part, renamed at the end). Every
// write and the final flush are checked: output that could not be written
// (a full disk, a closed pipe) fails the command instead of passing for
// done.
class Output {
 public:
  explicit Output(const std::string& path) : path_(path) {
    if (path_.empty()) {
      file_ = stdout;
    } else {
      // Created here and now, never an existing file or a link planted
      // under the name: the bytes go nowhere but into a file of our own.
      part_ = path_ + ".part";
      const int fd = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0) {
        const int err = errno;
        part_.clear();  // not ours: left alone
        throw CommandError("cannot write " + path_ + ".part: " + std::strerror(err) +
                           (err == EEXIST ? " (left by an earlier run? remove it first)" : ""));
      }
      file_ = ::fdopen(fd, "wb");
      if (file_ == nullptr) {
        ::close(fd);
        std::remove(part_.c_str());
        throw CommandError("cannot write " + part_ + ": " + std::strerror(errno));
      }
    }
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
  }
  ~Output() {
    if (!part_.empty() && file_ != nullptr) {
      std::fclose(file_);
      std::remove(part_.c_str());
    }
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void Write(std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) Broken();
  }
  // `text` and a line break.
  void Line(std::string_view text) {
    Write(text);
    Write("\n");
  }
  // Hands what is buffered on (a finding as soon as it is made).
  void Flush() {
    if (std::fflush(file_) != 0) Broken();
  }
  void Commit() {
    Flush();
    if (part_.empty()) return;
    std::FILE* f = file_;
    file_ = nullptr;
    if (std::fclose(f) != 0) {
      std::remove(part_.c_str());
      throw CommandError("cannot write " + part_ + ": " + std::strerror(errno));
    }
    std::error_code ec;
    std::filesystem::rename(part_, path_, ec);
    if (ec) {
      std::remove(part_.c_str());
      throw CommandError("cannot write " + path_ + ": " + ec.message());
    }
  }

 private:
  [[noreturn]] void Broken() {
    throw CommandError("cannot write " + (part_.empty() ? std::string("standard output") : part_) +
                       ": " + std::strerror(errno));
  }
  std::string path_, part_;
  std::FILE* file_ = nullptr;
};

int Get(const std::string& dsn, int32_t id, const std::string& file, bool decode) {
  auto db = OpenStore(dsn);
  TImpQuery headers(*db), pieces(*db);
  // A first pass checks the whole document (and, to decode, its base64)
  // before a byte goes out: standard output cannot be taken back, so a
  // damaged document must not start to be written.
  if (auto finding = CheckImage(headers, pieces, id, decode).finding) {
    return Fail(kFindings, FindingMessage(*finding));
  }
  Output out(file);
  Base64Decoder decoder;
  std::string bytes;
  auto write = [&](std::string_view text) {
    if (!decode) return out.Write(text);
    decoder.Feed(text, bytes);
    out.Write(bytes);
    bytes.clear();
  };
  if (auto finding = WriteImage(headers, pieces, id, write)) {
    return Fail(kFindings, FindingMessage(*finding));
  }
  if (decode) decoder.Finish();
  out.Commit();
  return kOk;
}

nlohmann::ordered_json JsonValue(const ColumnValue& v) {
  if (v.null) return nullptr;
  switch (v.type) {
    case ftSmallint: case ftInteger: case ftWord: case ftLargeint: return v.integer;
    case ftBoolean: return v.integer != 0;
    case ftFloat: case ftCurrency: return v.number;
    default: return v.text;
  }
}

nlohmann::ordered_json JsonRow(const Row& row) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const ColumnValue& v : row) j[v.name] = JsonValue(v);
  return j;
}

// One JSON object on one line; text that is not UTF-8 is shown with
// replacement characters rather than failing the listing.
void PrintJson(Output& out, const nlohmann::ordered_json& j) {
  out.Line(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

int Show(const std::string& dsn, int32_t id, bool json) {
  auto db = OpenStore(dsn);
  Output out("");
  TImpQuery q(*db);
  const std::optional<Row> header = ReadHeader(q, id);
  if (!header) return Fail(kFindings, "no document with id " + std::to_string(id));
  const ImageSize size = ReadImageSize(q, id);
  if (json) {
    nlohmann::ordered_json j = JsonRow(*header);
    j["pieces"] = size.pieces;
    j["characters"] = size.characters;
    PrintJson(out, j);
  } else {
    for (const ColumnValue& v : *header) {
      out.Line(v.name + ": " + (v.null ? "(null)" : OneLine(v.text)));
    }
    out.Line("pieces: " + std::to_string(size.pieces));
    out.Line("characters: " + std::to_string(size.characters));
  }
  out.Commit();
  return kOk;
}

// The text of column `name` of `row`, on one line ("" when absent or null).
std::string Column(const Row& row, std::string_view name) {
  for (const ColumnValue& v : row) {
    if (v.name == name) return OneLine(v.text);
  }
  return "";
}

int List(const std::string& dsn, const ListFilter& filter, bool json) {
  auto db = OpenStore(dsn);
  TImpQuery q(*db);
  Output out("");
  ListHeaders(q, filter, [&](const Row& row) {
    if (json) return PrintJson(out, JsonRow(row));
    std::string line;
    for (const char* name : {"id", "fecha", "tipo", "pais", "numero", "nomimgdna"}) {
      if (!line.empty()) line += '\t';
      line += Column(row, name);
    }
    out.Line(line);
  });
  out.Commit();
  return kOk;
}

// A snippet on one line, its matches between "[" and "]".
std::string MarkedSnippet(const std::string& snippet) {
  std::string out;
  for (const SnippetPart& part : SplitSnippet(snippet)) {
    out += part.match ? "[" + OneLine(part.text) + "]" : OneLine(part.text);
  }
  return out;
}

int SearchCommand(const std::string& dsn, const ListFilter& filter, const std::string& text,
                  bool json) {
  auto db = OpenStore(dsn);
  TImpQuery q(*db);
  Output out("");
  const SearchQuery query = ParseSearchQuery(text);
  for (const SearchHit& hit : Search(q, filter, query, filter.limit.value_or(20))) {
    const std::string snippet = MarkedSnippet(hit.snippet);
    if (json) {
      nlohmann::ordered_json j;
      j["id"] = hit.id;
      j["page"] = hit.page;
      j["rank"] = hit.rank;
      j["snippet"] = snippet;
      j["tipo"] = hit.tipo;
      j["pais"] = hit.pais;
      j["numero"] = hit.numero;
      j["fecha"] = hit.fecha;
      PrintJson(out, j);
    } else {
      char rank[32];
      std::snprintf(rank, sizeof rank, "%.4g", hit.rank);
      out.Line(std::to_string(hit.id) + '\t' + std::to_string(hit.page) + '\t' + rank + '\t' +
               snippet);
    }
  }
  out.Commit();
  return kOk;
}

// How far the indexer is over the last minutes.
constexpr int kProgressMinutes = 10;

int TextStatus(const std::string& dsn, int64_t limit, bool json) {
  auto db = OpenStore(dsn);
  TImpQuery q(*db);
  const IndexProgress progress = ReadIndexProgress(q, kProgressMinutes);
  const std::vector<FailedText> failed = ReadFailedTexts(q, limit);
  Output out("");
  if (json) {
    nlohmann::ordered_json j;
    j["backlog"] = progress.backlog;
    j["pages_per_minute"] = progress.pages_per_minute;
    j["minutes"] = progress.minutes;
    auto& list = j["failed"] = nlohmann::ordered_json::array();
    for (const FailedText& f : failed) {
      list.push_back({{"id", f.id}, {"pages", f.pages}, {"indexed_at", f.indexed_at},
                      {"reason", f.reason}});
    }
    PrintJson(out, j);
  } else {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f", progress.pages_per_minute);
    out.Line("backlog: " + std::to_string(progress.backlog) + " documents not yet read");
    out.Line(std::string("pages per minute: ") + rate + " (last " +
             std::to_string(progress.minutes) + " minutes)");
    out.Line("failed: " + std::to_string(failed.size()) +
             (static_cast<int64_t>(failed.size()) == limit ? " (the newest shown)" : ""));
    for (const FailedText& f : failed) {
      out.Line(std::to_string(f.id) + '\t' + std::to_string(f.pages) + '\t' +
               OneLine(f.indexed_at) + '\t' + OneLine(f.reason));
    }
  }
  out.Commit();
  return kOk;
}

// The progress line of a long check on standard error: done/total, rate,
// time left; redrawn at most four times a second.
class Progress {
 public:
  Progress(bool on, int64_t total) : on_(on), total_(total) {}
  ~Progress() { Clear(); }

  // `done` documents so far; `extra` (", 120.5 MB", say) follows the count.
  void Update(int64_t done, const std::string& extra = "") {
    if (!on_) return;
    const auto now = Clock::now();
    if (now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? done / seconds : 0;
    const long left = rate > 0 ? static_cast<long>((total_ - std::min(done, total_)) / rate) : 0;
    std::fprintf(stderr, "\r%lld/%lld documents%s, %.0f/s, %ld:%02ld left \033[K",
                 static_cast<long long>(done), static_cast<long long>(total_), extra.c_str(),
                 rate, left / 60, left % 60);
    shown_ = true;
  }
  // Removes the line (before other output, and at the end).
  void Clear() {
    if (!shown_) return;
    std::fprintf(stderr, "\r\033[K");
    shown_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool on_;
  int64_t total_;
  bool shown_ = false;
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_ = start_;  // the first line after a quarter second, when the rate means something
};

int Verify(const std::string& dsn, const std::vector<int32_t>& ids) {
  // Two connections: headers and pieces are read side by side.
  auto db_headers = OpenStore(dsn);
  auto db_pieces = OpenStore(dsn);
  TImpQuery headers(*db_headers), pieces(*db_pieces);
  Output out("");
  const bool show_progress = ids.empty() && isatty(STDERR_FILENO);
  Progress progress(show_progress, show_progress ? CountHeaders(headers) : 0);
  const VerifySummary summary = VerifyStore(
      headers, pieces, ids,
      [&](const Finding& f) {
        progress.Clear();
        out.Line(std::to_string(f.id) + "\t" + FindingName(f.kind) + "\t" + OneLine(f.detail));
        out.Flush();
      },
      [&](int64_t done) { progress.Update(done); });
  progress.Clear();
  out.Line("checked " + std::to_string(summary.documents) + " documents: " +
           std::to_string(summary.total()) + " findings");
  for (int k = 0; k < kFindingKinds; ++k) {
    if (summary.findings[k] == 0) continue;
    out.Line(std::string("  ") + FindingName(static_cast<FindingKind>(k)) + ": " +
             std::to_string(summary.findings[k]));
  }
  out.Commit();
  return summary.total() > 0 ? kFindings : kOk;
}

// What copy, copy-table and verify --against are told about the target.
struct TargetArgs {
  std::string dsn;
  std::string user;
  std::string password_env;  // the variable holding the password
  bool create_schema = false;
};

// The target's login: the password from the environment variable named,
// never from the command line, where other users could read it.
StoreLogin TargetLogin(const TargetArgs& t) {
  StoreLogin login{t.dsn, t.user, ""};
  if (!t.password_env.empty()) {
    const char* value = std::getenv(t.password_env.c_str());
    if (value == nullptr) {
      throw CLI::ValidationError("--to-password-env",
                                 "environment variable " + t.password_env + " is not set");
    }
    login.password = value;
  }
  return login;
}

// The source is only read: from the server SCAN_READ_TARGET names.
StoreLogin SourceLogin(const std::string& dsn) {
  return StoreLogin{dsn, DbUserSetting(), DbPasswordSetting(), ReadTargetSetting()};
}

// Makes sure the target has `tables`: with --create-schema, they are made
// from the schema file of the target's engine that creates the first one.
void PrepareTarget(const TargetArgs& args, const StoreLogin& login,
                   const std::vector<std::string>& tables) {
  auto db = OpenStore(login.dsn, login.user, login.password);
  if (HasTables(*db, tables)) return;
  std::string names;
  for (const std::string& t : tables) names += (names.empty() ? "" : ", ") + t;
  if (!args.create_schema) {
    throw CommandError("the target \"" + login.dsn + "\" lacks the tables " + names +
                       "; --create-schema creates them");
  }
  CreateTables(*db, SchemaFileFor(SchemaDir() / SchemaEngine(*db), tables.front()));
}

// The closing line of a copy: one JSON object.
void PrintSummary(Output& out, const CopySummary& s, double seconds) {
  nlohmann::ordered_json j;
  j["copied"] = s.copied;
  j["skipped"] = s.skipped;
  j["conflicts"] = s.conflicts;
  j["failed"] = s.failed;
  j["seconds"] = std::round(seconds * 1000) / 1000;
  PrintJson(out, j);
}

// Conflicts and failures, one line each on standard error as they come.
CopyEvents ReportEvents(Progress& progress, const char* what) {
  CopyEvents events;
  events.conflict = [&progress, what](int32_t id) {
    progress.Clear();
    std::fprintf(stderr, "scan-admin: %s %d: conflict: the target holds a different one; left as it is\n",
                 what, id);
  };
  events.failure = [&progress, what](int32_t id, const std::string& reason) {
    progress.Clear();
    std::fprintf(stderr, "scan-admin: %s %d: failed: %s\n", what, id, OneLine(reason).c_str());
  };
  events.note = [&progress](const std::string& note) {
    progress.Clear();
    std::fprintf(stderr, "scan-admin: note: %s\n", OneLine(note).c_str());
  };
  return events;
}

int Copy(const std::string& dsn, const TargetArgs& args, const CopyOptions& options, bool verify_only) {
  const auto start = std::chrono::steady_clock::now();
  const StoreLogin source = SourceLogin(dsn), target = TargetLogin(args);
  Output out("");
  if (verify_only) {
    const bool show = options.selection.ids.empty() && isatty(STDERR_FILENO);
    Progress progress(show, show ? CountDocuments(*OpenStore(dsn), options.selection) : 0);
    const CompareSummary summary = CompareStores(
        source, target, options.selection,
        [&](int32_t id, Difference d) {
          progress.Clear();
          out.Line(std::to_string(id) + "\t" + DifferenceName(d));
          out.Flush();
        },
        [&](int64_t done) { progress.Update(done); });
    progress.Clear();
    out.Line("compared " + std::to_string(summary.documents) + " documents: " +
             std::to_string(summary.differences()) + " differences");
    if (summary.missing > 0) out.Line("  missing: " + std::to_string(summary.missing));
    if (summary.different > 0) out.Line("  different: " + std::to_string(summary.different));
    out.Commit();
    return summary.differences() > 0 ? kFindings : kOk;
  }
  CheckSourceColumns(source, "SCAN0002");
  PrepareTarget(args, target, {"SCAN0002", "SCAN0006"});
  const bool show = isatty(STDERR_FILENO);
  Progress progress(show, show ? CountDocuments(*OpenStore(dsn), options.selection) : 0);
  CopyEvents events = ReportEvents(progress, "document");
  events.progress = [&](const CopySummary& s) {
    char extra[64];
    std::snprintf(extra, sizeof extra, ", %.1f MB", s.bytes / 1e6);
    progress.Update(s.documents(), extra);
  };
  const CopySummary summary = CopyDocuments(source, target, options, events);
  progress.Clear();
  PrintSummary(out, summary,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  out.Commit();
  return summary.conflicts + summary.failed > 0 ? kFindings : kOk;
}

int CopyTableCommand(const std::string& dsn, const TargetArgs& args, const std::string& table) {
  const auto start = std::chrono::steady_clock::now();
  const StoreLogin source = SourceLogin(dsn), target = TargetLogin(args);
  Output out("");
  CheckSourceColumns(source, table);
  PrepareTarget(args, target, {table});
  Progress progress(false, 0);
  const CopySummary summary = CopyTable(source, target, table, ReportEvents(progress, "row"));
  PrintSummary(out, summary,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  out.Commit();
  return summary.conflicts + summary.failed > 0 ? kFindings : kOk;
}

// One line per database: created, or kept as it was.
int Init(const std::string& dsn) {
  for (const auto& [source, table] : {std::pair<std::string, const char*>{dsn, "SCAN0002"},
                                      {"aduana", "DUA00175"}}) {
    const bool created = InitStore(source, table) == InitOutcome::kCreated;
    std::printf("%s: %s\n", source.c_str(), created ? "created" : "has its tables; left as it is");
  }
  return kOk;
}

int Backup(const std::string& dsn, const std::string& file) {
  BackupSqliteStore(*OpenStore(dsn, DbUserSetting(), DbPasswordSetting()), file);
  return kOk;
}

// A "yyyyMMdd" date: eight digits, month 01-12, day 01-31.
const CLI::Validator kDate(
    [](std::string& s) -> std::string {
      const bool digits = s.size() == 8 && s.find_first_not_of("0123456789") == std::string::npos;
      if (digits) {
        const int month = std::stoi(s.substr(4, 2)), day = std::stoi(s.substr(6, 2));
        if (month >= 1 && month <= 12 && day >= 1 && day <= 31) return "";
      }
      return "'" + s + "' is not a date of the form YYYYMMDD";
    },
    "YYYYMMDD");

// Prints the help asked for; a help that could not be written fails.
int HelpExit(const CLI::App& app, const CLI::Error& e) {
  const int code = app.exit(e);
  std::cout.flush();
  if (!std::cout || std::fflush(stdout) != 0) {
    return Fail(kFindings, std::string("cannot write standard output: ") + std::strerror(errno));
  }
  return code;
}

// A count of 1 or more, said so in words when it is not.
const CLI::Validator kPositiveCount(
    [](std::string& s) -> std::string {
      int64_t n = 0;
      if (CLI::detail::lexical_cast(s, n) && n >= 1) return "";
      return "'" + s + "' is not a whole number of 1 or more";
    },
    "N>=1");

int Main(int argc, char** argv) {
  CLI::App app{"Fetches, lists and checks the documents of the scanned-document store."};
  app.name("scan-admin");
  app.require_subcommand(1);
  app.fallthrough();
  std::string dsn = kStoreDataSource;
  app.add_option("--dsn", dsn, "ODBC data source of the store (default \"dbScan\")");

  int32_t id = 0;
  std::string file;
  bool decode = false, json = false, all = false;
  ListFilter filter;
  std::vector<int32_t> ids;

  CLI::App* get = app.add_subcommand("get", "Write the image text of a document, as uploaded");
  get->add_option("ID", id, "document id")->required();
  get->add_option("-o,--output", file, "write to FILE instead of standard output");
  get->add_flag("--decode", decode, "write the bytes the base64 text stands for");

  CLI::App* show = app.add_subcommand("show", "Print a document's header, pieces and characters");
  show->add_option("ID", id, "document id")->required();
  show->add_flag("--json", json, "one JSON object");

  CLI::App* list = app.add_subcommand("list", "List document headers by id");
  // The header filters of list and search.
  auto header_filters = [&](CLI::App* cmd) {
    cmd->add_option("--from", filter.from, "fecha from this date")->check(kDate);
    cmd->add_option("--to", filter.to, "fecha up to this date")->check(kDate);
    cmd->add_option("--numero", filter.numero, "numero equal to TEXT");
    cmd->add_option("--tipo", filter.tipo, "type code N");
    cmd->add_option("--pais", filter.pais, "country code N");
    cmd->add_flag("--json", json, "JSON lines");
  };
  header_filters(list);
  list->add_option("--limit", filter.limit, "at most N documents")->check(kPositiveCount);

  std::string query;
  CLI::App* search = app.add_subcommand("search", "Find pages by the words recognised on them");
  search->add_option("QUERY", query,
                     "words, \"quoted phrases\", -excluded; case and accents ignored")
      ->required();
  header_filters(search);
  search->add_option("--limit", filter.limit, "at most N pages (default 20)")
      ->check(kPositiveCount);

  int64_t failed_limit = 50;
  CLI::App* text_status =
      app.add_subcommand("text-status",
                         "Show the indexer's backlog and the documents it failed on");
  text_status->add_option("--limit", failed_limit, "at most N failed documents (default 50)")
      ->check(kPositiveCount);
  text_status->add_flag("--json", json, "one JSON object");

  CLI::App* verify = app.add_subcommand("verify", "Check that documents are whole");
  verify->add_option("ID", ids, "document ids");
  verify->add_flag("--all", all, "every document of the store");
  std::string against;
  verify->add_option("--against", against,
                     "compare each document with the one in data source DSN instead");

  TargetArgs target;
  CopyOptions copy_options;
  std::optional<int32_t> from_id;
  auto target_options = [&](CLI::App* cmd, bool creates) {
    cmd->add_option("--to-user", target.user, "login name at the target");
    cmd->add_option("--to-password-env", target.password_env,
                    "the environment variable holding the target's password");
    if (creates) {
      cmd->add_flag("--create-schema", target.create_schema,
                    "create the tables when the target lacks them");
    }
  };
  CLI::App* copy = app.add_subcommand("copy", "Copy documents into another data source");
  copy->add_option("ID", ids, "document ids");
  copy->add_flag("--all", all, "every document of the store");
  copy->add_option("--from-id", from_id, "every document from id N on");
  copy->add_option("--to", target.dsn, "the target's data source")->required();
  target_options(copy, true);
  copy->add_flag("--verify", copy_options.verify, "read each copied document back and compare");
  copy->add_option("--batch", copy_options.batch, "documents per transaction of the target")
      ->check(kPositiveCount);

  std::string table;
  CLI::App* copy_table = app.add_subcommand("copy-table", "Copy a reference table (DUA00175) into another data source");
  copy_table->add_option("TABLE", table, "the table")->required();
  copy_table->add_option("--to", target.dsn, "the target's data source")->required();
  target_options(copy_table, true);
  target_options(verify, false);

  CLI::App* init = app.add_subcommand(
      "init", "Create the store (--dsn) and the reference database \"aduana\" where they have no tables");
  std::string backup_file;
  CLI::App* backup = app.add_subcommand("backup", "Copy a SQLite store consistently while it is written");
  backup->add_option("--to", backup_file, "the new file")->required();

  try {
    app.parse(argc, argv);
    if (verify->parsed() && ids.empty() == !all) {
      throw CLI::ValidationError("verify", "give either document ids or --all");
    }
    if (verify->parsed() && against.empty() &&
        (!target.user.empty() || !target.password_env.empty())) {
      throw CLI::ValidationError("verify", "--to-user and --to-password-env go with --against");
    }
    if (copy->parsed() && (!ids.empty()) + all + from_id.has_value() != 1) {
      throw CLI::ValidationError("copy", "give one of: document ids, --all, --from-id N");
    }
    if (copy_table->parsed() && !IsValidIdent(table)) {
      throw CLI::ValidationError("copy-table", "'" + table + "' is not a table name");
    }
    copy_options.selection.ids = ids;
    if (from_id) copy_options.selection.from_id = *from_id;
    if (copy->parsed() || copy_table->parsed() || !against.empty()) {
      if (verify->parsed()) target.dsn = against;
      TargetLogin(target);  // an unset password variable is a usage error
    }
  } catch (const CLI::CallForHelp& e) {
    return HelpExit(app, e);
  } catch (const CLI::CallForAllHelp& e) {
    return HelpExit(app, e);
  } catch (const CLI::ParseError& e) {
    return Fail(kUsage, std::string(e.what()) + " (see scan-admin --help)");
  }

  try {
    ReadTargetSetting();  // a setting that is not one is a usage error, found before any work
  } catch (const Error& e) {
    return Fail(kUsage, e.what());
  }

  try {
    if (init->parsed()) return Init(dsn);
    if (backup->parsed()) return Backup(dsn, backup_file);
    if (get->parsed()) return Get(dsn, id, file, decode);
    if (show->parsed()) return Show(dsn, id, json);
    if (list->parsed()) return List(dsn, filter, json);
    if (search->parsed()) return SearchCommand(dsn, filter, query, json);
    if (text_status->parsed()) return TextStatus(dsn, failed_limit, json);
    if (copy->parsed()) return Copy(dsn, target, copy_options, false);
    if (copy_table->parsed()) return CopyTableCommand(dsn, target, table);
    if (!against.empty()) return Copy(dsn, target, copy_options, true);
    return Verify(dsn, ids);
  } catch (const DatabaseError& e) {
    return Fail(kDatabase, e.what());
  } catch (const std::exception& e) {  // invalid base64, an output that cannot be written
    return Fail(kFindings, e.what());
  }
}

}  // namespace
}  // namespace scan

int main(int argc, char** argv) { return scan::Main(argc, argv); }
