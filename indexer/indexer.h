#ifndef SCAN_INDEXER_INDEXER_H_
#define SCAN_INDEXER_INDEXER_H_

// scan-indexer's work: the text of every page of every stored document,
// read in the background and written to SCAN_TEXT / SCAN_TEXT_DOC
// (archive/text.h). The program's own thread reads the store and writes
// the text; each worker thread takes one document at a time, has every
// page decoded in a sandboxed render child (decode/render.h: the
// indexer's process never parses a stored file) and recognises the raster
// with its own engine, or takes a PDF page's own text layer when it has
// one. A page that fails is recorded with its reason and not tried again.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "archive/text.h"
#include "db/DBobj.h"
#include "decode/render.h"

namespace scan {

class Recognizer;

struct IndexerOptions {
  std::string languages = "spa+eng";  // tesseract's, joined by "+"
  int workers = 1;
  int max_pages = 1000;   // of one document; the rest recorded as failed
  int poll_seconds = 5;   // between looks for new uploads
  bool once = false;      // index what is there, then end
  RenderLimits limits;
};

// The options from the settings SCAN_INDEXER_LANGUAGES (default
// "spa+eng"), SCAN_INDEXER_WORKERS (default: the cores),
// SCAN_INDEXER_MAX_PAGES (default 1000), SCAN_INDEXER_POLL_SECONDS
// (default 5) and the render limits (RenderLimitsSetting). Throws Error
// for an invalid value.
IndexerOptions IndexerSettings();

// Gives the process, and every thread and child it starts later, the
// lowest CPU priority: SCHED_IDLE, or nice 19 where that is refused. Call
// it before any thread starts.
void LowerPriority();

struct IndexerSummary {
  int64_t documents = 0;         // written
  int64_t failed_documents = 0;  // of those, 'failed'
  int64_t pages = 0;             // page rows written
  int64_t failed_pages = 0;
};

// One line of progress for the log.
using IndexerLog = std::function<void(const std::string&)>;

// The pages of one document, as the worker reads them: `bytes` of
// `format`, through render children under `options.limits`, recognised
// by `recognizer`. nullopt when `stopped()` said so between two pages
// (nothing of the document is then written).
std::optional<DocumentText> ReadDocumentPages(int32_t id, std::string_view bytes,
                                              const IndexerOptions& options,
                                              Recognizer& recognizer,
                                              const std::function<bool()>& stopped,
                                              const IndexerLog& log);

// Indexes the documents of the store behind `db` that have no text yet,
// newest first, with `options.workers` workers, until `stop` is set (and
// the pages being read are done) or, with `options.once`, none is left.
// Raises DatabaseError when the store fails, Error when an engine cannot
// start.
IndexerSummary RunIndexer(DBConn& db, const IndexerOptions& options,
                          const std::atomic<bool>& stop, const IndexerLog& log);

}  // namespace scan

#endif  // SCAN_INDEXER_INDEXER_H_
