/*
 * Checks documents by walking header ids and pieces side by side, taking the lower current id at
 * each step. Ids present in only one stream are therefore still checked, and a third cursor over
 * the requested ids catches those in neither. Findings collect in one list that is handed out and
 * emptied after each document.
 */
#include "archive/verify.h"

#include <algorithm>
#include <limits>
#include <string>

#include "archive/store.h"

namespace scan {
namespace {

// Larger than any int32 id, so an exhausted stream never wins the minimum while the other still
// has rows.
constexpr int64_t kPastEnd = std::numeric_limits<int64_t>::max();

int64_t CurrentId(TImpQuery& q) { return q.Eof() ? kPastEnd : q.Fields()[0].AsLargeInt(); }

}  // namespace

int64_t VerifySummary::total() const {
  int64_t n = 0;
  for (int64_t k : findings) n += k;
  return n;
}

int64_t CountHeaders(TImpQuery& q) {
  OpenQuery(q, "select count(*) from SCAN0002");
  const int64_t n = q.Eof() ? 0 : q.Fields()[0].AsLargeInt();
  q.SetActive(false);
  return n;
}

VerifySummary VerifyStore(TImpQuery& headers, TImpQuery& pieces,
                          const std::vector<int32_t>& ids,
                          const std::function<void(const Finding&)>& finding,
                          const std::function<void(int64_t)>& progress) {
  std::vector<int32_t> wanted = ids;
  // Sorted and without duplicates, since next_wanted only moves forward along with the merge.
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  auto next_wanted = wanted.begin();

  VerifySummary summary;
  std::vector<Finding> found;
  auto report = [&] {
    for (const Finding& f : found) {
      ++summary.findings[static_cast<int>(f.kind)];
      finding(f);
    }
    found.clear();
    ++summary.documents;
    progress(summary.documents);
  };
  // Ids asked for that neither stream holds, up to `below`.
  auto report_missing = [&](int64_t below) {
    // With 3, 5 and 9 wanted and only 5 stored, reaching 5 reports 3 and steps over 5; the final
    // call with kPastEnd reports 9.
    for (; next_wanted != wanted.end() && *next_wanted < below; ++next_wanted) {
      DocumentCheck(*next_wanted, false).End(found);
      report();
    }
    if (next_wanted != wanted.end() && *next_wanted == below) ++next_wanted;
  };

  OpenQuery(headers, HeaderIdsStatement(wanted));
  OpenQuery(pieces, PiecesStatement(wanted));
  PieceRow piece;
  for (;;) {
    const int64_t header_id = CurrentId(headers);
    const int64_t id = std::min(header_id, CurrentId(pieces));
    // Must precede the break, or wanted ids above the last stored one would go unreported.
    report_missing(id);
    if (id == kPastEnd) break;
    DocumentCheck check(static_cast<int32_t>(id), header_id == id);
    for (; !pieces.Eof() && CurrentId(pieces) == id; pieces.Next()) {
      piece.Read(pieces);
      check.Piece(piece.orden(), piece.fields(), found);
    }
    check.End(found);
    report();
    // A header above `id` stays current until the merge reaches it.
    if (header_id == id) headers.Next();
  }
  headers.SetActive(false);
  pieces.SetActive(false);
  return summary;
}

}  // namespace scan
