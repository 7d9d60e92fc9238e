// scan-admin: brings stored documents back out of the store and checks
// them. Command-line parsing and printing only; the reading is admin/store
// and admin/verify.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "admin/store.h"
#include "admin/verify.h"
#include "platform/errors.h"
#include "util/base64.h"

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
// complete (written beside it as NAME.part, renamed at the end).
class Output {
 public:
  explicit Output(const std::string& path) : path_(path) {
    if (path_.empty()) {
      file_ = stdout;
    } else {
      part_ = path_ + ".part";
      file_ = std::fopen(part_.c_str(), "wb");
      if (file_ == nullptr) throw CommandError("cannot write " + part_ + ": " + std::strerror(errno));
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
  void Commit() {
    if (std::fflush(file_) != 0) Broken();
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
void PrintJson(const nlohmann::ordered_json& j) {
  const std::string line = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

int Show(const std::string& dsn, int32_t id, bool json) {
  auto db = OpenStore(dsn);
  TImpQuery q(*db);
  const std::optional<Row> header = ReadHeader(q, id);
  if (!header) return Fail(kFindings, "no document with id " + std::to_string(id));
  const ImageSize size = ReadImageSize(q, id);
  if (json) {
    nlohmann::ordered_json j = JsonRow(*header);
    j["pieces"] = size.pieces;
    j["characters"] = size.characters;
    PrintJson(j);
  } else {
    for (const ColumnValue& v : *header) {
      std::printf("%s: %s\n", v.name.c_str(), v.null ? "(null)" : OneLine(v.text).c_str());
    }
    std::printf("pieces: %lld\ncharacters: %lld\n", static_cast<long long>(size.pieces),
                static_cast<long long>(size.characters));
  }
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
  ListHeaders(q, filter, [&](const Row& row) {
    if (json) return PrintJson(JsonRow(row));
    std::string line;
    for (const char* name : {"id", "fecha", "tipo", "pais", "numero", "nomimgdna"}) {
      if (!line.empty()) line += '\t';
      line += Column(row, name);
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
  });
  return kOk;
}

// The progress line of a long check on standard error: done/total, rate,
// time left; redrawn at most four times a second.
class Progress {
 public:
  Progress(bool on, int64_t total) : on_(on), total_(total) {}
  ~Progress() { Clear(); }

  void Update(int64_t done) {
    if (!on_) return;
    const auto now = Clock::now();
    if (now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? done / seconds : 0;
    const long left = rate > 0 ? static_cast<long>((total_ - std::min(done, total_)) / rate) : 0;
    std::fprintf(stderr, "\r%lld/%lld documents, %.0f/s, %ld:%02ld left ",
                 static_cast<long long>(done), static_cast<long long>(total_), rate,
                 left / 60, left % 60);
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
  const bool show_progress = ids.empty() && isatty(STDERR_FILENO);
  Progress progress(show_progress, show_progress ? CountHeaders(headers) : 0);
  const VerifySummary summary = VerifyStore(
      headers, pieces, ids,
      [&](const Finding& f) {
        progress.Clear();
        std::printf("%d\t%s\t%s\n", f.id, FindingName(f.kind), OneLine(f.detail).c_str());
        std::fflush(stdout);
      },
      [&](int64_t done) { progress.Update(done); });
  progress.Clear();
  std::printf("checked %lld documents: %lld findings\n",
              static_cast<long long>(summary.documents),
              static_cast<long long>(summary.total()));
  for (int k = 0; k < kFindingKinds; ++k) {
    if (summary.findings[k] == 0) continue;
    std::printf("  %s: %lld\n", FindingName(static_cast<FindingKind>(k)),
                static_cast<long long>(summary.findings[k]));
  }
  return summary.total() > 0 ? kFindings : kOk;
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
  list->add_option("--from", filter.from, "fecha from this date")->check(kDate);
  list->add_option("--to", filter.to, "fecha up to this date")->check(kDate);
  list->add_option("--numero", filter.numero, "numero equal to TEXT");
  list->add_option("--tipo", filter.tipo, "type code N");
  list->add_option("--limit", filter.limit, "at most N documents")->check(CLI::PositiveNumber);
  list->add_flag("--json", json, "JSON lines");

  CLI::App* verify = app.add_subcommand("verify", "Check that documents are whole");
  verify->add_option("ID", ids, "document ids");
  verify->add_flag("--all", all, "every document of the store");

  try {
    app.parse(argc, argv);
    if (verify->parsed() && ids.empty() == !all) {
      throw CLI::ValidationError("verify", "give either document ids or --all");
    }
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return Fail(kUsage, std::string(e.what()) + " (see scan-admin --help)");
  }

  try {
    if (get->parsed()) return Get(dsn, id, file, decode);
    if (show->parsed()) return Show(dsn, id, json);
    if (list->parsed()) return List(dsn, filter, json);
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
