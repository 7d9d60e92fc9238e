#include "db/pg_session.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "platform/connection.h"
#include "platform/errors.h"
#include "platform/odbc.h"
#include "util/settings.h"

namespace scan {
namespace {

// A statement's result, freed when it goes.
struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// SQLSTATE for a failure the server gave none for because the connection
// is gone ("connection failure").
constexpr char kConnectionFailure[] = "08006";

// Rows are sent when the buffer passes this: large enough that the
// per-call cost vanishes, small enough to keep memory flat.
constexpr size_t kCopyBlock = 256 * 1024;

// libpq's message without its trailing line end.
std::string Message(const char* text) {
  // A null text becomes an empty message, since std::string cannot be built from a null pointer.
  std::string m = text ? text : "";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

// What psqlODBC keeps of a data source's Servername and Port; it cuts
// longer values short without a word.
constexpr size_t kPsqlOdbcServerChars = 255;
constexpr size_t kPsqlOdbcPortChars = 9;

// The options libpq's connection string `conninfo` sets, in order.
std::vector<std::pair<std::string, std::string>> ConninfoOptions(const std::string& conninfo) {
  std::vector<std::pair<std::string, std::string>> out;
  if (conninfo.empty()) return out;
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (options == nullptr) {
    const std::string why = error ? Message(error) : "out of memory";
    PQfreemem(error);
    throw DatabaseError("PostgreSQL: the data source's pqopt is not a libpq connection string: " +
                        why);
  }
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) out.emplace_back(o->keyword, o->val);
  }
  PQconninfoFree(options);
  return out;
}

// `value` quoted for a libpq connection string: in single quotes, with
// quotes and backslashes escaped, so that no character of it ends the value.
std::string ConninfoQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// Whether the server itself refused the login (wrong password, no such
// role or database, no pg_hba.conf entry): trying again cannot help, and
// would make a refusal slower than the others and repeat a guess. Neither
// libpq nor psqlODBC carries the server's SQLSTATE for a failed login, so
// its message tells.
bool IsRefusedLogin(const DatabaseError& e) {
  if (e.sqlstate().rfind("28", 0) == 0) return true;
  const std::string_view m = e.what();
  for (std::string_view refused : {"authentication failed", "no pg_hba.conf entry",
                                   "does not exist", "permission denied"}) {
    if (m.find(refused) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

void TryPgLogin(const std::function<void()>& attempt, std::chrono::milliseconds budget) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + budget;
  std::chrono::milliseconds pause(250);
  for (int tried = 1;; ++tried) {
    try {
      attempt();
      return;
    } catch (const DatabaseError& e) {
      if (IsRefusedLogin(e) || tried >= kPgConnectTries || Clock::now() + pause >= until) {
        throw;
      }
    }
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

const char* TargetSessionAttrs(PgServerTarget target) {
  switch (target) {
    case PgServerTarget::kPreferStandby: return "prefer-standby";
    case PgServerTarget::kAny: return "any";
    case PgServerTarget::kReadWrite: break;
  }
  return "read-write";
}

PgServerTarget ReadTargetSetting() {
  const std::optional<std::string> text = Setting(kReadTargetSetting);
  if (!text) return PgServerTarget::kReadWrite;
  for (PgServerTarget t :
       {PgServerTarget::kReadWrite, PgServerTarget::kPreferStandby, PgServerTarget::kAny}) {
    if (*text == TargetSessionAttrs(t)) return t;
  }
  throw Error(std::string(kReadTargetSetting) + " must be read-write, prefer-standby or any, not \"" +
              *text + "\"");
}

bool IsPgServerList(std::string_view host, std::string_view port) {
  return host.find(',') != std::string_view::npos || port.find(',') != std::string_view::npos;
}

std::optional<TCustomConnection::DataSourceOptions> PgOdbcOptionsForDataSource(
    std::string_view alias, const OdbcIniFiles& files, PgServerTarget target) {
  if (!IsPostgresDataSource(alias, files)) return std::nullopt;
  auto value = [&](std::string_view key) { return OdbcDataSourceValue(alias, key, files); };
  std::string host = value("Servername");
  if (host.empty()) host = value("Server");
  const std::string port = value("Port");
  const auto own = ConninfoOptions(value("pqopt"));
  auto own_value = [&](std::string_view key) -> std::optional<std::string> {
    for (const auto& [k, v] : own) {
      if (k == key) return v;
    }
    return std::nullopt;
  };
  TCustomConnection::DataSourceOptions options;
  // psqlODBC refuses a connect_timeout of its pqopt beside its own.
  if (!own_value("connect_timeout")) options.login_timeout = kPgConnectTimeoutSeconds;
  // The servers libpq is given: Servername and Port, else pqopt's own.
  const std::string hosts = host.empty() ? own_value("host").value_or("") : host;
  const std::string ports = port.empty() ? own_value("port").value_or("") : port;
  if (!IsPgServerList(hosts, ports) && host.size() <= kPsqlOdbcServerChars &&
      port.size() <= kPsqlOdbcPortChars) {
    return options;
  }
  // psqlODBC passes its pqopt on to libpq as it is, and leaves out a
  // Servername or Port that the connection string gives empty.
  std::string conninfo;
  for (const auto& [key, val] : own) {
    if ((key == "host" && !host.empty()) || (key == "port" && !port.empty()) ||
        key == "target_session_attrs") {
      continue;
    }
    conninfo += key + "=" + ConninfoQuote(val) + " ";
  }
  if (!host.empty()) conninfo += "host=" + ConninfoQuote(host) + " ";
  if (!port.empty()) conninfo += "port=" + ConninfoQuote(port) + " ";
  conninfo += std::string("target_session_attrs=") + TargetSessionAttrs(target);
  options.attributes = "Servername=;Port=;";
  AppendOdbcAttribute(options.attributes, "pqopt", conninfo);
  return options;
}

std::optional<PgLogin> PgLoginForDataSource(std::string_view alias, std::string_view user,
                                            std::string_view password, const OdbcIniFiles& files,
                                            PgServerTarget target) {
  if (!IsPostgresDataSource(alias, files)) return std::nullopt;
  auto value = [&](std::string_view key) { return OdbcDataSourceValue(alias, key, files); };
  auto either = [&](std::string_view a, std::string_view b) {
    std::string v = value(a);
    return v.empty() ? value(b) : v;
  };
  if (!value("ConnSettings").empty() || !value("pqopt").empty()) return std::nullopt;
  PgLogin login;
  login.host = either("Servername", "Server");
  login.port = value("Port");
  login.dbname = value("Database");
  login.sslmode = value("SSLmode");
  login.user = user.empty() ? either("Username", "UID") : std::string(user);
  login.password = password.empty() ? either("Password", "PWD") : std::string(password);
  if (login.host.empty() || login.dbname.empty()) return std::nullopt;
  if (IsPgServerList(login.host, login.port)) {
    login.target_session_attrs = TargetSessionAttrs(target);
  }
  return login;
}

std::string PgMarkers(std::string_view sql) {
  std::string text;
  size_t next = 0;
  for (char c : sql) {
    if (c == '?') {
      text += "$" + std::to_string(++next);
    } else {
      text.push_back(c);
    }
  }
  return text;
}

// Defined here rather than in the header, so that users of the header need no libpq types. It owns
// the result, which is freed when the caller's copy goes out of scope.
struct PgSession::Result {
  ResultPtr r;
};

PgSession::PgSession(const PgLogin& login) : login_(login) {
  TryPgLogin([&] { Connect(login_); }, login_.connect_budget);
}

void PgSession::Reopen(std::chrono::milliseconds budget) {
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
  TryPgLogin([&] { Connect(login_); }, budget);
}

void PgSession::Connect(const PgLogin& login) {
  // Keywords and values go to libpq as separate strings: no character of
  // any of them can end a value or add a setting.
  std::vector<const char*> keys, values;
  auto add = [&](const char* key, const std::string& value) {
    if (value.empty()) return;
    keys.push_back(key);
    values.push_back(value.c_str());
  };
  add("host", login.host);
  add("port", login.port);
  add("dbname", login.dbname);
  add("user", login.user);
  add("password", login.password);
  add("sslmode", login.sslmode);
  add("target_session_attrs", login.target_session_attrs);
  const std::string timeout = std::to_string(kPgConnectTimeoutSeconds),
                    options = "-c standard_conforming_strings=on";
  add("connect_timeout", timeout);
  add("options", options);
  keys.push_back(nullptr);
  values.push_back(nullptr);
  conn_ = PQconnectdbParams(keys.data(), values.data(), 0);
  if (conn_ == nullptr) throw DatabaseError("PostgreSQL: out of memory", "08001");
  if (PQstatus(conn_) != CONNECTION_OK) {
    const std::string why = Message(PQerrorMessage(conn_));
    PQfinish(conn_);
    conn_ = nullptr;
    throw DatabaseError("PostgreSQL: cannot connect: " + why, "08001");
  }
}

PgSession::~PgSession() {
  if (conn_) PQfinish(conn_);
}

bool PgSession::Answering() const { return PQstatus(conn_) == CONNECTION_OK; }

bool PgSession::InTransaction() const {
  // PQTRANS_ACTIVE, a command still in progress, counts as open too. A broken connection reports
  // PQTRANS_UNKNOWN and gives false.
  const PGTransactionStatusType s = PQtransactionStatus(conn_);
  return s == PQTRANS_INTRANS || s == PQTRANS_INERROR || s == PQTRANS_ACTIVE;
}

// The state is the server's if given, else 08006 when the connection is down, else empty. The
// message is the connection's latest, so call this before running anything else on it.
void PgSession::Fail(std::string_view what, const char* sqlstate) {
  std::string state = sqlstate && *sqlstate ? sqlstate : "";
  if (state.empty() && PQstatus(conn_) != CONNECTION_OK) state = kConnectionFailure;
  throw DatabaseError("PostgreSQL: " + std::string(what) + ": " + Message(PQerrorMessage(conn_)),
                      state);
}

PgSession::Result PgSession::Run(std::string_view sql, const std::vector<PgParam>& params) {
  // libpq needs a terminating NUL, which a string_view does not promise.
  const std::string text(sql);
  std::vector<std::string> owned;  // a parameter given without its NUL
  std::vector<const char*> values;
  // Required, not just faster: values points into these strings, and a short string keeps its text
  // inside the object, so a reallocation of owned would leave the earlier pointers dangling.
  owned.reserve(params.size());
  values.reserve(params.size());
  for (const PgParam& p : params) {
    if (!p) {
      values.push_back(nullptr);
    } else {
      values.push_back(owned.emplace_back(*p).c_str());
    }
  }
  // One call either way: with no parameters a plain query takes no extra
  // parse step on the server.
  ResultPtr r(params.empty() ? PQexec(conn_, text.c_str())
                             : PQexecParams(conn_, text.c_str(), static_cast<int>(values.size()),
                                            nullptr, values.data(), nullptr, nullptr, 0));
  // A null result, as when memory runs out or the statement could not be sent, is treated as a
  // fatal error.
  const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  // An empty statement fails here as well, since its status is PGRES_EMPTY_QUERY.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    Fail("statement failed", r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr);
  }
  return Result{std::move(r)};
}

void PgSession::Exec(std::string_view sql, const std::vector<PgParam>& params) {
  Run(sql, params);
}

std::optional<std::string> PgSession::Value(std::string_view sql,
                                            const std::vector<PgParam>& params) {
  std::vector<std::optional<std::string>> row = Row(sql, params);
  return row.empty() ? std::nullopt : std::move(row[0]);
}

std::vector<std::optional<std::string>> PgSession::Row(std::string_view sql,
                                                       const std::vector<PgParam>& params) {
  const Result res = Run(sql, params);
  PGresult* r = res.r.get();
  std::vector<std::optional<std::string>> row;
  // An empty vector means no row; a row of NULLs gives one nullopt per column instead.
  if (PQntuples(r) == 0) return row;
  for (int c = 0; c < PQnfields(r); ++c) {
    if (PQgetisnull(r, 0, c)) {
      row.emplace_back();
    } else {
      // The explicit length keeps an empty string apart from NULL: it becomes a present value of
      // length 0.
      row.emplace_back(std::string(PQgetvalue(r, 0, c), PQgetlength(r, 0, c)));
    }
  }
  return row;
}

void PgSession::Begin() { Exec("begin"); }

void PgSession::Commit(std::string_view first) {
  try {
    // PQexec returns the last result of a message, so after "insert ...; commit" the tag checked
    // below is the commit's. A failure in the statements before it raises from Run.
    const Result res = Run(first.empty() ? "commit" : std::string(first) + "; commit", {});
    // A transaction that failed ends in a rollback, which the server
    // reports as a successful COMMIT command with the tag ROLLBACK.
    if (std::strcmp(PQcmdStatus(res.r.get()), "COMMIT") != 0) {
      throw DatabaseError("PostgreSQL: the transaction failed earlier and was rolled back",
                          "25P02");
    }
  } catch (const DatabaseError& e) {
    // The 25P02 raised above passes through here too. The connection is examined after the
    // failure, which tells a refused commit from one whose answer was lost.
    RethrowCommitFailure(e, !Answering());
  }
}

void PgSession::Rollback() {
  if (!Answering() || PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
  // The result is freed unread, so a failed rollback raises nothing.
  ResultPtr r(PQexec(conn_, "rollback"));
}

PgSession::CopyIn::CopyIn(PgSession& session, std::string_view target) : session_(session) {
  const std::string sql = "copy " + std::string(target) + " from stdin";
  ResultPtr r(PQexec(session_.conn_, sql.c_str()));
  if (!r || PQresultStatus(r.get()) != PGRES_COPY_IN) {
    open_ = false;
    session_.Fail("copy failed", r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr);
  }
  // The size is tested at row ends, so the buffer can pass kCopyBlock by nearly a whole row. The
  // extra 64 KiB lets it do so without growing.
  buffer_.reserve(kCopyBlock + 64 * 1024);
}

PgSession::CopyIn::~CopyIn() {
  // False once End has closed the stream or Send has failed; aborting again would be out of place.
  if (!open_) return;
  // Aborting fails the transaction: nothing of the rows stays.
  PQputCopyEnd(session_.conn_, "rows abandoned");
  while (PGresult* r = PQgetResult(session_.conn_)) PQclear(r);
}

void PgSession::CopyIn::Field(PgParam value) {
  if (!first_in_row_) buffer_.push_back('\t');
  first_in_row_ = false;
  if (!value) {
    buffer_.append("\\N");
    return;
  }
  // Text format: a backslash and the row and field separators are
  // escaped; every other byte goes as it is, appended in runs rather than
  // a byte at a time (an image's text holds none of the four).
  const std::string_view text = *value;
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* escaped;
    switch (text[i]) {
      case '\\': escaped = "\\\\"; break;
      case '\t': escaped = "\\t"; break;
      case '\n': escaped = "\\n"; break;
      case '\r': escaped = "\\r"; break;
      default: continue;
    }
    buffer_.append(text.data() + run, i - run);
    buffer_.append(escaped, 2);
    run = i + 1;
  }
  buffer_.append(text.data() + run, text.size() - run);
}

void PgSession::CopyIn::Field(long long value) {
  if (!first_in_row_) buffer_.push_back('\t');
  first_in_row_ = false;
  // Digits and a minus sign need no escaping.
  buffer_.append(std::to_string(value));
}

void PgSession::CopyIn::EndRow() {
  buffer_.push_back('\n');
  first_in_row_ = true;
  if (buffer_.size() >= kCopyBlock) Send();
}

void PgSession::CopyIn::Send() {
  if (buffer_.empty()) return;
  if (PQputCopyData(session_.conn_, buffer_.data(), static_cast<int>(buffer_.size())) != 1) {
    // Cleared before Fail throws, so that the destructor does not try to end the COPY a second
    // time.
    open_ = false;
    while (PGresult* r = PQgetResult(session_.conn_)) PQclear(r);
    session_.Fail("copy failed");
  }
  buffer_.clear();
}

void PgSession::CopyIn::End() {
  Send();
  // From here the stream is being closed, so the destructor must leave it alone even if a call
  // below raises.
  open_ = false;
  if (PQputCopyEnd(session_.conn_, nullptr) != 1) session_.Fail("copy failed");
  // The first result carries the outcome of the COPY. The rest are read until null, because libpq
  // accepts no new command before that.
  ResultPtr r(PQgetResult(session_.conn_));
  std::string state;
  const bool ok = r && PQresultStatus(r.get()) == PGRES_COMMAND_OK;
  if (!ok && r) {
    if (const char* s = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE)) state = s;
  }
  while (PGresult* more = PQgetResult(session_.conn_)) PQclear(more);
  // An empty state lets Fail fall back to 08006 if the connection has gone.
  if (!ok) session_.Fail("copy failed", state.c_str());
}

}  // namespace scan
