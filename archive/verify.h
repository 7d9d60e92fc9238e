#ifndef SCAN_ARCHIVE_VERIFY_H_
#define SCAN_ARCHIVE_VERIFY_H_

// Checking stored documents: the header ids and the pieces are read as two
// streams in id order and merged, each document checked as its pieces go
// by (DocumentCheck), so the store is read once and memory stays flat
// whatever the number of documents.

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "archive/checks.h"
#include "db/impquery.h"

namespace scan {

struct VerifySummary {
  int64_t documents = 0;  // ids checked: headers, orphaned pieces, unknown ids
  std::array<int64_t, kFindingKinds> findings{};  // by FindingKind
  int64_t total() const;
};

// Checks the documents `ids` or, when empty, every document of the store.
// `headers` and `pieces` are query objects over two connections to the
// store (one result streams per connection on some engines). `finding` is
// called for each finding as it is made, `progress` after each document
// with the number checked so far. An id asked for that the store lacks
// altogether is a kNotFound finding.
VerifySummary VerifyStore(TImpQuery& headers, TImpQuery& pieces,
                          const std::vector<int32_t>& ids,
                          const std::function<void(const Finding&)>& finding,
                          const std::function<void(int64_t)>& progress);

// The number of headers in the store, for progress reports.
int64_t CountHeaders(TImpQuery& q);

}  // namespace scan

#endif  // SCAN_ARCHIVE_VERIFY_H_
