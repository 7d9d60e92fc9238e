#ifndef SCAN_BENCH_BENCH_CLIENT_H_
#define SCAN_BENCH_BENCH_CLIENT_H_

// The client side of the service benchmarks: an HTTP poster over libcurl,
// readers of the reply envelope, a clock, and generated image texts.

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace scan::bench {

// Posts request bodies over one kept-alive HTTP connection, as a form post,
// and reads the whole reply.
class HttpPoster {
 public:
  // `timeout_s` bounds each request as a whole.
  explicit HttpPoster(long timeout_s = 120);
  ~HttpPoster();
  HttpPoster(const HttpPoster&) = delete;
  HttpPoster& operator=(const HttpPoster&) = delete;

  // Posts `body` to `url`. Returns the HTTP status, or 0 when no answer
  // came (the reason is then in `reply`).
  int Post(const std::string& url, std::string_view body, std::string& reply);

 private:
  CURL* curl_;
  curl_slist* headers_ = nullptr;
};

// The result code of a "Respuesta" envelope, or -1 when `reply` is none.
int ReplyCode(std::string_view reply);

// The id in a code-0 envelope's "Image Id: " description, or -1.
int ReplyId(std::string_view reply);

// Posts `body` to `url` once; throws (naming the server `name`) unless the
// answer is a code-0 envelope. Returns the id it gives.
int PostOk(HttpPoster& client, std::string_view name, const std::string& url,
           std::string_view body);

// Requests per second for `total` posts of `body` to `url` over
// `connections` kept-alive connections at once; throws as PostOk does when
// any answer is no success.
double PostThroughput(std::string_view name, const std::string& url, const std::string& body,
                      int total, int connections);

// Seconds on the monotonic clock.
double Now();

// `chars` characters of base64 text, as a scanned image travels, made from
// `seed`: the same seed and length give the same text.
std::string ImageText(size_t chars, uint64_t seed);

}  // namespace scan::bench

#endif  // SCAN_BENCH_BENCH_CLIENT_H_
