#ifndef SCAN_ARCHIVE_TEXT_H_
#define SCAN_ARCHIVE_TEXT_H_

// The write side of the pages' text (tables SCAN_TEXT_DOC and SCAN_TEXT):
// which documents are not yet read, and a read document's rows, written
// whole or not at all. A document is "not yet read" while it has no
// SCAN_TEXT_DOC row; its page rows are written in the same transaction as
// that row, so a writer killed half-way leaves nothing of the document.
//
// What this takes from the service: only reads of committed SCAN0002 and
// SCAN0006 rows (no lock an upload waits for on PostgreSQL or MariaDB) and
// writes of its own two tables. On SQLite every write takes the database's
// one write lock while it runs (an upload waits up to its busy timeout
// for it), so each transaction here holds one document's rows and nothing
// else: recognition happens before it begins.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/DBobj.h"
#include "db/impquery.h"

namespace scan {

// The longest reason stored (column `reason`); a longer one is cut at a
// character boundary.
inline constexpr size_t kMaxTextReason = 1000;

// Where a page's text came from.
enum class TextSource { kOcr, kPdf };

// "ocr" or "pdf", as stored.
const char* TextSourceName(TextSource source);

// One page as it is stored: read with its text, or failed with a reason.
struct PageText {
  int page = 0;  // from 1
  bool read = false;
  TextSource source = TextSource::kOcr;
  std::string reason;  // why it failed; empty when read
  std::string body;    // UTF-8; empty when failed
};

// A document as it is stored. `pages` is what it has (0 when they could
// not be counted); `texts` the rows written, one per page number at most.
// It is 'read' when `reason` is empty and every row is read; otherwise
// 'failed', for `reason` or else the first failed page's.
struct DocumentText {
  int32_t id = 0;
  int pages = 0;
  std::string reason;  // a failure of the whole document
  std::vector<PageText> texts;

  bool Read() const;
  // The reason stored in SCAN_TEXT_DOC: empty when Read().
  std::string FirstReason() const;
};

// At most `limit` ids of documents (SCAN0002) that have no SCAN_TEXT_DOC
// row, newest (highest id) first, all below `below` and above `above` when
// given: one batch. The statement is closed again before this returns.
std::vector<int32_t> DocumentsWithoutText(TImpQuery& q, int limit,
                                          std::optional<int32_t> below = std::nullopt,
                                          std::optional<int32_t> above = std::nullopt);

// Writes `doc`'s page rows and its SCAN_TEXT_DOC row (indexed_at: now, in
// UTC) in one transaction of `db`, values bound. Raises DatabaseError and
// leaves nothing written when the database refuses any of it (a document
// that another writer has written meanwhile included: its key exists).
void WriteDocumentText(DBConn& db, const DocumentText& doc);

// Removes every failed document's rows (its SCAN_TEXT_DOC row and page
// rows) in one transaction, so that it is read again; returns how many
// documents were cleared.
int64_t ClearFailedText(DBConn& db);

// Whether document `id` has a SCAN_TEXT_DOC row.
bool HasText(TImpQuery& q, int32_t id);

}  // namespace scan

#endif  // SCAN_ARCHIVE_TEXT_H_
