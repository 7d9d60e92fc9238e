/*
 * Checks format detection from leading bytes, and the building of download names, with tables of
 * inputs and expected results. The two parts share only the ImageFormat values, which also decide
 * a name's extension.
 */
#include "decode/sniff.h"

#include <gtest/gtest.h>

namespace scan {
namespace {

TEST(SniffTest, FormatsByTheirFirstBytes) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes: as a plain C string "II*\0rest" would end after three
  // bytes and equal the case that is cut short. The last case has seven of the eight PNG signature
  // bytes.
  const std::vector<std::pair<std::string_view, ImageFormat>> cases = {
      {"II*\0rest"sv, ImageFormat::kTiff},
      {"MM\0*rest"sv, ImageFormat::kTiff},
      {"\xFF\xD8\xFF\xE0"sv, ImageFormat::kJpeg},
      {"\x89PNG\r\n\x1A\n...."sv, ImageFormat::kPng},
      {"%PDF-1.7"sv, ImageFormat::kPdf},
      {"<svg xmlns="sv, ImageFormat::kUnknown},
      {"<html>"sv, ImageFormat::kUnknown},
      {"II*"sv, ImageFormat::kUnknown},  // cut short
      {""sv, ImageFormat::kUnknown},
      {"\x89PNG\r\n\x1A"sv, ImageFormat::kUnknown},
  };
  for (const auto& [head, format] : cases) {
    EXPECT_EQ(SniffFormat(head), format) << head;
  }
  EXPECT_STREQ(MediaType(ImageFormat::kUnknown), "application/octet-stream");
  EXPECT_STREQ(MediaType(ImageFormat::kPdf), "application/pdf");
}

TEST(SniffTest, SafeFileNames) {
  const std::vector<std::tuple<std::string, ImageFormat, std::string>> cases = {
      {"00120240131123", ImageFormat::kPdf, "00120240131123.pdf"},
      {"../../etc/passwd", ImageFormat::kTiff, "_.._etc_passwd.tif"},
      {"..", ImageFormat::kPng, "document-7.png"},
      {"", ImageFormat::kUnknown, "document-7.bin"},
      {"a\"b\r\nc;d", ImageFormat::kJpeg, "a_b__c_d.jpg"},
      {"\xC3\xA9t\xC3\xA9", ImageFormat::kJpeg, "__t__.jpg"},
      {"name.", ImageFormat::kPng, "name.png"},
      {std::string(300, 'x'), ImageFormat::kPng, std::string(100, 'x') + ".png"},
  };
  // Each byte outside the allowed set becomes "_", so a two-byte "é" gives two. Leading and
  // trailing dots are dropped, and an empty rest becomes "document-" with the number. The
  // 100-character cap leaves out the extension.
  for (const auto& [name, format, expect] : cases) {
    EXPECT_EQ(SafeFileName(name, 7, format), expect) << name;
  }
}

}  // namespace
}  // namespace scan
