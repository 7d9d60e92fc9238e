#include "net/HttpsClient.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/codepage.h"
#include "platform/errors.h"
#include "util/funciones.h"
#include "util/settings.h"
#include "util/utf8.h"

namespace scan {
namespace {

constexpr long kDefaultConnectTimeout = 10;
constexpr long kDefaultTimeout = 120;

// The libcurl functions the client calls.
#define SCAN_CURL_FUNCTIONS(X)                                                   \
  X(global_init) X(global_cleanup) X(easy_init) X(easy_cleanup) X(easy_reset)    \
  X(easy_setopt) X(easy_getinfo) X(easy_perform) X(easy_strerror) X(free)        \
  X(slist_append) X(slist_free_all) X(mime_init) X(mime_free) X(mime_addpart)    \
  X(mime_name) X(mime_data) X(mime_filename) X(mime_type) X(url) X(url_cleanup)  \
  X(url_get) X(url_set)

// libcurl, loaded when the first client needs it rather than when the
// program starts. A program that links the client but sends nothing (the
// CGI program, started once per request, on an ODBC data source) would
// otherwise pay at every start for loading libcurl and the TLS, LDAP and
// Kerberos libraries behind it: more than a small upload's whole database
// work on a slow machine. Its process-wide state is set up on loading and
// torn down after the last static client is gone.
struct CurlApi {
#define SCAN_CURL_MEMBER(name) decltype(&curl_##name) name = nullptr;
  SCAN_CURL_FUNCTIONS(SCAN_CURL_MEMBER)
#undef SCAN_CURL_MEMBER

  CurlApi() {
    void* lib = dlopen(SCAN_LIBCURL_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) throw HttpError(std::string("libcurl could not be loaded: ") + dlerror());
#define SCAN_CURL_RESOLVE(name)                                                    \
  name = reinterpret_cast<decltype(name)>(dlsym(lib, "curl_" #name));             \
  if (name == nullptr) throw HttpError("libcurl lacks curl_" #name);
    SCAN_CURL_FUNCTIONS(SCAN_CURL_RESOLVE)
#undef SCAN_CURL_RESOLVE
    if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw HttpError("libcurl could not be initialised");
    }
  }
  ~CurlApi() { global_cleanup(); }
};

const CurlApi& Curl() {
  static const CurlApi api;
  return api;
}

template <typename T>
void SetOpt(CURL* curl, CURLoption option, T value) {
  const CURLcode rc = Curl().easy_setopt(curl, option, value);
  if (rc != CURLE_OK) {
    throw Error(std::string("HTTP client set-up failed: ") + Curl().easy_strerror(rc));
  }
}

void CheckForm(CURLcode rc) {
  if (rc != CURLE_OK) {
    throw Error(std::string("HTTP form set-up failed: ") + Curl().easy_strerror(rc));
  }
}

long SecondsSetting(const char* name, long fallback) {
  return static_cast<long>(SettingNumber(name, fallback, 1, "seconds"));
}

std::optional<std::string> BuiltInPath(CURL* curl, CURLINFO info) {
  char* path = nullptr;
  if (Curl().easy_getinfo(curl, info, &path) != CURLE_OK || path == nullptr) {
    return std::nullopt;
  }
  return std::string(path);
}

// A URL taken apart by libcurl's parser.
class ParsedUrl {
 public:
  explicit ParsedUrl(const std::string& url) : u_(Curl().url()) {
    ok_ = u_ != nullptr && Curl().url_set(u_, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  }
  ~ParsedUrl() { Curl().url_cleanup(u_); }
  ParsedUrl(const ParsedUrl&) = delete;
  ParsedUrl& operator=(const ParsedUrl&) = delete;

  bool ok() const { return ok_; }
  // One part of the URL; "" when it has none.
  std::string Part(CURLUPart part, unsigned flags = 0) const {
    char* text = nullptr;
    if (!ok_ || Curl().url_get(u_, part, &text, flags) != CURLUE_OK) return "";
    std::string out(text);
    Curl().free(text);
    return out;
  }
  void Drop(CURLUPart part) {
    if (ok_) Curl().url_set(u_, part, nullptr, 0);
  }

 private:
  CURLU* u_;
  bool ok_ = false;
};

// `url` without a password it may carry, for error messages.
std::string Redacted(const std::string& url) {
  ParsedUrl parsed(url);
  parsed.Drop(CURLUPART_PASSWORD);
  return parsed.ok() ? parsed.Part(CURLUPART_URL) : "a malformed URL";
}

// Scheme, host and port: the server a request goes to.
std::string Origin(const std::string& url) {
  const ParsedUrl parsed(url);
  return AsciiUpper(parsed.Part(CURLUPART_SCHEME) + "://" + parsed.Part(CURLUPART_HOST) + ":" +
                    parsed.Part(CURLUPART_PORT, CURLU_DEFAULT_PORT));
}

size_t WriteBody(char* data, size_t size, size_t count, void* stream) {
  static_cast<TMemoryStream*>(stream)->Write(std::string_view(data, size * count));
  return size * count;
}

struct SlistFree {
  void operator()(curl_slist* list) const { Curl().slist_free_all(list); }
};
struct MimeFree {
  void operator()(curl_mime* form) const { Curl().mime_free(form); }
};

}  // namespace

struct THttpsClient::Handle {
  CURL* curl = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  // The CA bundle and directory libcurl was built with: the system's roots.
  std::optional<std::string> system_ca_file;
  std::optional<std::string> system_ca_dir;
  // HTTP credentials, in the ANSI code page, once SetDnaPass has run.
  std::optional<std::pair<std::string, std::string>> credentials;
  // The server of the last request.
  std::string origin;

  ~Handle() {
    if (curl != nullptr) Curl().easy_cleanup(curl);
  }
};

struct THttpsClient::Body {
  enum Kind { kNone, kBytes, kForm } kind = kNone;
  std::string_view bytes;     // kBytes
  curl_mime* form = nullptr;  // kForm
};

THttpsClient::THttpsClient() : handle_(std::make_unique<Handle>()) {}

void THttpsClient::EnsureHandle() {
  if (handle_->curl != nullptr) return;
  CURL* curl = Curl().easy_init();
  if (curl == nullptr) throw HttpError("HTTP client could not be created");
  handle_->curl = curl;
  handle_->system_ca_file = BuiltInPath(curl, CURLINFO_CAINFO);
  handle_->system_ca_dir = BuiltInPath(curl, CURLINFO_CAPATH);
  ApplySettings();
}

void THttpsClient::ApplySettings() {
  CURL* curl = handle_->curl;
  SetOpt(curl, CURLOPT_ERRORBUFFER, handle_->error);
  SetOpt(curl, CURLOPT_NOSIGNAL, 1L);
  SetOpt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  SetOpt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  SetOpt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  SetOpt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  SetOpt(curl, CURLOPT_COOKIEFILE, "");  // the in-memory cookie store
  SetOpt(curl, CURLOPT_WRITEFUNCTION, &WriteBody);
  SetOpt(curl, CURLOPT_WRITEDATA, &ss_);
  if (handle_->credentials) {
    SetOpt(curl, CURLOPT_USERNAME, handle_->credentials->first.c_str());
    SetOpt(curl, CURLOPT_PASSWORD, handle_->credentials->second.c_str());
    // More than one method: libcurl first asks without credentials and
    // answers the server's challenge, so they go only where they are asked for.
    SetOpt(curl, CURLOPT_HTTPAUTH, static_cast<unsigned long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
  }
}

THttpsClient::~THttpsClient() = default;

void THttpsClient::pagCertificateValidate() {
  CURL* curl = handle_->curl;
  SetOpt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  SetOpt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // The extra CA file takes the bundle's place; the system's roots stay
  // trusted through the hashed CA directory, which holds each of them too.
  const std::optional<std::string> extra = Setting("SCAN_HTTP_CA_FILE");
  const std::optional<std::string> dir = Setting("SSL_CERT_DIR");
  const auto& sys_file = handle_->system_ca_file;
  const auto& sys_dir = handle_->system_ca_dir;
  SetOpt(curl, CURLOPT_CAINFO,
         extra ? extra->c_str() : sys_file ? sys_file->c_str() : nullptr);
  SetOpt(curl, CURLOPT_CAPATH, dir ? dir->c_str() : sys_dir ? sys_dir->c_str() : nullptr);
}

void THttpsClient::pagPreparedHeaders(TStringList& Headers) {
  if (!SoapAction.empty()) Headers.Add(SoapAction);
}

std::string THttpsClient::Perform(const std::string& url, const Body& body) {
  ss_.Clear();
  http_res_ = 0;
  EnsureHandle();
  CURL* curl = handle_->curl;
  // libcurl keeps sending credentials once a server has asked for them, to
  // whatever server comes next; a new server starts from a clean handle.
  // Open connections and cookies survive the reset.
  std::string origin = Origin(url);
  if (origin != handle_->origin) {
    if (!handle_->origin.empty()) {
      Curl().easy_reset(curl);
      ApplySettings();
    }
    handle_->origin = std::move(origin);
  }

  TStringList lines;
  lines.Add("Connection: Keep-Alive");
  if (body.kind == Body::kBytes) lines.Add("Content-Type: text/xml;charset=ISO-8859-1");
  lines.Add("Expect:");  // send the body at once, without waiting for "100 Continue"
  pagPreparedHeaders(lines);
  std::unique_ptr<curl_slist, SlistFree> headers;
  for (const std::string& line : lines) {
    if (line.find_first_of("\r\n") != std::string::npos) {
      throw Error("an HTTP header line must not hold a line break");
    }
    curl_slist* grown = Curl().slist_append(headers.get(), Utf8ToAnsi(line).c_str());
    if (grown == nullptr) throw Error("HTTP header list could not be built");
    (void)headers.release();  // `grown` is the same list, one line longer
    headers.reset(grown);
  }

  // Whatever happens, the handle lets go of this request's data.
  struct Release {
    CURL* curl;
    ~Release() {
      Curl().easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
      Curl().easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
      Curl().easy_setopt(curl, CURLOPT_MIMEPOST, nullptr);
      Curl().easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
  } release{curl};

  SetOpt(curl, CURLOPT_URL, url.c_str());
  SetOpt(curl, CURLOPT_CONNECTTIMEOUT,
         SecondsSetting("SCAN_HTTP_CONNECT_TIMEOUT", kDefaultConnectTimeout));
  SetOpt(curl, CURLOPT_TIMEOUT, SecondsSetting("SCAN_HTTP_TIMEOUT", kDefaultTimeout));
  pagCertificateValidate();
  SetOpt(curl, CURLOPT_HTTPHEADER, headers.get());
  switch (body.kind) {
    case Body::kNone:
      SetOpt(curl, CURLOPT_HTTPGET, 1L);
      break;
    case Body::kBytes:
      SetOpt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.bytes.size()));
      SetOpt(curl, CURLOPT_POSTFIELDS, body.bytes.data());
      break;
    case Body::kForm:
      SetOpt(curl, CURLOPT_MIMEPOST, body.form);
      break;
  }

  handle_->error[0] = '\0';
  const CURLcode rc = Curl().easy_perform(curl);
  long status = 0;
  Curl().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  http_res_ = static_cast<int32_t>(status);
  if (rc != CURLE_OK) {
    std::string message = "HTTP request to " + Redacted(url) + " failed: " + Curl().easy_strerror(rc);
    if (handle_->error[0] != '\0') message += std::string(" (") + handle_->error + ")";
    throw HttpError(message);
  }
  ss_.Rewind();
  return AnsiToUtf8(ss_.Bytes());
}

std::string THttpsClient::Get(const std::string& AUrl) { return Perform(AUrl, Body{}); }

std::string THttpsClient::Get(const std::string& AUrl, TMemoryStream& Ms) {
  std::string text = Get(AUrl);
  Ms.Clear();
  Ms.Write(ss_.Bytes());
  Ms.Rewind();
  return text;
}

std::string THttpsClient::Post(const std::string& AUrl, TMemoryStream& ASource) {
  Body body;
  body.kind = Body::kBytes;
  body.bytes = ASource.Remaining();
  std::string text = Perform(AUrl, body);
  ASource.Seek(ASource.Size());
  return text;
}

std::string THttpsClient::Post(const std::string& AUrl, const TStringList& ASource) {
  TMemoryStream source;
  source.Write(Utf8ToAnsi(ASource.Text()));
  source.Rewind();
  return Post(AUrl, source);
}

std::string THttpsClient::PostFile(const std::string& AUrl,
                                   std::unique_ptr<TMemoryStream> ASource,
                                   const std::string& FileName) {
  EnsureHandle();
  std::unique_ptr<curl_mime, MimeFree> form(Curl().mime_init(handle_->curl));
  if (!form) throw Error("HTTP form could not be created");
  curl_mimepart* field = Curl().mime_addpart(form.get());
  curl_mimepart* file = Curl().mime_addpart(form.get());
  if (field == nullptr || file == nullptr) throw Error("HTTP form could not be created");
  CheckForm(Curl().mime_name(field, "upload"));
  CheckForm(Curl().mime_data(field, "Upload", CURL_ZERO_TERMINATED));
  const std::string_view bytes = ASource ? ASource->Remaining() : std::string_view();
  CheckForm(Curl().mime_name(file, "userfile"));
  CheckForm(Curl().mime_filename(file, Utf8ToAnsi(FileName).c_str()));
  CheckForm(Curl().mime_type(file, "application/octet-stream"));
  CheckForm(Curl().mime_data(file, bytes.data(), bytes.size()));
  Body body;
  body.kind = Body::kForm;
  body.form = form.get();
  return Perform(AUrl, body);
}

void THttpsClient::SetDnaPass() {
  handle_->credentials.emplace(Utf8ToAnsi(get_ini("ADUANA.INI", "CONFIG", "USER")),
                               Utf8ToAnsi(get_ini("ADUANA.INI", "CONFIG", "PASS")));
  if (handle_->curl != nullptr) ApplySettings();  // else when it is made
}

}  // namespace scan
