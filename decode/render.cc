#include "decode/render.h"

#include <fcntl.h>
#include <iconv.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <gmodule.h>
#include <vips/vips.h>
#include <vips/vector.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/sandbox.h"
#include "util/settings.h"

namespace scan {
namespace {

// The private first argument of the render child.
constexpr const char* kChildFlag = "--scan-render-child";

// The child's exit codes besides 0 (the answer is on standard output).
constexpr int kRefused = 1, kNoPage = 2;

// The loaders from memory that may run, one per format the viewer renders.
const char* LoaderOf(ImageFormat format) {
  switch (format) {
    case ImageFormat::kTiff: return "VipsForeignLoadTiffBuffer";
    case ImageFormat::kJpeg: return "VipsForeignLoadJpegBuffer";
    case ImageFormat::kPng: return "VipsForeignLoadPngBuffer";
    case ImageFormat::kPdf: return "VipsForeignLoadPdfBuffer";
    case ImageFormat::kUnknown: break;
  }
  return nullptr;
}

struct ImageUnref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using ImagePtr = std::unique_ptr<VipsImage, ImageUnref>;

// libvips's message for its last failure, taken out of its buffer.
std::string VipsMessage() {
  std::string message = vips_error_buffer();
  vips_error_clear();
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
    message.pop_back();
  }
  return message.empty() ? "libvips failed" : message;
}

// Checks that libvips would choose the sniffed format's loader for the
// bytes (never another one), and opens the header of page `page` (from 1)
// without decoding pixels.
ImagePtr OpenPage(std::string_view bytes, ImageFormat format, int page) {
  const char* loader = LoaderOf(format);
  if (!loader) throw RenderRefused("the image is of no format the viewer renders");
  const char* found = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  if (!found || std::string_view(found) != loader) {
    vips_error_clear();
    throw RenderRefused("the image's format cannot be read");
  }
  // The loader called by name, so that nothing else gets the bytes.
  VipsImage* image = nullptr;
  void* data = const_cast<char*>(bytes.data());
  int failed = 0;
  switch (format) {
    case ImageFormat::kTiff:
      failed = vips_tiffload_buffer(data, bytes.size(), &image, "page", page - 1, nullptr);
      break;
    case ImageFormat::kPdf:
      failed = vips_pdfload_buffer(data, bytes.size(), &image, "page", page - 1, nullptr);
      break;
    case ImageFormat::kJpeg:
      failed = vips_jpegload_buffer(data, bytes.size(), &image, nullptr);
      break;
    default:
      failed = vips_pngload_buffer(data, bytes.size(), &image, nullptr);
      break;
  }
  if (failed) throw RenderRefused("the image cannot be read: " + VipsMessage());
  return ImagePtr(image);
}

// The number of pages the header tells. libvips's own getter answers 1 for
// 10,000 pages or more; the viewer shows the real count.
int PagesOf(VipsImage* head) {
  int pages = 1;
  if (vips_image_get_typeof(head, VIPS_META_N_PAGES) &&
      vips_image_get_int(head, VIPS_META_N_PAGES, &pages) != 0) {
    vips_error_clear();
    pages = 1;
  }
  return std::max(1, pages);
}

// Refuses a page whose decoding would hold more than the limits allow,
// from its header alone: its pixels, and its bytes, width x height x bands
// x bytes per sample. A progressive JPEG holds every coefficient of the
// image (two bytes a sample) while it decodes, whatever the render's size;
// an interlaced PNG the whole image.
void CheckSize(VipsImage* head, int page, const RenderLimits& limits) {
  const int64_t width = vips_image_get_width(head), height = vips_image_get_height(head);
  const int64_t pixels = width * height;  // each at most VIPS_MAX_COORD
  const std::string which = "page " + std::to_string(page);
  if (pixels > limits.max_pixels) {
    throw RenderRefused(which + " has " + std::to_string(pixels) + " pixels, more than the " +
                        std::to_string(limits.max_pixels) + " the viewer renders");
  }
  int64_t sample = static_cast<int64_t>(vips_format_sizeof(vips_image_get_format(head)));
  int progressive = 0;
  if (vips_image_get_typeof(head, "jpeg-multiscan") &&
      vips_image_get_int(head, "jpeg-multiscan", &progressive) == 0 && progressive) {
    sample = std::max<int64_t>(sample, 2);
  }
  const __int128 bytes = static_cast<__int128>(pixels) * vips_image_get_bands(head) * sample;
  if (bytes > limits.max_bytes) {
    throw RenderRefused(which + " takes " + std::to_string(static_cast<long long>(
                                                std::min<__int128>(bytes, INT64_MAX))) +
                        " bytes decoded, more than the " + std::to_string(limits.max_bytes) +
                        " the viewer renders");
  }
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

bool ParseInt(const char* text, int64_t& value) {
  const char* end = text + std::strlen(text);
  auto [at, ec] = std::from_chars(text, end, value);
  return ec == std::errc() && at == end;
}

void DropLogMessage(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// What a render child is asked: "count", "render", "grey" or "text", the
// format, the page (from 1) and the width, as InChild writes them.
struct Job {
  std::string mode;
  ImageFormat format = ImageFormat::kUnknown;
  int page = 1, width = 1;
};

Job ParseJob(std::string_view text) {
  std::vector<std::string> words;
  for (size_t at = 0; at <= text.size();) {
    const size_t end = std::min(text.find(' ', at), text.size());
    words.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  int64_t n[3];
  bool numbers = words.size() == 4;
  for (int k = 0; numbers && k < 3; ++k) numbers = ParseInt(words[1 + k].c_str(), n[k]);
  const bool mode = words.size() == 4 && (words[0] == "count" || words[0] == "render" ||
                                          words[0] == "grey" || words[0] == "text");
  if (!numbers || !mode || n[0] < 0 ||
      n[0] > static_cast<int>(ImageFormat::kPdf) || n[1] < 1 || n[1] > INT32_MAX || n[2] < 1 ||
      n[2] > INT32_MAX) {
    throw Error("the render child was given no job of its own");
  }
  return {words[0], static_cast<ImageFormat>(n[0]), static_cast<int>(n[1]),
          static_cast<int>(n[2])};
}

// The options every render child of `limits` starts with: what the job
// does not change.
SandboxOptions ChildOptions(const RenderLimits& limits) {
  SandboxOptions options;
  options.argv = {limits.program, kChildFlag, std::to_string(limits.max_pixels),
                  std::to_string(limits.max_bytes), std::to_string(limits.memory)};
  // Nothing a decoder needs is in the environment; only the locale, libvips's
  // thread count and the sanitizers' options are passed on.
  options.keep_env = {"LANG", "LC_ALL", "LC_CTYPE", "VIPS_CONCURRENCY",
                      "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};
  // Room for the program's libraries while it starts (about 150 MiB mapped,
  // mostly shared and never resident); the child then caps itself at
  // limits.memory held (CapSandboxMemory).
  options.address_space = limits.memory + (512LL << 20);
  options.seconds = limits.seconds;
  // The larger answer: a rendered page's PNG, or a grey raster, plus its
  // first line.
  options.max_output =
      static_cast<size_t>(std::max(kMaxOutputPixels * 4, kMaxGreyPixels)) + (1 << 20);
  return options;
}

// A render child for `limits`: the one started ahead when it was started
// with the same options and still waits, else a new one. With
// limits.keep_spare the children are forked by this thread's fork server,
// whose libraries are up already, and the next one is forked at once, so
// that it is ready when the next page is asked for.
std::unique_ptr<SandboxedChild> TakeChild(const RenderLimits& limits) {
  // Declared in this order, so that a thread's spare goes before its server.
  thread_local std::unique_ptr<SandboxForkServer> server;
  thread_local std::unique_ptr<SandboxedChild> spare;
  const SandboxOptions options = ChildOptions(limits);
  std::unique_ptr<SandboxedChild> child = std::move(spare);
  if (child && !(child->options() == options && child->Waiting())) child.reset();
  if (!limits.keep_spare) return child ? std::move(child) : std::make_unique<SandboxedChild>(options);
  try {
    if (!server || !(server->options() == options) || !server->Alive()) {
      child.reset();  // forked by the server about to go
      server = std::make_unique<SandboxForkServer>(options);
    }
    if (!child) child = std::make_unique<SandboxedChild>(*server);
    spare = std::make_unique<SandboxedChild>(*server);
  } catch (const Error&) {
    // A server that went (its CPU time spent) or cannot fork: the next
    // call starts another; this page gets a child of its own.
    spare.reset();
    child.reset();
    server.reset();
    child = std::make_unique<SandboxedChild>(options);
  }
  return child;
}

// What a job of `mode` does, for a message.
std::string JobName(std::string_view mode, int page) {
  if (mode == "count") return "counting the pages";
  if (mode == "text") return "reading the text of page " + std::to_string(page);
  return "rendering page " + std::to_string(page);
}

// Runs a render child for `mode` and returns its answer, or throws what
// its end means.
std::string InChild(const char* mode, std::string_view bytes, ImageFormat format, int page,
                    int width, const RenderLimits& limits, RenderCost* cost) {
  if (!LoaderOf(format)) throw RenderRefused("the image is of no format the viewer renders");
  const std::string job = std::string(mode) + " " + std::to_string(static_cast<int>(format)) +
                          " " + std::to_string(page) + " " + std::to_string(width);
  const SandboxResult r = TakeChild(limits)->Run(job, bytes);
  if (cost) *cost = {r.peak_rss_kib, r.seconds};
  if (r.ok()) return r.output;
  std::string message = r.message;
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  const std::string what = JobName(mode, page);
  if (r.end == SandboxResult::End::kExited && r.exit_code == kNoPage) throw NoSuchPage(message);
  if (r.end == SandboxResult::End::kExited && r.exit_code == kRefused && !message.empty()) {
    throw RenderRefused(message);
  }
  if (r.end == SandboxResult::End::kDeadline) {
    throw RenderRefused(what + " took longer than " +
                        std::to_string(static_cast<long long>(limits.seconds)) + " seconds");
  }
  throw RenderRefused(what + " failed: the decoder was " + r.Describe());
}

}  // namespace

RenderLimits RenderLimitsSetting() {
  RenderLimits limits;
  limits.max_pixels = SettingNumber("SCAN_VIEWER_MAX_PIXELS", limits.max_pixels, 1, "pixels");
  limits.max_bytes =
      SettingNumber("SCAN_VIEWER_MAX_IMAGE_BYTES", limits.max_bytes, 1, "bytes");
  limits.seconds = static_cast<double>(
      SettingNumber("SCAN_VIEWER_RENDER_SECONDS", static_cast<long long>(limits.seconds), 1,
                    "seconds"));
  limits.memory =
      SettingNumber("SCAN_VIEWER_RENDER_MEMORY_MIB", limits.memory >> 20, 64, "MiB") << 20;
  return limits;
}

void StartRenderer() {
  static const bool started = [] {
    if (VIPS_INIT("scan-viewer")) throw Error("libvips cannot start: " + VipsMessage());
    vips_block_untrusted_set(TRUE);
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (ImageFormat f : {ImageFormat::kTiff, ImageFormat::kJpeg, ImageFormat::kPng,
                          ImageFormat::kPdf}) {
      vips_operation_block_set(LoaderOf(f), FALSE);
    }
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    return true;
  }();
  (void)started;
}

int PageCountInProcess(std::string_view bytes, ImageFormat format, const RenderLimits&) {
  return PagesOf(OpenPage(bytes, format, 1).get());
}

namespace {

// The page count of `bytes`; throws NoSuchPage unless it has page `page`.
int CheckPage(std::string_view bytes, ImageFormat format, int page) {
  const int pages = PagesOf(OpenPage(bytes, format, 1).get());
  if (page < 1 || page > pages) {
    throw NoSuchPage("the document has no page " + std::to_string(page));
  }
  return pages;
}

// `in` through one libvips operation that makes `out`, or a refusal.
template <typename Op>
ImagePtr Apply(ImagePtr in, Op op) {
  VipsImage* out = nullptr;
  if (op(in.get(), &out)) throw RenderRefused("the page cannot be rendered: " + VipsMessage());
  return ImagePtr(out);
}

}  // namespace

GreyPage GreyPageInProcess(std::string_view bytes, ImageFormat format, int page,
                           const RenderLimits& limits) {
  GreyPage grey;
  grey.pages = CheckPage(bytes, format, page);
  ImagePtr image = OpenPage(bytes, format, page);
  CheckSize(image.get(), page, limits);
  const double pixels =
      static_cast<double>(vips_image_get_width(image.get())) * vips_image_get_height(image.get());
  if (format == ImageFormat::kPdf) {
    // The header is the page at 72 dpi, its size in points.
    const double scale = static_cast<double>(kGreyDpi) / 72;
    const double dpi = pixels * scale * scale > kMaxGreyPixels
                           ? 72 * std::sqrt(kMaxGreyPixels / pixels)
                           : kGreyDpi;
    VipsImage* out = nullptr;
    if (vips_pdfload_buffer(const_cast<char*>(bytes.data()), bytes.size(), &out, "page",
                            page - 1, "dpi", dpi, nullptr)) {
      throw RenderRefused("the page cannot be rendered: " + VipsMessage());
    }
    image = ImagePtr(out);
    grey.dpi = static_cast<int>(dpi);
  } else {
    // The resolution as stored, in pixels a mm: a plausible one is passed on.
    const double xres = vips_image_get_xres(image.get()) * 25.4;
    if (xres >= 70 && xres <= 2400) grey.dpi = static_cast<int>(std::lround(xres));
    if (pixels > kMaxGreyPixels) {
      const double scale = std::sqrt(kMaxGreyPixels / pixels);
      image = Apply(std::move(image), [&](VipsImage* in, VipsImage** out) {
        return vips_resize(in, out, scale, nullptr);
      });
      if (grey.dpi) grey.dpi = static_cast<int>(grey.dpi * scale);
    }
  }
  if (vips_image_hasalpha(image.get())) {
    double white[] = {255, 255, 255};
    const std::unique_ptr<VipsArrayDouble, void (*)(VipsArrayDouble*)> background(
        vips_array_double_new(white, 3), [](VipsArrayDouble* a) { vips_area_unref(VIPS_AREA(a)); });
    image = Apply(std::move(image), [&](VipsImage* in, VipsImage** out) {
      return vips_flatten(in, out, "background", background.get(), nullptr);
    });
  }
  // 16-bit samples and every colour space down to one band of 8 bits.
  image = Apply(std::move(image), [](VipsImage* in, VipsImage** out) {
    return vips_colourspace(in, out, VIPS_INTERPRETATION_B_W, nullptr);
  });
  if (vips_image_get_bands(image.get()) > 1) {
    image = Apply(std::move(image), [](VipsImage* in, VipsImage** out) {
      return vips_extract_band(in, out, 0, nullptr);
    });
  }
  if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
    image = Apply(std::move(image), [](VipsImage* in, VipsImage** out) {
      return vips_cast_uchar(in, out, nullptr);
    });
  }
  grey.width = vips_image_get_width(image.get());
  grey.height = vips_image_get_height(image.get());
  size_t size = 0;
  void* mem = vips_image_write_to_memory(image.get(), &size);
  if (!mem) throw RenderRefused("the page cannot be rendered: " + VipsMessage());
  grey.pixels.assign(static_cast<const char*>(mem), size);
  g_free(mem);
  return grey;
}

PdfText PdfPageTextInProcess(std::string_view bytes, int page) {
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) throw RenderRefused("the PDF is too large");
  const std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) throw RenderRefused("the PDF cannot be read");
  if (doc->is_locked()) throw RenderRefused("the PDF is locked with a password");
  if (page < 1 || page > doc->pages()) {
    throw NoSuchPage("the document has no page " + std::to_string(page));
  }
  const std::unique_ptr<poppler::page> p(doc->create_page(page - 1));
  if (!p) throw RenderRefused("page " + std::to_string(page) + " of the PDF cannot be read");
  const poppler::byte_array text = p->text().to_utf8();
  return {doc->pages(), std::string(text.begin(), text.end())};
}

std::string RenderPageInProcess(std::string_view bytes, ImageFormat format, int page, int width,
                                const RenderLimits& limits) {
  CheckPage(bytes, format, page);
  CheckSize(OpenPage(bytes, format, page).get(), page, limits);

  // A bitmap is only ever shrunk; a PDF page is drawn at the size asked.
  // Either fits a box `width` wide and as high as kMaxOutputPixels allow.
  const bool drawn = format == ImageFormat::kPdf;
  const int height = static_cast<int>(std::max<int64_t>(1, kMaxOutputPixels / width));
  // Only the paged formats know the page option.
  const bool paged = format == ImageFormat::kTiff || drawn;
  const std::string options = paged ? "page=" + std::to_string(page - 1) : "";
  VipsImage* out = nullptr;
  if (vips_thumbnail_buffer(const_cast<char*>(bytes.data()), bytes.size(), &out, width,
                            "height", height, "size", drawn ? VIPS_SIZE_BOTH : VIPS_SIZE_DOWN,
                            "option_string", options.c_str(), "fail_on", VIPS_FAIL_ON_ERROR,
                            nullptr)) {
    throw RenderRefused("the page cannot be rendered: " + VipsMessage());
  }
  ImagePtr thumb(out);
  void* buf = nullptr;
  size_t size = 0;
  if (vips_image_write_to_buffer(thumb.get(), ".png", &buf, &size, "compression", 6, nullptr)) {
    throw RenderRefused("the page cannot be rendered: " + VipsMessage());
  }
  std::string png(static_cast<const char*>(buf), size);
  g_free(buf);
  return png;
}

namespace {

// A page count as a child wrote it, or nullopt.
std::optional<int> PagesIn(const std::string& text) {
  int64_t pages = 0;
  if (!ParseInt(text.c_str(), pages) || pages < 1 || pages > INT32_MAX) return std::nullopt;
  return static_cast<int>(pages);
}

}  // namespace

int PageCount(std::string_view bytes, ImageFormat format, const RenderLimits& limits) {
  const std::optional<int> pages = PagesIn(InChild("count", bytes, format, 1, 1, limits, nullptr));
  if (!pages) throw RenderRefused("counting the pages gave no number");
  return *pages;
}

std::string RenderPage(std::string_view bytes, ImageFormat format, int page, int width,
                       const RenderLimits& limits, RenderCost* cost) {
  return InChild("render", bytes, format, page, width, limits, cost);
}

GreyPage RenderGreyPage(std::string_view bytes, ImageFormat format, int page,
                        const RenderLimits& limits, RenderCost* cost) {
  const std::string answer = InChild("grey", bytes, format, page, 1, limits, cost);
  // "width height dpi pages", a line feed, then the pixels.
  const size_t eol = answer.find('\n');
  GreyPage grey;
  if (eol == std::string::npos ||
      std::sscanf(answer.substr(0, eol).c_str(), "%d %d %d %d", &grey.width, &grey.height,
                  &grey.dpi, &grey.pages) != 4 ||
      grey.width < 1 || grey.height < 1 || grey.pages < page ||
      static_cast<int64_t>(grey.width) * grey.height != static_cast<int64_t>(answer.size() - eol - 1)) {
    throw RenderRefused("rendering page " + std::to_string(page) + " gave no raster");
  }
  grey.pixels = answer.substr(eol + 1);
  return grey;
}

PdfText PdfPageText(std::string_view bytes, int page, const RenderLimits& limits) {
  const std::string answer = InChild("text", bytes, ImageFormat::kPdf, page, 1, limits, nullptr);
  // The page count, a line feed, then the text.
  const size_t eol = answer.find('\n');
  const std::optional<int> pages =
      eol == std::string::npos ? std::nullopt : PagesIn(answer.substr(0, eol));
  if (!pages || *pages < page) {
    throw RenderRefused("reading the text of page " + std::to_string(page) + " gave no answer");
  }
  return {*pages, answer.substr(eol + 1)};
}

namespace {

// What the child answers for `job`.
std::string Answer(const Job& job, std::string_view bytes, const RenderLimits& limits) {
  if (job.mode == "count") return std::to_string(PageCountInProcess(bytes, job.format, limits));
  if (job.mode == "text") {
    const PdfText text = PdfPageTextInProcess(bytes, job.page);
    return std::to_string(text.pages) + "\n" + text.text;
  }
  if (job.mode == "grey") {
    const GreyPage grey = GreyPageInProcess(bytes, job.format, job.page, limits);
    return std::to_string(grey.width) + " " + std::to_string(grey.height) + " " +
           std::to_string(grey.dpi) + " " + std::to_string(grey.pages) + "\n" + grey.pixels;
  }
  return RenderPageInProcess(bytes, job.format, job.page, job.width, limits);
}

void DropPopplerMessage(const std::string&, void*) {}

// The render child starts libvips without its loadable modules (they are
// looked for under VIPSHOME, and no folder is under /dev/null): they bring
// in the libraries of formats that are never read (HEIF, JPEG XL,
// ImageMagick's, slide scanners'), which every child paid to load, and
// which no page can now reach. A PDF's job loads the one module it needs.
constexpr const char* kNoModules = "/dev/null";

void LoadPdfLoader() {
  if (g_type_from_name(LoaderOf(ImageFormat::kPdf)) != 0) return;  // built in
  const std::string path = std::string(SCAN_VIPS_LIBDIR) + "/vips-modules-" +
                           std::to_string(VIPS_MAJOR_VERSION) + "." +
                           std::to_string(VIPS_MINOR_VERSION) + "/vips-poppler.so";
  GModule* module = g_module_open(path.c_str(), G_MODULE_BIND_LAZY);
  if (!module || g_type_from_name(LoaderOf(ImageFormat::kPdf)) == 0) {
    throw RenderRefused("libvips has no PDF loader (" + path + ")");
  }
  g_module_make_resident(module);
  // Its other loaders (from files and sources) stay blocked.
  vips_operation_block_set("VipsForeignLoad", TRUE);
  vips_operation_block_set(LoaderOf(ImageFormat::kPdf), FALSE);
}

// poppler converts its text with iconv, whose converter between UTF-8 and
// UTF-16 is a module loaded on first use: code mapped executable, which
// the filter refuses. It is loaded before the filter, and held for good.
void LoadTextConverters() {
  for (const auto& [to, from] : {std::pair{"UTF-8", "UTF-16LE"}, std::pair{"UTF-16LE", "UTF-8"}}) {
    if (::iconv_open(to, from) == reinterpret_cast<iconv_t>(-1)) {
      throw Error("no converter between UTF-8 and UTF-16");
    }
  }
}

}  // namespace

void RunRenderChildIfAsked(int argc, char** argv) {
  if (argc != 5 || std::strcmp(argv[1], kChildFlag) != 0) return;
  int64_t n[3];  // pixels, bytes, memory
  bool numbers = true;
  for (int k = 0; k < 3; ++k) numbers = numbers && ParseInt(argv[2 + k], n[k]);
  // Its standard input is the socket its job comes on: without one, it was
  // not started by the viewer, and nothing starts.
  struct stat st {};
  if (!numbers || n[2] < 1 || ::fstat(0, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    WriteAll(2, "scan-viewer: not started as its own render child\n");
    ::_exit(kRefused);
  }
  // Every byte of address space counts against the child's memory: one
  // malloc arena, not one per thread (each reserves 64 MiB), and thread
  // stacks of 2 MiB (libvips's own minimum), not 8.
  mallopt(M_ARENA_MAX, 1);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) == 0) {
    pthread_attr_setstacksize(&attr, 2 << 20);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
  }
  RenderLimits limits;
  limits.max_pixels = n[0];
  limits.max_bytes = n[1];
  int code = 0;
  try {
    ::setenv("VIPSHOME", kNoModules, 1);
    StartRenderer();
    // No run-time code generation (ORC): it needs memory that is both
    // written and executed, which the filter refuses.
    vips_vector_set_enabled(FALSE);
    // libvips's warnings would bury the one line of refusal.
    g_log_set_default_handler(DropLogMessage, nullptr);
    poppler::set_debug_error_function(DropPopplerMessage, nullptr);
    // Started by a fork server, the program forks its children from here
    // on, each with libvips up.
    ServeSandboxForks();
    // Started ahead, the child waits here for its job. Only the viewer's
    // own call hands over sealed bytes: a command line of a web request's
    // making never runs the decoder.
    const SandboxInput in = ReceiveSandboxInput();
    const Job job = ParseJob(in.job);
    if (job.mode == "text") LoadTextConverters();
    if (job.mode != "text" && job.format == ImageFormat::kPdf) LoadPdfLoader();
    // A grey raster is for recognition, whose workers already fill the
    // cores: threads of its own would only cost their start.
    if (job.mode == "grey") vips_concurrency_set(1);
    CapSandboxMemory(n[2]);
    EnterSandbox();
    if (job.mode == "text" && job.format != ImageFormat::kPdf) {
      throw RenderRefused("only a PDF has a text layer");
    }
    WriteAll(1, Answer(job, in.bytes, limits));
  } catch (const NoSuchPage& e) {
    WriteAll(2, e.what());
    code = kNoPage;
  } catch (const std::exception& e) {
    WriteAll(2, e.what());
    code = kRefused;
  }
  // Straight out: nothing of the exit handlers runs under the filter.
  ::_exit(code);
}

}  // namespace scan
