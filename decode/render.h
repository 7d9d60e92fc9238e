#ifndef SCAN_DECODE_RENDER_H_
#define SCAN_DECODE_RENDER_H_

// Pages of a stored scan rendered as PNG with libvips (poppler for PDF),
// as grey rasters for text recognition, and a PDF page's own text.
// The worker never decodes a stored scan itself: every page count and every
// render runs in a child process of its own (util/sandbox.h) that
// re-executes the program and starts libvips afresh (or is forked from a
// fork server that did so and never decoded), and decodes under limits on
// its memory, time, files and system calls; the worker takes its answer or
// kills it.
// In the child, only the loader of the format sniffed from the bytes may run
// (every other loader is blocked, the untrusted ones first of all), a page
// whose decoded size (width x height x bands x bytes per sample) or pixel
// count is beyond the limits is refused from its header alone, and a render
// never enlarges a bitmap and never answers more than kMaxOutputPixels.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "decode/sniff.h"

namespace scan {

// The most pixels a rendered page has: a page asked for W pixels wide is
// at most kMaxOutputPixels / W high.
inline constexpr int64_t kMaxOutputPixels = 8'000'000;

struct RenderLimits {
  int64_t max_pixels = 100'000'000;    // of one page, as stored
  int64_t max_bytes = 128LL << 20;     // one page decoded, as stored
  double seconds = 20;                 // for one page count or render
  int64_t memory = 256LL << 20;        // the most the render child holds
  // The program that is run as the render child: this one.
  std::string program = "/proc/self/exe";
  // Whether render children are forked by a fork server of the calling
  // thread's (util/sandbox.h), whose libraries are up already, and the next
  // one as soon as one is taken: for a process that decodes page after
  // page. Each child still decodes one page.
  bool keep_spare = false;
};

// The limits from the settings SCAN_VIEWER_MAX_PIXELS (default 100
// million), SCAN_VIEWER_MAX_IMAGE_BYTES (default 128 MiB),
// SCAN_VIEWER_RENDER_SECONDS (default 20) and SCAN_VIEWER_RENDER_MEMORY_MIB
// (default 256, at least 64); Error for a value that is no whole number
// within its range.
RenderLimits RenderLimitsSetting();

// An image that will not be rendered: of no format that the viewer
// renders, damaged, beyond a limit, or whose render child failed or was
// killed.
class RenderRefused : public Error {
 public:
  using Error::Error;
};

// A page beyond the document's last.
class NoSuchPage : public RenderRefused {
 public:
  using RenderRefused::RenderRefused;
};

// The number of pages of `bytes` (1 for a single image), counted in a
// render child. Throws RenderRefused as described above.
int PageCount(std::string_view bytes, ImageFormat format, const RenderLimits& limits);

// What a render child cost.
struct RenderCost {
  long peak_rss_kib = 0;  // its peak resident memory
  double seconds = 0;     // from its start to its end
};

// Page `page` (from 1) of `bytes`, rendered in a render child, as PNG
// bytes: `width` pixels wide and as high as its proportions give, within
// kMaxOutputPixels; a bitmap narrower than `width` keeps its own width (a
// PDF page is drawn at the width asked). Throws NoSuchPage for a page
// beyond the last, RenderRefused as described above. `cost`, when given,
// receives what the child cost, whatever its end.
std::string RenderPage(std::string_view bytes, ImageFormat format, int page, int width,
                       const RenderLimits& limits, RenderCost* cost = nullptr);

// The resolution a PDF page is drawn at for recognition, and the most
// pixels such a raster has (an A3 page at that resolution): a larger page
// is drawn, or a bitmap shrunk, to fit.
inline constexpr int kGreyDpi = 300;
inline constexpr int64_t kMaxGreyPixels = 18'000'000;

// A page as 8-bit grey pixels, rows top to bottom, one byte a pixel.
struct GreyPage {
  int width = 0, height = 0;
  int dpi = 0;  // its resolution as stored (kGreyDpi for a PDF page); 0: unknown
  int pages = 0;  // of the whole document, so that no child is started to count them
  std::string pixels;  // width x height bytes
};

// Page `page` (from 1) of `bytes` as a grey raster for recognition, made in
// a render child under the same limits as RenderPage: a bitmap at its own
// resolution (never enlarged; shrunk only to fit kMaxGreyPixels), a PDF
// page drawn at kGreyDpi, transparency flattened on white. Throws
// NoSuchPage for a page beyond the last, RenderRefused as RenderPage does.
GreyPage RenderGreyPage(std::string_view bytes, ImageFormat format, int page,
                        const RenderLimits& limits, RenderCost* cost = nullptr);

// A PDF page's own text, as UTF-8, and the document's page count.
struct PdfText {
  int pages = 0;
  std::string text;  // "" for a page that has none (a scan)
};

// The text layer of page `page` (from 1) of PDF `bytes`, read with poppler
// in a render child under `limits`. Throws NoSuchPage for a page beyond
// the last, RenderRefused for a document poppler cannot read, a locked
// one, or a child that failed or was killed.
PdfText PdfPageText(std::string_view bytes, int page, const RenderLimits& limits);

// The render child's entry: when `argv` is what PageCount, RenderPage,
// RenderGreyPage and PdfPageText run and the standard input the sealed bytes they give, decodes as asked
// under the system call filter, writes the answer to standard output (a
// refusal to standard error) and ends the process; returns at once for any
// other command line, which the program then runs as usual. Call it first
// thing in main(), before anything starts a thread.
void RunRenderChildIfAsked(int argc, char** argv);

// The decoding itself, in the calling process: what the render child runs,
// exposed for the benchmark that compares it with the sandboxed render.
// StartRenderer starts libvips once per process, blocks every loader but
// the TIFF, JPEG, PNG and PDF loaders from memory and keeps no operation
// cache; Error when libvips cannot start.
void StartRenderer();
int PageCountInProcess(std::string_view bytes, ImageFormat format, const RenderLimits& limits);
std::string RenderPageInProcess(std::string_view bytes, ImageFormat format, int page, int width,
                                const RenderLimits& limits);
GreyPage GreyPageInProcess(std::string_view bytes, ImageFormat format, int page,
                           const RenderLimits& limits);
PdfText PdfPageTextInProcess(std::string_view bytes, int page);

}  // namespace scan

#endif  // SCAN_DECODE_RENDER_H_
