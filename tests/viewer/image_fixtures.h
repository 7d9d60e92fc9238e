#ifndef SCAN_TESTS_VIEWER_IMAGE_FIXTURES_H_
#define SCAN_TESTS_VIEWER_IMAGE_FIXTURES_H_

// Scans for the viewer's tests, made at test time: libvips writes the
// TIFF (one page, several pages, CCITT fax), JPEG and PNG files; a PDF and
// a decompression bomb are written by hand.

#include <string>
#include <string_view>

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

// The width and height of an image, read by libvips.
struct ImageSize2 {
  int width = 0, height = 0;
};
ImageSize2 ImageDimensions(std::string_view bytes);

}  // namespace scan::testing

#endif  // SCAN_TESTS_VIEWER_IMAGE_FIXTURES_H_
