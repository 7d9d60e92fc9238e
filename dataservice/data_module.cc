#include "dataservice/data_module.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "platform/connection.h"
#include "platform/errors.h"
#include "util/settings.h"
#include "util/utf8.h"

namespace scan {
namespace {

constexpr char kContentType[] = "text/xml;charset=ISO-8859-1";
constexpr long long kDefaultMaxBody = 1 << 20;
// The same words for an alias not served and a login the database refused.
constexpr char kRefused[] = "the data source refused the login";

// `text` fit for one log line: control characters made "?", at most 64
// bytes.
std::string LogSafe(std::string_view text) {
  std::string out(text.substr(0, 64));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

// Whether `conn` is no use after failure `e`: the connection was lost
// (also while a commit ran), or it is closed.
bool ConnectionBroken(const DBConn& conn, const std::exception& e) {
  const auto* db = dynamic_cast<const DatabaseError*>(&e);
  if (db != nullptr && db->sqlstate() == kCommitOutcomeUnknown) return true;
  return conn.MayRerunAfter(e) || !conn.IsConnected();
}

// Whether the engine behind `conn` checks the logins it is opened with.
// Those known to; any other (SQLite takes any user name and password) is
// taken not to.
bool ChecksLogins(DBConn& conn) {
  static constexpr std::string_view kChecking[] = {
      "PostgreSQL", "MariaDB", "MySQL", "Microsoft SQL Server", "Oracle", "Firebird",
  };
  std::string dbms;
  try {
    dbms = conn.FDCDB()->Odbc().DbmsName();
  } catch (const Error&) {
    return false;
  }
  for (std::string_view name : kChecking) {
    if (dbms == name) return true;
  }
  return false;
}

// Writes why a request was refused, where the reply does not say it.
void LogRefusal(const std::string& reason) {
  std::fprintf(stderr, "scan-dataservice: refused: %s\n", reason.c_str());
  std::fflush(stderr);
}

// Writes the request's log line.
void LogLine(const std::string& alias, const std::string& action, const std::string& rows,
             long long ms, const char* outcome) {
  std::fprintf(stderr, "scan-dataservice: alias=%s action=%s rows=%s ms=%lld outcome=%s\n",
               alias.c_str(), action.c_str(), rows.c_str(), ms, outcome);
  std::fflush(stderr);
}

// Sends `bytes` (already in the reply's encoding) as the body.
void SendBytes(TWebResponse& response, std::string bytes) {
  response.ContentProducer = [bytes = std::move(bytes)](const TWebResponse::ContentSink& sink) {
    sink(bytes);
  };
}

}  // namespace

long long DataServiceMaxBody() {
  return SettingNumber("SCAN_DATASERVICE_MAX_BODY", kDefaultMaxBody, 1, "bytes");
}

std::optional<std::string> ServedAlias(std::string_view alias) {
  const std::optional<std::string> list = Setting("SCAN_DATASERVICE_ALIASES");
  if (!list || Trim(alias).empty()) return std::nullopt;
  std::string_view rest = *list;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view name = Trim(rest.substr(0, comma));
    if (!name.empty() && AsciiIEquals(name, alias)) return std::string(name);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

TDataModule::TDataModule(TConnectionCache& cache, TCredentialList& credentials)
    : cache_(cache), credentials_(credentials), start_(std::chrono::steady_clock::now()) {}

TDataModule::~TDataModule() {
  query_.reset();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start_)
                      .count();
  LogLine(env_ ? LogSafe(env_->Alias) : "-",
          env_ ? std::string(ActionWord(env_->Action)) : "-",
          rows_ >= 0 ? std::to_string(rows_) : "-", ms, outcome_);
}

void AnswerStatus(TWebResponse& response, int http_status, int code,
                  std::string_view message) {
  response = TWebResponse();
  response.StatusCode = http_status;
  response.ContentType = kContentType;
  SendBytes(response, StatusReply(code, message));
}

void AnswerTooLarge(TWebResponse& response, unsigned long long limit) {
  AnswerStatus(response, 413, kReplyTooLarge,
               "the request body is larger than the service takes (" +
                   std::to_string(limit) + " bytes)");
  LogLine("-", "-", "-", 0, "too-large");
}

void TDataModule::Status(TWebResponse& response, int http_status, int code,
                         std::string_view message, const char* outcome) {
  AnswerStatus(response, http_status, code, message);
  outcome_ = outcome;
}

void TDataModule::HandleRequest(TWebRequest& request, TWebResponse& response) {
  env_ = ParseEnvelope(request.TakeContent());
  if (!env_) {
    Status(response, 400, kReplyBadEnvelope,
           "the request body is not a data service request envelope", "bad-envelope");
    return;
  }
  if (!LogIn()) {
    Refuse(response);
    return;
  }
  switch (env_->Action) {
    case DbConnect: Connect(response); break;
    case DbActive: Active(response); break;
    case DbExecSql: ExecSql(response); break;
  }
}

bool TDataModule::LogIn() {
  const std::optional<std::string> alias = ServedAlias(env_->Alias);
  const std::optional<std::string> list = CredentialListSetting();
  bool listed = true;
  if (list) {
    // Checked for an alias not served as well: the two take the same time.
    try {
      listed = credentials_.Check(*list, env_->UserName, env_->Password);
    } catch (const Error& e) {
      LogRefusal(e.what());
      listed = false;
    }
  }
  // An alias not served never reaches the driver manager.
  if (!alias || !listed) return false;
  alias_ = *alias;
  db_ = cache_.Acquire(alias_, env_->UserName, env_->Password);
  if (db_ == nullptr) return false;
  if (!list && !ChecksLogins(*db_)) {
    LogRefusal("data source " + LogSafe(alias_) +
               " checks no logins: it is served only with SCAN_DATASERVICE_USERS set");
    cache_.Drop(alias_, env_->UserName);
    db_ = nullptr;
    return false;
  }
  return true;
}

void TDataModule::Refuse(TWebResponse& response) {
  // No sooner than the slowest verification this worker has timed either:
  // a costly line on the list must not stand out from the rest.
  std::this_thread::sleep_until(
      start_ + std::max<std::chrono::steady_clock::duration>(
                   kRefusalDelay, credentials_.SlowestVerification()));
  Status(response, 200, kReplyRefused, kRefused, "refused");
}

bool TDataModule::Reconnect(const std::exception& e) {
  if (!db_->MayRerunAfter(e)) return false;
  query_.reset();
  cache_.Drop(alias_, env_->UserName);
  db_ = cache_.Acquire(alias_, env_->UserName, env_->Password);
  return db_ != nullptr;
}

void TDataModule::Connect(TWebResponse& response) {
  Status(response, 200, kReplyOk, "", "ok");
}

void TDataModule::Failed(TWebResponse& response, const std::exception& e) {
  query_.reset();
  if (db_ == nullptr || ConnectionBroken(*db_, e)) cache_.Drop(alias_, env_->UserName);
  db_ = nullptr;
  Status(response, 200, kReplyFailed, e.what(), "failed");
}

void TDataModule::Active(TWebResponse& response) {
  for (bool first = true;; first = false) {
    query_ = std::make_unique<TImpQuery>(*db_);
    query_->SQL().SetText(env_->Query);
    try {
      query_->SetActive(true);
      break;
    } catch (const std::exception& e) {
      // Nothing has gone out yet: a lost connection costs one more run.
      if (first && Reconnect(e)) continue;
      Failed(response, e);
      return;
    }
  }
  response.ContentType = kContentType;
  response.ContentProducer = [this](const TWebResponse::ContentSink& sink) {
    StreamRows(sink);
  };
}

void TDataModule::StreamRows(const TWebResponse::ContentSink& sink) {
  TResultWriter writer(sink);
  writer.Begin(query_->Fields());
  try {
    while (!query_->Eof()) {
      writer.Row(query_->Fields());
      query_->Next();
    }
  } catch (const std::exception& e) {
    // Any failure, of the database or not: the document ends well-formed
    // and says so, and the connection is kept only while it can serve.
    rows_ = writer.rows();
    outcome_ = "failed";
    if (ConnectionBroken(*db_, e)) {
      query_.reset();
      cache_.Drop(alias_, env_->UserName);
    }
    writer.Fail(kReplyFailed, e.what());
    return;
  }
  writer.End();
  rows_ = writer.rows();
  outcome_ = "ok";
}

void TDataModule::ExecSql(TWebResponse& response) {
  for (bool first = true;; first = false) {
    query_ = std::make_unique<TImpQuery>(*db_);
    query_->SQL().SetText(env_->Query);
    TFDConnection& conn = *db_->FDCDB();
    try {
      conn.StartTransaction();
      rows_ = query_->LocalQuery()->ExecSQL();
      conn.Commit();
      break;
    } catch (const std::exception& e) {
      if (conn.InTransaction()) {
        try {
          conn.Rollback();
        } catch (const std::exception&) {
          // The connection is gone; closing it rolls back what is left.
        }
      }
      // Not committed: a lost connection costs one more run.
      if (first && Reconnect(e)) continue;
      Failed(response, e);
      return;
    }
  }
  Status(response, 200, kReplyOk, "", "ok");
}

const TWebApplication::ModuleFactory DataModuleClass = [] {
  return std::make_unique<TDataModule>(ProcessConnections());
};

}  // namespace scan
