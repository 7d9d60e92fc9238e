#include "indexer/indexer.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "archive/store.h"
#include "decode/sniff.h"
#include "indexer/recognizer.h"
#include "platform/errors.h"
#include "util/settings.h"

namespace scan {
namespace {

// Documents looked up per batch of the backlog.
constexpr int kBatch = 100;

bool HasWords(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return c != ' ' && c != '\n' && c != '\r' && c != '\t' && c != '\f';
  });
}

// One page read: the PDF's own text when it has some, else the raster
// recognised. `pages` receives the document's page count when the child
// that decoded the page gave it.
PageText ReadPage(std::string_view bytes, ImageFormat format, int page,
                  const IndexerOptions& options, Recognizer& recognizer, int& pages) {
  PageText t;
  t.page = page;
  try {
    if (format == ImageFormat::kPdf) {
      PdfText text = PdfPageText(bytes, page, options.limits);
      pages = text.pages;
      if (HasWords(text.text)) {
        t.source = TextSource::kPdf;
        t.body = std::move(text.text);
        t.read = true;
        return t;
      }
    }
    const GreyPage grey = RenderGreyPage(bytes, format, page, options.limits);
    pages = grey.pages;
    t.body = recognizer.Recognize(grey);
    t.read = true;
  } catch (const Error& e) {  // refused, no child started, or recognition failed
    t.reason = e.what();
  }
  return t;
}

// A document for a worker, and what it made of it.
struct Job {
  int32_t id = 0;
  std::string bytes;
};
struct Result {
  int32_t id = 0;
  std::optional<DocumentText> text;  // nullopt: stopped half-way
};

// The hand-over between the program's thread and the workers.
class Queue {
 public:
  void Push(Job job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    jobs_ready_.notify_one();
  }
  // The next job; nullopt once closed and empty.
  std::optional<Job> Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    jobs_ready_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
    if (jobs_.empty()) return std::nullopt;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }
  void Done(Result result) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_.push_back(std::move(result));
    }
    done_ready_.notify_one();
  }
  // The next result, waiting up to `wait` for one.
  std::optional<Result> TakeDone(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!done_ready_.wait_for(lock, wait, [&] { return !done_.empty(); })) return std::nullopt;
    Result r = std::move(done_.front());
    done_.pop_front();
    return r;
  }
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    jobs_ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable jobs_ready_, done_ready_;
  std::deque<Job> jobs_;
  std::deque<Result> done_;
  bool closed_ = false;
};

// The workers. When this goes (the loop is done, or failed) the queue is
// closed and a document still being read is abandoned between two pages,
// then the threads are joined.
class Workers {
 public:
  Workers(Queue& queue, const IndexerOptions& options, const std::atomic<bool>& stop,
          const IndexerLog& log)
      : queue_(queue) {
    // Every engine started here, side by side (each loads its languages'
    // models), so that one that cannot start fails the program before any
    // work.
    std::vector<std::future<std::unique_ptr<Recognizer>>> starting;
    for (int k = 0; k < options.workers; ++k) {
      starting.push_back(std::async(std::launch::async, [&options] {
        return std::make_unique<Recognizer>(options.languages);
      }));
    }
    std::vector<std::unique_ptr<Recognizer>> engines;
    for (auto& engine : starting) engines.push_back(engine.get());
    const auto stopped = [this, &stop] { return stop || halt_; };
    for (auto& engine : engines) {
      threads_.emplace_back([this, &options, &log, stopped, engine = std::move(engine)] {
        while (std::optional<Job> job = queue_.Take()) {
          queue_.Done(
              {job->id, ReadDocumentPages(job->id, job->bytes, options, *engine, stopped, log)});
        }
      });
    }
  }
  ~Workers() {
    halt_ = true;
    queue_.Close();
    for (std::thread& t : threads_) t.join();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

 private:
  Queue& queue_;
  std::atomic<bool> halt_{false};
  std::vector<std::thread> threads_;
};

void Count(IndexerSummary& s, const DocumentText& doc) {
  ++s.documents;
  if (!doc.Read()) ++s.failed_documents;
  s.pages += static_cast<int64_t>(doc.texts.size());
  for (const PageText& t : doc.texts) s.failed_pages += t.read ? 0 : 1;
}

std::string Describe(const DocumentText& doc) {
  std::string line = "document " + std::to_string(doc.id) + ": ";
  if (doc.Read()) return line + std::to_string(doc.texts.size()) + " pages read";
  return line + "failed: " + doc.FirstReason();
}

// The program's side: which documents are next, their bytes, and the
// writes.
class Store {
 public:
  Store(DBConn& db, const IndexerLog& log) : db_(db), headers_(db), pieces_(db), log_(log) {}

  // The next document not yet read and not in `busy`, newest first: those
  // uploaded since the pass began, then the rest of the pass. nullopt
  // when the pass has none left.
  std::optional<int32_t> Next(const std::set<int32_t>& busy) {
    for (;;) {
      if (batch_.empty()) Refill(busy);
      if (batch_.empty()) return std::nullopt;
      const int32_t id = batch_.front();
      batch_.pop_front();
      if (!busy.count(id)) return id;
    }
  }

  // Starts a new pass from the newest document.
  void Restart() {
    batch_.clear();
    below_.reset();
    top_.reset();
  }

  // The bytes of document `id`; nullopt when it cannot be given whole, a
  // failure then written for it (or nothing, when it is gone).
  std::optional<std::string> Bytes(int32_t id, IndexerSummary& summary) {
    std::string bytes;
    DocumentText failed;
    failed.id = id;
    try {
      const std::optional<Finding> finding = ReadImageBytes(headers_, pieces_, id, bytes);
      headers_.SetActive(false);
      pieces_.SetActive(false);
      if (!finding) return bytes;
      if (finding->kind == FindingKind::kNotFound) return std::nullopt;  // deleted meanwhile
      failed.reason = std::string("the stored image is not whole (") +
                      FindingName(finding->kind) + ": " + finding->detail + ")";
    } catch (const DecodeError& e) {
      failed.reason = std::string("the stored image text is no valid base64: ") + e.what();
    }
    Write(failed, summary);
    return std::nullopt;
  }

  void Write(const DocumentText& doc, IndexerSummary& summary) {
    try {
      WriteDocumentText(db_, doc);
    } catch (const DatabaseError&) {
      // Another indexer wrote it first: its rows stand.
      if (!HasText(headers_, doc.id)) throw;
      log_("document " + std::to_string(doc.id) + ": written by another indexer meanwhile");
      return;
    }
    Count(summary, doc);
    log_(Describe(doc));
  }

 private:
  void Refill(const std::set<int32_t>& busy) {
    // Uploads since the pass began come first.
    if (top_) {
      for (int32_t id : DocumentsWithoutText(headers_, kBatch, std::nullopt, top_)) {
        if (!busy.count(id)) batch_.push_back(id);
      }
      if (!batch_.empty()) {
        top_ = std::max(*top_, batch_.front());
        return;
      }
    }
    const std::vector<int32_t> ids = DocumentsWithoutText(headers_, kBatch, below_);
    if (ids.empty()) return;
    if (!top_) top_ = ids.front();
    below_ = ids.back();
    batch_.assign(ids.begin(), ids.end());
  }

  DBConn& db_;
  TImpQuery headers_, pieces_;
  const IndexerLog& log_;
  std::deque<int32_t> batch_;
  std::optional<int32_t> below_, top_;
};

// Sleeps `seconds`, or less when `stop` is set meanwhile.
void Pause(int seconds, const std::atomic<bool>& stop) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!stop && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

IndexerOptions IndexerSettings() {
  IndexerOptions o;
  o.languages = SettingText("SCAN_INDEXER_LANGUAGES", o.languages);
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  o.workers = static_cast<int>(
      std::min<long long>(SettingNumber("SCAN_INDEXER_WORKERS", cores, 1, "workers"), 256));
  o.max_pages = static_cast<int>(std::min<long long>(
      SettingNumber("SCAN_INDEXER_MAX_PAGES", o.max_pages, 1, "pages"), INT32_MAX));
  o.poll_seconds = static_cast<int>(std::min<long long>(
      SettingNumber("SCAN_INDEXER_POLL_SECONDS", o.poll_seconds, 1, "seconds"), 86400));
  o.limits = RenderLimitsSetting();
  // Page follows page: each worker's render children are forked by a
  // fork server of its own, the next one while the page before is
  // recognised.
  o.limits.keep_spare = true;
  return o;
}

void LowerPriority() {
  const sched_param param{};
  if (::sched_setscheduler(0, SCHED_IDLE, &param) != 0) ::setpriority(PRIO_PROCESS, 0, 19);
}

std::optional<DocumentText> ReadDocumentPages(int32_t id, std::string_view bytes,
                                              const IndexerOptions& options,
                                              Recognizer& recognizer,
                                              const std::function<bool()>& stopped,
                                              const IndexerLog& log) {
  DocumentText doc;
  doc.id = id;
  const ImageFormat format = SniffFormat(bytes.substr(0, kSniffBytes));
  if (format == ImageFormat::kUnknown) {
    doc.reason = "the stored image is of no format that can be read (TIFF, JPEG, PNG, PDF)";
    return doc;
  }
  if (stopped()) return std::nullopt;
  // The first page's child counts the pages too; only when it failed does
  // a child of its own count them, or say why the document cannot be read.
  int pages = 0;
  PageText first = ReadPage(bytes, format, 1, options, recognizer, pages);
  if (pages == 0) {
    try {
      pages = PageCount(bytes, format, options.limits);
    } catch (const Error& e) {  // refused, or no child could be started
      doc.reason = e.what();
      return doc;
    }
  }
  doc.pages = pages;
  const int read = std::min(doc.pages, options.max_pages);
  log("document " + std::to_string(id) + ": " + std::to_string(doc.pages) + " pages, reading " +
      std::to_string(read));
  doc.texts.push_back(std::move(first));
  for (int page = 2; page <= read; ++page) {
    if (stopped()) return std::nullopt;
    int ignored = 0;
    doc.texts.push_back(ReadPage(bytes, format, page, options, recognizer, ignored));
  }
  for (int page = read + 1; page <= doc.pages; ++page) {
    PageText t;
    t.page = page;
    t.reason = "the document has " + std::to_string(doc.pages) + " pages; only the first " +
               std::to_string(options.max_pages) + " are read (SCAN_INDEXER_MAX_PAGES)";
    doc.texts.push_back(std::move(t));
  }
  return doc;
}

IndexerSummary RunIndexer(DBConn& db, const IndexerOptions& options,
                          const std::atomic<bool>& stop, const IndexerLog& log) {
  IndexerSummary summary;
  Store store(db, log);
  Queue queue;
  const Workers workers(queue, options, stop, log);
  std::set<int32_t> busy;  // handed to a worker, not yet written
  for (;;) {
    // As many documents in hand as there are workers, never more: a
    // document waits in the store, not in memory.
    while (!stop && busy.size() < static_cast<size_t>(options.workers)) {
      const std::optional<int32_t> id = store.Next(busy);
      if (!id) break;
      std::optional<std::string> bytes = store.Bytes(*id, summary);
      if (!bytes) continue;
      busy.insert(*id);
      queue.Push({*id, std::move(*bytes)});
    }
    if (busy.empty()) {
      if (stop || options.once) break;
      Pause(options.poll_seconds, stop);
      store.Restart();
      continue;
    }
    std::optional<Result> result = queue.TakeDone(std::chrono::milliseconds(200));
    if (!result) continue;
    busy.erase(result->id);
    if (result->text) store.Write(*result->text, summary);
  }
  return summary;
}

}  // namespace scan
