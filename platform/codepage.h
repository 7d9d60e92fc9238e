#ifndef SCAN_PLATFORM_CODEPAGE_H_
#define SCAN_PLATFORM_CODEPAGE_H_

// The system's "ANSI code page": Windows-1252, with the five bytes that
// code page leaves unassigned (0x81, 0x8D, 0x8F, 0x90, 0x9D) mapped to the
// C1 control characters of the same value, as Windows maps them.
//
// Text inside the system is UTF-8 held in std::string; these functions are
// the only crossings between that and single-byte text.

#include <cstddef>
#include <string>
#include <string_view>

namespace scan {

// Decodes single-byte text: each byte becomes exactly one character. The
// result takes exactly the memory it needs, plus room for `spare` more
// bytes.
std::string AnsiToUtf8(std::string_view ansi, size_t spare = 0);

// Encodes text in the code page. A character the code page lacks becomes
// "?" (one "?" per character). Invalid UTF-8 in `utf8` counts as a
// character the code page lacks.
std::string Utf8ToAnsi(std::string_view utf8);

// Text passed through the code page and back: every character the code
// page lacks becomes "?". Same as AnsiToUtf8(Utf8ToAnsi(utf8)), but works
// in the buffer of `utf8` and never copies it.
std::string RoundTripAnsi(std::string utf8);

// Reads bytes as UTF-8: each maximal invalid sequence becomes U+FFFD.
// Returns the input unchanged when it is valid UTF-8.
std::string SanitizeUtf8(std::string bytes);

// Appends the UTF-8 bytes of the code point `cp` (at most U+10FFFF) to
// `out`.
void AppendUtf8(std::string& out, char32_t cp);

// True when every byte of `s` is below 0x80.
bool IsAscii(std::string_view s);

}  // namespace scan

#endif  // SCAN_PLATFORM_CODEPAGE_H_
