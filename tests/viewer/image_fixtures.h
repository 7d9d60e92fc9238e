#ifndef SCAN_TESTS_VIEWER_IMAGE_FIXTURES_H_
#define SCAN_TESTS_VIEWER_IMAGE_FIXTURES_H_

// Scans for the viewer's tests, made at test time: libvips writes the
// TIFF (one page, several pages, CCITT fax), JPEG and PNG files; a PDF and
// a decompression bomb are written by hand.

#include <string>
#include <string_view>
#include <vector>

namespace scan::testing {

// An image `width` x `height` with a few shapes, `pages` pages high when
// `pages` > 1 (TIFF only), in the format of `suffix` (".png", ".jpg",
// ".tif"); `fax` gives a one-bit TIFF in CCITT group 4.
std::string MakeImage(const char* suffix, int width, int height, int pages = 1,
                      bool fax = false);

// A PDF of `pages` pages, each `width` x `height` points, with a filled
// rectangle.
std::string MakePdf(int pages, int width, int height);

// A PNG of `side` x `side` one-bit pixels, all zero: small to store, huge
// to decode.
std::string MakePngBomb(int side);

// An interlaced (Adam7) 16-bit RGBA PNG of `side` x `side` pixels, all
// zero: under a megabyte stored for side 10000, 800 MB decoded.
std::string MakeInterlacedPngBomb(int side);

// A progressive JPEG whose header says `side` x `side` pixels in three
// components (the scans that follow are a small image's): a decoder holds
// the coefficients of the whole image before it draws a row.
std::string MakeProgressiveJpegBomb(int side);

// A one-page PDF whose page draws form 1, and form k draws form k + 1
// `fanout` times, down to form `depth`: fanout^depth drawings from a few
// hundred bytes.
std::string MakeNestedFormPdf(int depth, int fanout);

// A TIFF of `pages` pages of 8 x 8 pixels.
std::string MakeManyPageTiff(int pages);

// Pages of text for recognition: each text of `pages` (lines separated by
// "\n", UTF-8) drawn in DejaVu Sans 11 pt at 300 dpi, black on a white
// page 1800 pixels wide; in the format of `suffix` (".png", ".jpg",
// ".tif", one page a text for a TIFF), `fax` a one-bit TIFF in CCITT
// group 4. The resolution, 300 dpi, is in the file.
std::string MakeTextImage(const char* suffix, const std::vector<std::string>& pages,
                          bool fax = false);

// A PDF of one page that is a JPEG of MakeTextImage's page of `text`, and
// nothing else (a scan, no text layer).
std::string MakeScannedPdf(const std::string& text);

// A PDF whose pages carry `pages` as text (Helvetica, WinAnsi encoding:
// Latin-1 letters only), one line a text line.
std::string MakeTextPdf(const std::vector<std::string>& pages);

// A PNG of `width` x `height` RGBA pixels, every one transparent black.
std::string MakeTransparentPng(int width, int height);

// The width and height of an image, read by libvips.
struct ImageSize2 {
  int width = 0, height = 0;
};
ImageSize2 ImageDimensions(std::string_view bytes);

}  // namespace scan::testing

#endif  // SCAN_TESTS_VIEWER_IMAGE_FIXTURES_H_
