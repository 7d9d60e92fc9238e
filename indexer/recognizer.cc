#include "indexer/recognizer.h"

#include <tesseract/baseapi.h>

#include <cstdlib>

#include "platform/errors.h"

namespace scan {

void LimitRecognitionThreads() { ::setenv("OMP_THREAD_LIMIT", "1", 1); }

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
