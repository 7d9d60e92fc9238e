#include "util/funciones_xml.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/codepage.h"
#include "platform/digits.h"
#include "util/utf8.h"

namespace scan {
namespace {

// The exact lookup first, then the lenient one.
XmlNode FindChild(XmlNode nodo, std::string_view nombre_nodo) {
  XmlNode c = nodo.ChildByName(nombre_nodo);
  return c.IsNull() ? IXMLFind_Child_Node(nodo, nombre_nodo) : c;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

size_t SkipBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return i;
}

int32_t ScanInt(std::string_view s) {
  constexpr uint64_t kMaxMagnitude = uint64_t{1} << 31;  // of -2147483648
  const size_t n = s.size();
  size_t i = SkipBlanks(s);
  bool negative = false;
  if (i < n && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  int base = 10;
  if (i < n && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < n && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  uint64_t magnitude = 0;
  bool any = false;
  for (int d; i < n && (d = DigitValue(s[i], base)) >= 0; ++i) {
    any = true;
    // Once past the range the value is lost either way; stop growing it.
    if (magnitude <= kMaxMagnitude) magnitude = magnitude * base + d;
  }
  if (any && i == n && negative) {
    if (magnitude > kMaxMagnitude) return 0;
    return static_cast<int32_t>(-static_cast<int64_t>(magnitude));
  }
  // A whole positive number, or the digits before the stop, unsigned.
  return magnitude < kMaxMagnitude ? static_cast<int32_t>(magnitude) : 0;
}

// `text` (digits, sign, point, exponent, as validated by the caller) as a
// double; 0 when out of range.
double ParseDouble(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v,
                                 std::chars_format::general);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() ? v : 0;
}

double ScanReal(std::string_view s) {
  const size_t n = s.size();
  const size_t start = SkipBlanks(s);
  size_t i = start;
  std::string digits;  // every digit consumed, in case the text stops short
  auto take_digits = [&] {
    const size_t from = i;
    while (i < n && IsDigit(s[i])) digits.push_back(s[i++]);
    return i > from;
  };
  if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
  bool mantissa = take_digits();
  if (i < n && s[i] == '.') {
    ++i;
    mantissa |= take_digits();
  }
  bool complete = mantissa;
  if (mantissa && i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
    complete = take_digits();
  }
  if (complete && i == n) return ParseDouble(s.substr(start));
  return digits.empty() ? 0 : ParseDouble(digits);
}

}  // namespace

std::string_view IXmlValorStrView(XmlNode nodo, std::string_view nombre_nodo) {
  return Trim(FindChild(nodo, nombre_nodo).Text());
}

std::string IXmlValorStr(XmlNode nodo, std::string_view nombre_nodo) {
  return std::string(IXmlValorStrView(nodo, nombre_nodo));
}

int32_t IXmlValorInt(XmlNode nodo, std::string_view nombre_nodo) {
  return ScanInt(EscXml(FindChild(nodo, nombre_nodo).Text(), 0));
}

double IXmlValorReal(XmlNode nodo, std::string_view nombre_nodo) {
  return ScanReal(EscXml(FindChild(nodo, nombre_nodo).Text(), 0));
}

TDateTime IXmlValorDate(XmlNode nodo, std::string_view nombre_nodo,
                        std::string_view formatDate) {
  const std::string_view text = Utf8Left(nodo.ChildByName(nombre_nodo).Text(), 10);
  if (formatDate == "yyyy-MM-dd" || formatDate == "yyyy/MM/dd") {
    std::string digits(Utf8Mid(text, 0, 4));
    digits.append(Utf8Mid(text, 5, 2));
    digits.append(Utf8Mid(text, 8, 2));
    return strYYYYMMDDtodate(digits);
  }
  return strYYYYMMDDtodate(text);
}

XmlNode IXMLFind_Child_Node(XmlNode Root, std::string_view Nodename) {
  if (Root.IsNull()) return XmlNode();
  XmlNode found;
  for (XmlNode c = Root.FirstChild(); !c.IsNull(); c = c.NextSibling()) {
    // Text, CDATA and comment nodes carry no name to match.
    if (c.Name().empty()) continue;
    // The last match wins: the scan runs to the end.
    if (AsciiIEquals(NodeName_sin_NS(c.Name()), Nodename)) found = c;
  }
  return found;
}

std::string NodeName_sin_NS(std::string_view NodeName) {
  if (NodeName.find(':') == std::string_view::npos) return std::string(NodeName);
  return saco_campo(NodeName, 2, U':', U'\0', false);
}

std::string saco_campo(std::string_view s, int i, char32_t del,
                       char32_t /*escape*/, bool cortar) {
  if (s.empty() || i < 1) return "";
  std::string d;
  AppendUtf8(d, del);
  // UTF-8 is self-synchronising, so matching the delimiter's bytes anywhere
  // only ever matches whole characters.
  bool comilla = false;
  int field = 1;
  std::string out;
  size_t p = 0;
  while (p < s.size()) {
    const char c = s[p];
    if (c == '"') {
      comilla = !comilla;  // quotes never reach a field
      ++p;
      continue;
    }
    size_t sep = 0;
    if (c == '|') {
      sep = 1;
    } else if (!comilla && s.substr(p, d.size()) == d) {
      sep = d.size();
    }
    if (sep > 0) {
      if (field == i) break;
      ++field;
      p += sep;
      continue;
    }
    if (field == i) out.push_back(c);
    ++p;
  }
  if (field < i) return "";
  return cortar ? std::string(Trim(out)) : out;
}

std::string EscXml(std::string_view source, int largo) {
  // Applied in order; the later steps rely on the earlier ones (a lone "Ã"
  // is folded only after the two-character sequences that begin with it).
  static constexpr std::pair<std::string_view, std::string_view> kSteps[] = {
      {"&", "&amp;"},
      {"<", ""},
      {">", ""},
      {"\xC3\x81", "A"},  // Á
      {"\xC3\x89", "E"},  // É
      {"\xC3\x8D", "I"},  // Í
      {"\xC3\x93", "O"},  // Ó
      {"\xC3\x9A", "U"},  // Ú
      {"\xC3\xA1", "a"},  // á
      {"\xC3\xA9", "e"},  // é
      {"\xC3\xAD", "i"},  // í
      {"\xC3\xB3", "o"},  // ó
      {"\xC3\xBA", "u"},  // ú
      {"\xC3\x91", "N"},  // Ñ
      {"\xC3\xB1", "n"},  // ñ
      {"\xC3\x83\xC2\xB1", "n"},      // Ã± (ñ misread)
      {"\xC3\x83\xC2\xB3", "o"},      // Ã³ (ó misread)
      {"\xC3\x83\xC2\xAD", "i"},      // Ã + soft hyphen (í misread)
      {"\xC3\x83\xE2\x80\x98", "N"},  // Ã‘ (Ñ misread)
      {"\n", ""},
      {"\r", ""},
      {"\xC3\x83", "A"},  // Ã
      {"\xC2\x81", ""},   // U+0081
  };
  std::string s(source);
  for (const auto& [find, replace] : kSteps) ReplaceAll(s, find, replace);
  std::string_view v = s;
  if (largo > 0) v = Utf8Left(v, static_cast<size_t>(largo));
  v = Trim(v);
  if (v.size() == s.size()) return s;
  return std::string(v);
}

TDateTime strYYYYMMDDtodate(std::string_view s) {
  static const FormatSettings kDayMonthYear{"dd/MM/yyyy", '/', ':'};
  return strYYYYMMDDtodate(s, kDayMonthYear);
}

TDateTime strYYYYMMDDtodate(std::string_view s, const FormatSettings& fs) {
  std::string text(Utf8Mid(s, 6, 2));
  text.push_back('/');
  text.append(Utf8Mid(s, 4, 2));
  text.push_back('/');
  text.append(Utf8Mid(s, 0, 4));
  TDateTime value = 0;
  return TryStrToDate(text, value, fs) ? value : 0;
}

namespace {

// What the character at text[p] becomes in XML element text, or nullptr
// when it stays; `length` is the number of bytes it replaces.
const char* XmlTextReplacement(std::string_view text, size_t p, size_t& length) {
  const unsigned char c = static_cast<unsigned char>(text[p]);
  length = 1;
  if (c == '&') return "&amp;";
  if (c == '<') return "&lt;";
  if (c == '>') return "&gt;";
  // No XML 1.0 document may hold these, not even escaped.
  if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return "?";
  if (c == 0xEF && (text.substr(p + 1, 2) == "\xBF\xBE" ||
                    text.substr(p + 1, 2) == "\xBF\xBF")) {
    length = 3;  // U+FFFE, U+FFFF: no characters in XML 1.0
    return "?";
  }
  return nullptr;
}

}  // namespace

void AppendEscapedXmlText(std::string& out, std::string_view text) {
  // Copies the runs between special characters whole: the text can be a
  // whole request body.
  size_t last = 0;
  for (size_t p = 0; p < text.size(); ++p) {
    size_t length;
    const char* replacement = XmlTextReplacement(text, p, length);
    if (replacement == nullptr) continue;
    out.append(text, last, p - last);
    out.append(replacement);
    p += length - 1;
    last = p + 1;
  }
  out.append(text, last);
}

void WrapEscapedXmlText(std::string_view before, std::string& text,
                        std::string_view after) {
  // First the replacements that do not lengthen the text, front to back;
  // then the ones that do, back to front, each byte moved once and never
  // onto one not yet read.
  size_t w = 0;
  for (size_t p = 0; p < text.size(); ++p) {
    size_t length;
    const char* replacement = XmlTextReplacement(text, p, length);
    if (replacement != nullptr && std::strlen(replacement) <= length) {
      for (const char* r = replacement; *r != '\0'; ++r) text[w++] = *r;
      p += length - 1;
    } else {
      text[w++] = text[p];
    }
  }
  text.resize(w);
  // What is left to replace are single bytes; each is judged alone, as the
  // bytes after it may already be overwritten in the pass below.
  auto byte_replacement = [&text](size_t p) {
    size_t length;
    return XmlTextReplacement(std::string_view(text.data() + p, 1), 0, length);
  };
  size_t growth = 0;
  for (size_t p = 0; p < w; ++p) {
    if (const char* replacement = byte_replacement(p)) growth += std::strlen(replacement) - 1;
  }
  const size_t n = w;
  text.resize(before.size() + n + growth + after.size());
  size_t end = text.size() - after.size();
  after.copy(text.data() + end, after.size());
  for (size_t r = n; r-- > 0;) {
    const char* replacement = byte_replacement(r);
    if (replacement == nullptr) {
      text[--end] = text[r];
    } else {
      const size_t k = std::strlen(replacement);
      end -= k;
      std::memcpy(text.data() + end, replacement, k);
    }
  }
  before.copy(text.data(), before.size());
}

}  // namespace scan
