#include "platform/url_decode.h"

#include <cstring>

#include "platform/codepage.h"
#include "platform/digits.h"
#include "platform/errors.h"

namespace scan {
std::string UrlDecode(std::string text) {
  // Decoded in place: the bytes never outnumber the characters they come
  // from, and a large body is not copied.
  char* w = text.data();
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    // Move the run of plain characters in one step: the common case is a
    // long stretch of base64 image text between short escapes.
    const char* run = p;
    while (p < end && *p != '%' && *p != '+') ++p;
    if (w != run) std::memmove(w, run, static_cast<size_t>(p - run));
    w += p - run;
    if (p == end) break;
    if (*p == '+') {
      *w++ = ' ';
      ++p;
      continue;
    }
    if (end - p > 1 && p[1] == '%') {
      *w++ = '%';
      p += 2;
      continue;
    }
    if (end - p < 3) {
      throw DecodeError("malformed URL escape: \"%\" needs two hex digits after it");
    }
    const int hi = DigitValue(p[1], 16);
    const int lo = DigitValue(p[2], 16);
    if (hi < 0 || lo < 0) {
      throw DecodeError("malformed URL escape \"" + std::string(p, 3) + "\"");
    }
    *w++ = static_cast<char>(hi * 16 + lo);
    p += 3;
  }
  text.resize(static_cast<size_t>(w - text.data()));
  return SanitizeUtf8(std::move(text));
}

}  // namespace scan
