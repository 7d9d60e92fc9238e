#ifndef SCAN_VIEWER_RENDER_H_
#define SCAN_VIEWER_RENDER_H_

// Pages of a stored scan rendered as PNG with libvips. Only the loader of
// the format sniffed from the bytes may run (every other loader is blocked,
// the untrusted ones first of all), and each render is bounded: a page of
// more pixels than the limit is refused before it is decoded, and a render
// that outlasts its time is stopped, so that a decompression bomb costs a
// worker neither its memory nor its time.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "viewer/sniff.h"

namespace scan {

struct RenderLimits {
  int64_t max_pixels = 100'000'000;  // of one page, as stored
  double seconds = 20;               // for one render
};

// The limits from the settings SCAN_VIEWER_MAX_PIXELS (default 100
// million) and SCAN_VIEWER_RENDER_SECONDS (default 20); Error for a value
// that is no whole number of at least 1.
RenderLimits RenderLimitsSetting();

// An image that will not be rendered: of no format that the viewer
// renders, damaged, beyond the pixel limit or beyond the time limit.
class RenderRefused : public Error {
 public:
  using Error::Error;
};

// Starts libvips once per process: blocks every loader but the TIFF, JPEG,
// PNG and PDF loaders from memory, and keeps no operation cache (nothing of
// one request may reach the next). Throws Error when libvips cannot start.
void StartRenderer();

// The number of pages of `bytes` (1 for a single image).
int PageCount(std::string_view bytes, ImageFormat format, const RenderLimits& limits);

// Page `page` (from 1) of `bytes`, `width` pixels wide and as high as its
// proportions give, as PNG bytes. Throws RenderRefused as described above,
// also for a page beyond the last.
std::string RenderPage(std::string_view bytes, ImageFormat format, int page, int width,
                       const RenderLimits& limits);

}  // namespace scan

#endif  // SCAN_VIEWER_RENDER_H_
