#ifndef SCAN_ARCHIVE_SEARCH_H_
#define SCAN_ARCHIVE_SEARCH_H_

// Finding documents by the words the indexer recognised on their pages
// (SCAN_TEXT, SCAN_TEXT_DOC), and what the indexer has done so far. Each
// engine answers with its own full-text index (PostgreSQL: the tsvector
// column body_words, the body under configuration scan_spanish, and a GIN
// index on it; SQLite: the
// FTS5 table SCAN_TEXT_FTS; MariaDB: a FULLTEXT index); the query syntax
// is the same on all three and its text always travels bound.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/store.h"
#include "db/impquery.h"

namespace scan {

// A query as typed: words, "quoted phrases" and -excluded words or
// phrases, letter case and accents ignored. A word of letters and digits
// joined by other characters ("2024-0815") is found whole, as the phrase
// of its parts. Quotes, backslashes and operators of any engine are
// separators and nothing more, so that no text is an error.
struct SearchTerm {
  std::string text;                // as typed, backslashes and control characters as blanks
  std::vector<std::string> parts;  // its runs of letters and digits, in order
};
struct SearchQuery {
  // Each term is a phrase (a word is a phrase of one part).
  std::vector<SearchTerm> wanted, excluded;
  // False when nothing is wanted: such a query finds nothing.
  bool Finds() const { return !wanted.empty(); }
};
SearchQuery ParseSearchQuery(std::string_view text);

// A snippet marks the words that matched between these two characters.
inline constexpr char kMatchStart = '\x01';
inline constexpr char kMatchEnd = '\x02';

// A snippet cut at its marks: each part with whether it is a match. A mark
// without its partner is dropped.
struct SnippetPart {
  std::string text;
  bool match = false;
};
std::vector<SnippetPart> SplitSnippet(std::string_view snippet);

// One page that matches, with the header of its document.
struct SearchHit {
  int32_t id = 0;
  int32_t page = 0;
  double rank = 0;  // higher is better; comparable within one search only
  std::string snippet;  // a stretch of the page around the matches, marked
  int32_t tipo = 0, pais = 0;
  std::string numero, fecha;
};

// The pages that `query` finds among the documents `filter` selects (its
// from, to, numero, tipo and pais; its limit is not used), best first, at
// most `limit`. Empty when the query finds nothing (SearchQuery::Finds).
// Throws DatabaseError when the store cannot be read.
std::vector<SearchHit> Search(TImpQuery& q, const ListFilter& filter, const SearchQuery& query,
                              int64_t limit);

// What the indexer made of a document.
enum class TextState { kNotYetRead, kRead, kFailed };
struct DocumentText {
  TextState state = TextState::kNotYetRead;
  int32_t pages = 0;          // 0 when they could not be counted
  std::string reason;         // the first failure's, when failed
  std::string indexed_at;     // UTC, as stored; empty while not yet read
};
DocumentText ReadDocumentText(TImpQuery& q, int32_t id);

// "sin leer", "leido" or "fallido": a state as the pages name it.
const char* TextStateName(TextState state);

// A page's recognised text.
struct PageText {
  int32_t page = 0;
  bool read = false;   // else failed, and `reason` says why
  std::string source;  // "ocr" or "pdf"
  std::string reason;
  std::string body;
};
// Every page text of document `id`, in page order.
std::vector<PageText> ReadPageTexts(TImpQuery& q, int32_t id);

// How far the indexer is: the documents it has not finished yet, and the
// pages of those it finished over the last `minutes`, per minute.
struct IndexProgress {
  int64_t backlog = 0;
  int minutes = 0;
  double pages_per_minute = 0;
};
IndexProgress ReadIndexProgress(TImpQuery& q, int minutes);

// The documents the indexer failed on, newest first, at most `limit`.
struct FailedText {
  int32_t id = 0;
  int32_t pages = 0;
  std::string reason, indexed_at;
};
std::vector<FailedText> ReadFailedTexts(TImpQuery& q, int64_t limit);

}  // namespace scan

#endif  // SCAN_ARCHIVE_SEARCH_H_
