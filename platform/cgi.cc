#include "platform/cgi.h"

#include <malloc.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <exception>

#include "platform/codepage.h"

namespace scan {
namespace {

// Allocator thresholds of a persistent (FastCGI) process; see Initialize.
constexpr int kPersistentMmapThreshold = 256 << 10;
constexpr int kPersistentTrimThreshold = 4 << 20;

std::string EnvValue(const TWebApplication::EnvReader& env, const char* name) {
  const char* v = env ? env(name) : std::getenv(name);
  return v ? v : "";
}

// Reads up to `length` bytes. Unless `bounded` (the length is within a
// limit), the buffer grows with what arrives, not with what CONTENT_LENGTH
// announces: a request that claims gigabytes must not make the process take
// them before a byte is read.
std::string ReadBody(std::FILE* in, unsigned long long length, bool bounded) {
  constexpr unsigned long long kMaxReserve = 16 << 20;  // above any real upload
  std::string body;
  size_t got = 0;
  while (got < length) {
    if (got == body.size()) {
      // Read straight into the buffer: a large body is never copied.
      const unsigned long long first = bounded ? length : kMaxReserve;
      const unsigned long long next = std::min(length, got == 0 ? first : 2ULL * got);
      body.resize(static_cast<size_t>(next));
    }
    const size_t n = std::fread(body.data() + got, 1, body.size() - got, in);
    if (n == 0) break;  // the server sent less than it announced
    got += n;
  }
  body.resize(got);
  return body;
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

TWebResponse ContentTooLarge(unsigned long long length, unsigned long long limit) {
  TWebResponse r;
  r.StatusCode = 413;
  r.ContentType = "text/plain";
  r.Content = "Request body too large: " + std::to_string(length) +
              " bytes; at most " + std::to_string(limit) + " are accepted.\n";
  return r;
}

void WriteHeaders(std::FILE* out, const TWebResponse& r) {
  for (const auto& [name, value] : r.Headers) {
    std::fprintf(out, "%s: %s\r\n", name.c_str(), value.c_str());
  }
}

void WriteResponse(std::FILE* out, const TWebResponse& r) {
  if (r.ContentProducer) {
    std::fprintf(out, "Status: %d %s\r\nContent-Type: %s\r\n", r.StatusCode,
                 ReasonPhrase(r.StatusCode), r.ContentType.c_str());
    WriteHeaders(out, r);
    std::fputs("\r\n", out);
    try {
      r.ContentProducer([out](std::string_view bytes) {
        std::fwrite(bytes.data(), 1, bytes.size(), out);
      });
    } catch (const std::exception& e) {
      std::fprintf(stderr, "response body cut short: %s\n", e.what());
    }
    std::fflush(out);
    return;
  }
  const std::string body = Utf8ToAnsi(r.Content);
  std::fprintf(out, "Status: %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n",
               r.StatusCode, ReasonPhrase(r.StatusCode), r.ContentType.c_str(),
               body.size());
  WriteHeaders(out, r);
  std::fputs("\r\n", out);
  std::fwrite(body.data(), 1, body.size(), out);
  std::fflush(out);
}

}  // namespace

bool TWebRequest::ContentIsUtf8() const {
  std::string ct = ContentType;
  for (char& c : ct) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return ct.find("CHARSET") != std::string::npos &&
         ct.find("UTF-8") != std::string::npos;
}

std::string TWebRequest::TakeContent() {
  std::string raw = std::move(RawContent);
  RawContent.clear();
  if (ContentIsUtf8()) return SanitizeUtf8(std::move(raw));
  if (IsAscii(raw)) return raw;
  return AnsiToUtf8(raw, kContentRoom);
}

std::string TWebRequest::Content() const {
  if (ContentIsUtf8()) return SanitizeUtf8(RawContent);
  return AnsiToUtf8(RawContent, kContentRoom);
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string ServerErrorPage(std::string_view message) {
  return "<html><head><title>Internal Server Error</title></head><body>"
         "<h1>Internal Server Error</h1><p>" +
         HtmlEscape(message) + "</p></body></html>";
}

void TWebApplication::Initialize() {
  if (IsFastCgi()) {
    // Fixed thresholds (setting them stops the allocator from raising them
    // by itself): a block of a request body's or an image's size gets a
    // mapping of its own, returned to the system when it is freed, and the
    // heap gives back a free top beyond a few MiB.
    mallopt(M_MMAP_THRESHOLD, kPersistentMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, kPersistentTrimThreshold);
    return;
  }
  // Blocks up to the largest threshold the allocator takes come from the
  // heap instead of mappings of their own, and the heap is never trimmed,
  // so that a freed request body serves the allocations after it.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
}

int TWebApplication::Run(std::FILE* in, std::FILE* out, const EnvReader& env) {
  TWebRequest request;
  request.Method = EnvValue(env, "REQUEST_METHOD");
  request.PathInfo = EnvValue(env, "PATH_INFO");
  request.Query = EnvValue(env, "QUERY_STRING");
  request.ContentType = EnvValue(env, "CONTENT_TYPE");
  request.IfNoneMatch = EnvValue(env, "HTTP_IF_NONE_MATCH");
  request.Host = EnvValue(env, "HTTP_HOST");
  request.ServerAddr = EnvValue(env, "SERVER_ADDR");
  request.ServerPort = EnvValue(env, "SERVER_PORT");
  request.Https = EnvValue(env, "HTTPS") == "on";
  const long long length = std::strtoll(EnvValue(env, "CONTENT_LENGTH").c_str(), nullptr, 10);
  if (length > 0) request.ContentLength = static_cast<unsigned long long>(length);
  TWebResponse response;
  // Lives until the response is sent: a body producer may refer to it.
  std::unique_ptr<TWebModule> module;
  try {
    const unsigned long long announced = request.ContentLength;
    const unsigned long long limit = limit_ ? limit_() : ULLONG_MAX;
    if (announced > limit) {
      response = ContentTooLarge(announced, limit);
      if (rejected_) rejected_(announced, limit, response);
    } else {
      // Within a limit the announced length is taken at once: growing the
      // buffer would copy the body and touch twice its memory.
      if (announced > 0) request.RawContent = ReadBody(in, announced, limit_ != nullptr);
      module = factory_();
      module->HandleRequest(request, response);
    }
  } catch (const std::exception& e) {
    response = TWebResponse();
    response.StatusCode = 500;
    response.Content = ServerErrorPage(e.what());
  }
  WriteResponse(out, response);
  return response.StatusCode;
}

}  // namespace scan
