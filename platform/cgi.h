#ifndef SCAN_PLATFORM_CGI_H_
#define SCAN_PLATFORM_CGI_H_

// A small CGI web framework: the application object builds the request
// from the CGI environment and standard input, creates the web module,
// dispatches the request to it and writes the response on standard output.
// Started as a CGI program, one process serves one request; started by a
// FastCGI server (standard input is then a listening socket), one process
// serves request after request, each with a module of its own.

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace scan {

// One HTTP request as the web server hands it over.
class TWebRequest {
 public:
  std::string Method;       // REQUEST_METHOD
  std::string PathInfo;     // PATH_INFO
  std::string Query;        // QUERY_STRING
  std::string ContentType;  // CONTENT_TYPE
  std::string RawContent;   // the body bytes, CONTENT_LENGTH of them
  std::string IfNoneMatch;  // HTTP_IF_NONE_MATCH: entity tags the client holds
  std::string Host;         // HTTP_HOST: the name the client asked for (its word)
  std::string ServerAddr;   // SERVER_ADDR: the address it arrived on (the socket's)
  std::string ServerPort;   // SERVER_PORT: the port it arrived on
  bool Https = false;       // HTTPS is "on": it came over TLS
  // CONTENT_LENGTH as announced (0 when absent or not a number).
  unsigned long long ContentLength = 0;

  // Takes the body out as text: the bytes read as UTF-8 when the content
  // type contains both "CHARSET" and "UTF-8" (letter case ignored; invalid
  // sequences give U+FFFD), otherwise in the ANSI code page. Leaves
  // RawContent empty: the body is large and is needed only once. A text
  // converted from the code page has room for kContentRoom more bytes (an
  // envelope around it) without a copy.
  std::string TakeContent();

  // The same text, leaving RawContent in place: for a caller that may need
  // the text twice and keeps the bytes, their smallest form, meanwhile.
  std::string Content() const;

  static constexpr size_t kContentRoom = 256;

  // True when the body is read as UTF-8 (see TakeContent).
  bool ContentIsUtf8() const;
};

// The response the module fills in. Content is text; it is sent in the ANSI
// code page, as the content type "text/html" names no character set.
class TWebResponse {
 public:
  int StatusCode = 200;
  std::string ContentType = "text/html";
  std::string Content;
  // Further header lines, sent after Content-Type in this order. Names and
  // values must hold no line break.
  std::vector<std::pair<std::string, std::string>> Headers;

  // Takes bytes of the body as they are produced.
  using ContentSink = std::function<void(std::string_view bytes)>;
  // When set, the body is not Content: the application sends the headers
  // (without Content-Length), then calls this with a sink that sends the
  // bytes as they are, without code page conversion, so that a large body
  // never has to be held whole. The module must keep alive what it refers
  // to (the module itself lives until the response is sent). Since the
  // status is already out, it must report its own failures inside the
  // body; an exception that leaves it ends the body where it stands.
  std::function<void(const ContentSink&)> ContentProducer;
};

// Base of a web module: created once per request by the application, in
// both modes; nothing of one request's module reaches the next.
class TWebModule {
 public:
  virtual ~TWebModule() = default;

  // Serves the request. Every path and method reaches it. Exceptions that
  // leave it become the server-error reply.
  virtual void HandleRequest(TWebRequest& request, TWebResponse& response) = 0;
};

// The CGI application object.
class TWebApplication {
 public:
  using ModuleFactory = std::function<std::unique_ptr<TWebModule>()>;
  using EnvReader = std::function<const char*(const char*)>;

  // Runs the process's start-up routines: tells the two modes apart and
  // sets up the allocator for the mode. A process that serves one request
  // and ends keeps memory freed while it runs for reuse rather than handing
  // it back to the system, because first touches of fresh pages are most of
  // what a large upload costs. A persistent process gives large blocks back
  // when they are freed, so that one large upload does not stay resident
  // for the rest of its life.
  void Initialize();

  // True when the process was started by a FastCGI server.
  static bool IsFastCgi();

  // The web module class: how to create one module.
  void SetWebModuleClass(ModuleFactory factory) { factory_ = std::move(factory); }

  // Bounds the request body. `limit` is asked at every request, since a
  // setting may change between the requests of one process; when it
  // throws, the request gets the server-error reply. A request that
  // announces more bytes than the limit gets status 413 with a short text,
  // none of its body is read and no module is created; `rejected` (when
  // set) is then called with the announced length, the limit and that
  // response, to log the rejection or to answer in a program's own format.
  using LimitReader = std::function<unsigned long long()>;
  using RejectionHandler = std::function<void(
      unsigned long long length, unsigned long long limit, TWebResponse& response)>;
  void SetContentLimit(LimitReader limit, RejectionHandler rejected = nullptr) {
    limit_ = std::move(limit);
    rejected_ = std::move(rejected);
  }

  // Called after each request's reply has gone out, when the process
  // serves request after request (FastCGI): where a program ends what a
  // request left on what lives on (its database connections) without
  // making the client wait. Must not throw. A process that serves one
  // request ends instead, and with it everything the request left.
  using RequestEnd = std::function<void()>;
  void SetRequestEnd(RequestEnd end) { request_end_ = std::move(end); }

  // Called every `every` while a process that serves request after request
  // (FastCGI) waits for the next one: where a program lets go of what it
  // keeps but no longer needs (connections idle past their time-out), even
  // when no request comes. Must not throw.
  using Idle = std::function<void()>;
  void SetIdle(Idle idle, std::chrono::milliseconds every) {
    idle_ = std::move(idle);
    idle_every_ = every;
  }

  // Serves what the process was started for. As a CGI program: the one
  // request of the process environment, standard input and output. Under
  // a FastCGI server: one request after another until the server closes
  // the socket or SIGTERM arrives; SIGTERM lets the current request finish
  // and its reply go out, then Run returns. Returns the status of the last
  // reply sent (0 when none was). Handed its listening socket by a
  // service manager (socket activation), the process keeps SCAN_WORKERS
  // worker processes serving it (see platform/socket_activation.h) and
  // returns when they have ended after SIGTERM.
  int Run();

  // Serves one request: reads it from the environment (`env`, getenv when
  // null) and `in`, creates the module, dispatches, and writes the
  // response to `out`. Returns the HTTP status sent. A body that is not
  // read to its end is left in `in`.
  int Run(std::FILE* in, std::FILE* out, const EnvReader& env);

 private:
  // The FastCGI loop of one worker on descriptor 0.
  int ServeFastCgi();

  ModuleFactory factory_;
  LimitReader limit_;
  RejectionHandler rejected_;
  RequestEnd request_end_;
  Idle idle_;
  std::chrono::milliseconds idle_every_{0};
};

// The server-error page for `message`: a short HTML page, message escaped.
std::string ServerErrorPage(std::string_view message);

// "&", "<", ">" and '"' as HTML character references.
std::string HtmlEscape(std::string_view text);

}  // namespace scan

#endif  // SCAN_PLATFORM_CGI_H_
