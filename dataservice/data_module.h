#ifndef SCAN_DATASERVICE_DATA_MODULE_H_
#define SCAN_DATASERVICE_DATA_MODULE_H_

// The web module of scan-dataservice: answers the POSTs of the remote data
// protocol (request envelope in, XML reply out) over the project's own
// connection and query objects. One module serves one request and holds
// everything of it; open connections live in the connection cache.
//
// Every request authenticates: the alias must be one the service serves
// (SCAN_DATASERVICE_ALIASES), the login must be on the service's credential
// list when SCAN_DATASERVICE_USERS names one (dataservice/credentials.h),
// and the data source must open with the envelope's user name and
// password, so the database decides what that login may do. A data source
// whose engine checks no logins (SQLite) is served only with a credential
// list; without one it is refused, and the log says why. The statement
// runs as that login, as it came (the client substitutes its parameters
// before sending).
//
//   CONNECT  "Error" 0 when the login is accepted; 3 when the alias is not
//            served or the login fails. Every refusal gives the same reply
//            and is answered no sooner than a fixed delay from the start
//            of the request, so that neither the reply nor its time tells
//            an unknown alias from an unknown user or a wrong password.
//   ACTIVE   the result document (see result_document.h), streamed row by
//            row; "Error" 4 with the message when the query fails.
//   EXECSQL  the statement in a transaction of its own, committed when it
//            succeeds: "Error" 0, or 4 with the message (rolled back).
//   A body that is no envelope gets "Error" 1 (status 400), one larger
//   than SCAN_DATASERVICE_MAX_BODY "Error" 2 (status 413).
//
// A cached connection is not probed before it serves: a query or statement
// that finds it lost before any row went out or anything was committed
// runs once more on a new connection. Whatever a request left running on a
// connection (a client's "BEGIN") is rolled back once its reply is out
// (TConnectionCache::EndRequest).
//
// One line per request goes to standard error: alias, action, rows,
// milliseconds and outcome; never the login, the password or the query.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dataservice/connection_cache.h"
#include "dataservice/credentials.h"
#include "dataservice/envelope.h"
#include "dataservice/result_document.h"
#include "db/impquery.h"
#include "platform/cgi.h"

namespace scan {

// The largest request body the service takes, in bytes:
// SCAN_DATASERVICE_MAX_BODY, default 1 MiB. Throws Error for a value that
// is no whole number of at least 1.
long long DataServiceMaxBody();

// The name among the comma-separated ones of SCAN_DATASERVICE_ALIASES that
// `alias` stands for (blanks around them ignored, ASCII letter case
// ignored, as the driver manager finds data sources), spelt as configured;
// nullopt when none is (and when the setting is unset).
std::optional<std::string> ServedAlias(std::string_view alias);

// How long a refused request waits at least, from its start, before its
// reply goes out: longer than a database takes to refuse a login, so that
// every refusal takes the same time whatever was checked (and guessing is
// slow). It waits longer when a verification of the credential list has
// taken longer in the worker (TCredentialList::SlowestVerification).
inline constexpr std::chrono::milliseconds kRefusalDelay{500};

// Sets `response` to the protocol's reply: HTTP status, "Error" `code` and
// `message`.
void AnswerStatus(TWebResponse& response, int http_status, int code,
                  std::string_view message);

// Answers a request whose body is larger than `limit` bytes (status 413,
// "Error" 2) and writes its log line; for the application's body limit.
void AnswerTooLarge(TWebResponse& response, unsigned long long limit);

class TDataModule : public TWebModule {
 public:
  explicit TDataModule(TConnectionCache& cache,
                       TCredentialList& credentials = ProcessCredentials());
  // Writes the request's log line.
  ~TDataModule() override;

  void HandleRequest(TWebRequest& request, TWebResponse& response) override;

 private:
  void Status(TWebResponse& response, int http_status, int code,
              std::string_view message, const char* outcome);
  // Checks the login and acquires its connection into db_; false when
  // the request is refused.
  bool LogIn();
  void Refuse(TWebResponse& response);
  // After failure `e` of a query or statement that sent and committed
  // nothing: true when the connection was lost and a new one is open.
  bool Reconnect(const std::exception& e);
  void Connect(TWebResponse& response);
  void Active(TWebResponse& response);
  void ExecSql(TWebResponse& response);
  void StreamRows(const TWebResponse::ContentSink& sink);
  // Handles a failed query or statement: drops a connection that broke.
  void Failed(TWebResponse& response, const std::exception& e);

  TConnectionCache& cache_;
  TCredentialList& credentials_;
  std::string alias_;  // as configured
  const std::chrono::steady_clock::time_point start_;
  std::optional<TDataEnvelope> env_;
  DBConn* db_ = nullptr;
  std::unique_ptr<TImpQuery> query_;
  long long rows_ = -1;  // -1: not known
  const char* outcome_ = "error";
};

// The web module class handed to the application object: a TDataModule
// over the process's connection cache.
extern const TWebApplication::ModuleFactory DataModuleClass;

}  // namespace scan

#endif  // SCAN_DATASERVICE_DATA_MODULE_H_
