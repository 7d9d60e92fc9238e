#include "decode/render.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>
#include <vips/vector.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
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

// What a render child is asked: "count" or "render", the format, the page
// (from 1) and the width, as InChild writes them.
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
  if (!numbers || (words[0] != "count" && words[0] != "render") || n[0] < 0 ||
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
  options.max_output = static_cast<size_t>(kMaxOutputPixels) * 4 + (1 << 20);
  return options;
}

// A render child for `limits`: the one started ahead when it was started
// with the same options and still waits, else a new one. With
// limits.keep_spare the next one is started at once, so that it starts its
// libraries while this one decodes.
std::unique_ptr<SandboxedChild> TakeChild(const RenderLimits& limits) {
  static std::unique_ptr<SandboxedChild> spare;
  const SandboxOptions options = ChildOptions(limits);
  std::unique_ptr<SandboxedChild> child = std::move(spare);
  if (!child || !(child->options() == options) || !child->Waiting()) {
    child = std::make_unique<SandboxedChild>(options);
  }
  if (limits.keep_spare) spare = std::make_unique<SandboxedChild>(options);
  return child;
}

// Runs a render child for `mode` ("count" or "render") and returns its
// answer, or throws what its end means.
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
  const std::string what = std::string(mode) == "count" ? "counting the pages"
                                                        : "rendering page " + std::to_string(page);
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

std::string RenderPageInProcess(std::string_view bytes, ImageFormat format, int page, int width,
                                const RenderLimits& limits) {
  if (page < 1 || page > PagesOf(OpenPage(bytes, format, 1).get())) {
    throw NoSuchPage("the document has no page " + std::to_string(page));
  }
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

int PageCount(std::string_view bytes, ImageFormat format, const RenderLimits& limits) {
  const std::string answer = InChild("count", bytes, format, 1, 1, limits, nullptr);
  int64_t pages = 0;
  if (!ParseInt(answer.c_str(), pages) || pages < 1 || pages > INT32_MAX) {
    throw RenderRefused("counting the pages gave no number");
  }
  return static_cast<int>(pages);
}

std::string RenderPage(std::string_view bytes, ImageFormat format, int page, int width,
                       const RenderLimits& limits, RenderCost* cost) {
  return InChild("render", bytes, format, page, width, limits, cost);
}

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
    StartRenderer();
    // No run-time code generation (ORC): it needs memory that is both
    // written and executed, which the filter refuses.
    vips_vector_set_enabled(FALSE);
    // libvips's warnings would bury the one line of refusal.
    g_log_set_default_handler(DropLogMessage, nullptr);
    // Started ahead, the child waits here for its job. Only the viewer's
    // own call hands over sealed bytes: a command line of a web request's
    // making never runs the decoder.
    const SandboxInput in = ReceiveSandboxInput();
    const Job job = ParseJob(in.job);
    CapSandboxMemory(n[2]);
    EnterSandbox();
    const std::string answer =
        job.mode == "count"
            ? std::to_string(PageCountInProcess(in.bytes, job.format, limits))
            : RenderPageInProcess(in.bytes, job.format, job.page, job.width, limits);
    WriteAll(1, answer);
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
