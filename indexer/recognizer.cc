#include "indexer/recognizer.h"

#include <tesseract/baseapi.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace scan {

void LimitRecognitionThreads(char** argv) {
  const char* limit = std::getenv("OMP_THREAD_LIMIT");
  if (limit != nullptr && std::strcmp(limit, "1") == 0) return;
  // OpenMP reads its settings once, as the program is loaded: set now, the
  // limit would not hold, and every engine would start a team of threads
  // that spin between the steps of a page. So the program starts again
  // with it in its environment.
  ::setenv("OMP_THREAD_LIMIT", "1", 1);
  // By its own path, which names the process (ps, pgrep); by the link when
  // the file was replaced meanwhile.
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  const std::string_view deleted = " (deleted)";
  if (n > 0 && !std::string_view(path, n).ends_with(deleted)) {
    path[n] = '\0';
    ::execv(path, argv);
  }
  ::execv("/proc/self/exe", argv);
  throw Error(std::string("scan-indexer cannot start itself again: ") + std::strerror(errno));
}

Recognizer::Recognizer(const std::string& languages) : api_(std::make_unique<tesseract::TessBaseAPI>()) {
  if (api_->Init(nullptr, languages.c_str(), tesseract::OEM_DEFAULT) != 0) {
    throw Error("text recognition cannot start for the languages \"" + languages +
                "\" (is each one's data installed?)");
  }
  api_->SetPageSegMode(tesseract::PSM_AUTO);
  // No notes on standard error for each page (resolution guesses and the like).
  api_->SetVariable("debug_file", "/dev/null");
}

Recognizer::~Recognizer() { api_->End(); }

std::string Recognizer::Recognize(const GreyPage& page) {
  api_->SetImage(reinterpret_cast<const unsigned char*>(page.pixels.data()), page.width,
                 page.height, 1, page.width);
  api_->SetSourceResolution(page.dpi > 0 ? page.dpi : kGreyDpi);
  const std::unique_ptr<char[]> text(api_->GetUTF8Text());
  api_->Clear();
  if (!text) throw Error("text recognition failed");
  return text.get();
}

}  // namespace scan
