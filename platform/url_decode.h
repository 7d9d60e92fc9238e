#ifndef SCAN_PLATFORM_URL_DECODE_H_
#define SCAN_PLATFORM_URL_DECODE_H_

// URL decoding of a form-encoded text, as the web framework does it.

#include <string>
#include <string_view>

namespace scan {

// Decodes `text`: "+" gives a blank, "%%" one "%", "%" and two hex digits
// (either case) the byte of that value; any other character stands for its
// own UTF-8 bytes. The bytes are then read as UTF-8, each invalid sequence
// giving U+FFFD. Throws DecodeError for a "%" followed by fewer than two
// characters or by a character that is no hex digit. Works in the buffer of
// `text` (the result is never longer), so pass a large text by std::move.
std::string UrlDecode(std::string text);

}  // namespace scan

#endif  // SCAN_PLATFORM_URL_DECODE_H_
