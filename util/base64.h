#ifndef SCAN_UTIL_BASE64_H_
#define SCAN_UTIL_BASE64_H_

// Decoding of base64 text (the standard alphabet, "=" padding) that arrives
// in parts, as a stored image does: piece by piece, field by field. A group
// of four characters may be split across parts; the bytes are written out
// as each group completes, so nothing but the output grows with the text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace scan {

class Base64Decoder {
 public:
  // Appends to `out` the bytes of the complete groups that `text` ends.
  // Blanks, tabs and line breaks between characters are skipped. Throws
  // DecodeError naming the character and its position (counted from 0
  // over every part, blanks included) for a character outside the
  // alphabet, a "=" anywhere but in the last two places of the last
  // group, or anything but blanks after that group.
  void Feed(std::string_view text, std::string& out);

  // Ends the text. Throws DecodeError when it stopped inside a group (the
  // text's length, blanks aside, is no multiple of four).
  void Finish() const;

 private:
  uint32_t bits_ = 0;   // the sextets of the group so far
  int have_ = 0;        // characters of the group so far, padding included
  int padding_ = 0;     // "=" in the group so far
  bool ended_ = false;  // a padded group ended the text
  uint64_t position_ = 0;
};

}  // namespace scan

#endif  // SCAN_UTIL_BASE64_H_
