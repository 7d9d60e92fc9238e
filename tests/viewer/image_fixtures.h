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

// The width and height of an image, read by libvips.
struct ImageSize2 {
  int width = 0, height = 0;
};
ImageSize2 ImageDimensions(std::string_view bytes);

}  // namespace scan::testing

#endif  // SCAN_TESTS_VIEWER_IMAGE_FIXTURES_H_
