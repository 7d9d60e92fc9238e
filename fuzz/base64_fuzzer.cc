// Base64 decoding of a stored image text, as `scan-admin get --decode`
// reads it: field by field. The text decoded in one part and in parts of
// any size must give the same bytes, or fail at the same character.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/errors.h"
#include "util/base64.h"

namespace {

// The bytes, or the error, of `text` fed in parts of `step` characters.
std::pair<std::optional<std::string>, std::string> Decode(std::string_view text, size_t step) {
  scan::Base64Decoder d;
  std::string out;
  try {
    for (size_t i = 0; i < text.size(); i += step) d.Feed(text.substr(i, step), out);
    d.Finish();
    return {out, ""};
  } catch (const scan::DecodeError& e) {
    return {std::nullopt, e.what()};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 211;  // up to a field and then some
  scan::fuzz::FuzzInput in(data + 1, size - 1);
  const std::string_view text = in.Rest();
  const auto whole = Decode(text, text.size() + 1);
  const auto parts = Decode(text, step);
  scan::fuzz::Check(whole == parts, "decoding in parts differs from decoding whole");
  if (whole.first) {
    size_t chars = 0, pads = 0;
    for (char c : text) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') ++chars;
      if (c == '=') ++pads;
    }
    scan::fuzz::Check(whole.first->size() == chars / 4 * 3 - pads,
                      "decoded size does not follow from the text");
  }
  return 0;
}
