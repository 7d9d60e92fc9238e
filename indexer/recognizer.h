#ifndef SCAN_INDEXER_RECOGNIZER_H_
#define SCAN_INDEXER_RECOGNIZER_H_

// Text recognition of page rasters with libtesseract: one engine, started
// once and reused from page to page by the one thread that owns it.

#include <memory>
#include <string>

#include "decode/render.h"

namespace tesseract {
class TessBaseAPI;
}

namespace scan {

class Recognizer {
 public:
  // Starts an engine for `languages` ("spa+eng": tesseract's names joined
  // by "+"). Throws Error when a language's data is missing or the engine
  // cannot start. See LimitRecognitionThreads.
  explicit Recognizer(const std::string& languages);
  ~Recognizer();  // ends the engine
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  // The text of `page` as UTF-8 (lines ended by line feeds). Throws Error
  // when recognition fails.
  std::string Recognize(const GreyPage& page);

 private:
  std::unique_ptr<tesseract::TessBaseAPI> api_;
};

// Makes every engine of this process run on one thread (OpenMP's
// OMP_THREAD_LIMIT=1): the indexer's parallelism is its workers. Unless the
// environment already says so, the program is started again, with the
// same `argv` (main's) and the limit set: OpenMP reads it only as the
// program loads. Call it first in main(), before any thread starts; throws
// Error when the program cannot be started again.
void LimitRecognitionThreads(char** argv);

}  // namespace scan

#endif  // SCAN_INDEXER_RECOGNIZER_H_
