#include "platform/codepage.h"

#include <cstdint>
#include <cstring>

namespace scan {
namespace {

// Unicode code points of bytes 0x80..0x9F in Windows-1252; the unassigned
// bytes map to the C1 control of the same value.
constexpr char16_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char32_t ByteToCodePoint(unsigned char b) {
  if (b >= 0x80 && b < 0xA0) return kHigh[b - 0x80];
  return b;
}

// Returns the byte for code point `cp`, or -1 when the code page lacks it.
int CodePointToByte(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<int>(cp);
  for (int i = 0; i < 32; ++i) {
    if (kHigh[i] == cp) return 0x80 + i;
  }
  return -1;
}

// Decodes one UTF-8 sequence at s[i]. On success stores the code point and
// returns its length; on an invalid sequence returns 0 and stores in `len`
// the length of the maximal invalid prefix (at least 1), following the
// Unicode recommendation for U+FFFD substitution.
size_t DecodeOne(std::string_view s, size_t i, char32_t& cp, size_t& bad) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  bad = 1;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t n;
  char32_t min;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2; cp = b0 & 0x1F; min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3; cp = b0 & 0x0F; min = 0x800;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4; cp = b0 & 0x07; min = 0x10000;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  (void)min;
  for (size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) { bad = k; return 0; }
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) { bad = k; return 0; }
    lo = 0x80; hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return n;
}

size_t AsciiPrefix(std::string_view s) {
  size_t i = 0;
  // Word-at-a-time scan: most of the system's text is base64 image data.
  while (i + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsAscii(std::string_view s) { return AsciiPrefix(s) == s.size(); }

std::string AnsiToUtf8(std::string_view ansi, size_t spare) {
  const size_t head = AsciiPrefix(ansi);
  // The exact size first: a large text must be neither copied nor given
  // more memory than it takes.
  size_t size = head;
  for (size_t i = head; i < ansi.size(); ++i) {
    const char32_t cp = ByteToCodePoint(static_cast<unsigned char>(ansi[i]));
    size += cp < 0x80 ? 1 : cp < 0x800 ? 2 : 3;
  }
  std::string out;
  out.reserve(size + spare);
  out.append(ansi.substr(0, head));
  for (size_t i = head; i < ansi.size(); ++i) {
    AppendUtf8(out, ByteToCodePoint(static_cast<unsigned char>(ansi[i])));
  }
  return out;
}

std::string Utf8ToAnsi(std::string_view utf8) {
  const size_t head = AsciiPrefix(utf8);
  std::string out(utf8.substr(0, head));
  if (head == utf8.size()) return out;
  out.reserve(utf8.size());
  size_t i = head;
  while (i < utf8.size()) {
    char32_t cp;
    size_t bad;
    const size_t n = DecodeOne(utf8, i, cp, bad);
    if (n == 0) {
      out.push_back('?');
      i += bad;
      continue;
    }
    const int b = CodePointToByte(cp);
    out.push_back(b < 0 ? '?' : static_cast<char>(b));
    i += n;
  }
  return out;
}

std::string RoundTripAnsi(std::string utf8) {
  // In place: a character either keeps its bytes or becomes one "?".
  size_t i = AsciiPrefix(utf8);
  size_t w = i;
  while (i < utf8.size()) {
    char32_t cp;
    size_t bad;
    const size_t n = DecodeOne(utf8, i, cp, bad);
    if (n == 0 || CodePointToByte(cp) < 0) {
      utf8[w++] = '?';
      i += n == 0 ? bad : n;
      continue;
    }
    std::memmove(utf8.data() + w, utf8.data() + i, n);
    w += n;
    i += n;
  }
  utf8.resize(w);
  return utf8;
}

std::string SanitizeUtf8(std::string bytes) {
  const size_t head = AsciiPrefix(bytes);
  if (head == bytes.size()) return bytes;
  // First check whether anything needs replacing, to avoid a copy.
  size_t i = head;
  bool valid = true;
  while (i < bytes.size()) {
    char32_t cp;
    size_t bad;
    const size_t n = DecodeOne(bytes, i, cp, bad);
    if (n == 0) { valid = false; break; }
    i += n;
  }
  if (valid) return bytes;
  std::string out(bytes.data(), i);
  out.reserve(bytes.size() + 8);
  while (i < bytes.size()) {
    char32_t cp;
    size_t bad;
    const size_t n = DecodeOne(bytes, i, cp, bad);
    if (n == 0) {
      AppendUtf8(out, 0xFFFD);
      i += bad;
    } else {
      out.append(bytes, i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace scan
