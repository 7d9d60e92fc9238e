#ifndef SCAN_DATASERVICE_DATA_MODULE_H_
#define SCAN_DATASERVICE_DATA_MODULE_H_

// The web module of scan-dataservice: answers the POSTs of the remote data
// protocol (request envelope in, XML reply out) over the project's own
// connection and query objects. One module serves one request and holds
// everything of it; open connections live in the connection cache.
//
// Every request authenticates: the alias must be one the service serves
// (SCAN_DATASERVICE_ALIASES) and the data source must open with the
// envelope's user name and password, so the database decides what that
// login may do. The statement runs as that login, as it came (the client
// substitutes its parameters before sending).
//
//   CONNECT  "Error" 0 when the login opens the data source; 3 when the
//            alias is not served or the login fails (the reply never says
//            which).
//   ACTIVE   the result document (see result_document.h), streamed row by
//            row; "Error" 4 with the database's message when the query
//            fails.
//   EXECSQL  the statement in a transaction of its own, committed when it
//            succeeds: "Error" 0, or 4 with the database's message (rolled
//            back).
//   A body that is no envelope gets "Error" 1 (status 400), one larger
//   than SCAN_DATASERVICE_MAX_BODY "Error" 2 (status 413).
//
// One line per request goes to standard error: alias, action, rows,
// milliseconds and outcome; never the login, the password or the query.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dataservice/connection_cache.h"
#include "dataservice/envelope.h"
#include "dataservice/result_document.h"
#include "db/impquery.h"
#include "platform/cgi.h"

namespace scan {

// The largest request body the service takes, in bytes:
// SCAN_DATASERVICE_MAX_BODY, default 1 MiB. Throws Error for a value that
// is no whole number of at least 1.
long long DataServiceMaxBody();

// True when `alias` is one of the comma-separated names of
// SCAN_DATASERVICE_ALIASES (blanks around them ignored, ASCII letter case
// ignored, as the driver manager finds data sources). Unset: none is.
bool AliasServed(std::string_view alias);

// Sets `response` to the protocol's reply: HTTP status, "Error" `code` and
// `message`.
void AnswerStatus(TWebResponse& response, int http_status, int code,
                  std::string_view message);

// Answers a request whose body is larger than `limit` bytes (status 413,
// "Error" 2) and writes its log line; for the application's body limit.
void AnswerTooLarge(TWebResponse& response, unsigned long long limit);

class TDataModule : public TWebModule {
 public:
  explicit TDataModule(TConnectionCache& cache);
  // Writes the request's log line.
  ~TDataModule() override;

  void HandleRequest(TWebRequest& request, TWebResponse& response) override;

 private:
  void Status(TWebResponse& response, int http_status, int code,
              std::string_view message, const char* outcome);
  void Connect(TWebResponse& response);
  void Active(TWebResponse& response);
  void ExecSql(TWebResponse& response);
  void StreamRows(const TWebResponse::ContentSink& sink);
  // Handles a failed query or statement: drops a connection that broke.
  void Failed(TWebResponse& response, const std::exception& e);

  TConnectionCache& cache_;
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
