#ifndef SCAN_ARCHIVE_DIGEST_H_
#define SCAN_ARCHIVE_DIGEST_H_

// Whole documents as stored, read in id order, and their checksums. Two
// stores on different engines hold a document equally when the checksums
// agree: the checksum is taken over the values, in a form that does not
// depend on how an engine types or spells them.

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "archive/store.h"
#include "util/sha256.h"

namespace scan {

// Which documents: the ids given or, when there are none, every document
// from id `from_id` on.
struct DocumentSelection {
  std::vector<int32_t> ids;
  int64_t from_id = std::numeric_limits<int32_t>::min();
};

// The condition on column `id` that selects `selection` ("id >= 5",
// "id in (1, 2)").
std::string SelectionCondition(const DocumentSelection& selection);

// One SCAN0006 row as stored: every column, nulls kept apart from empty
// text.
struct StoredPiece {
  int32_t id = 0;
  int32_t tipo = 0;
  int32_t orden = 0;
  std::array<std::string, 10> datos;
  std::array<bool, 10> nulls{};

  // The current row of a query with the columns id, tipo, orden, dato1 ...
  // dato10 in that order. The strings' buffers are reused.
  void Read(TImpQuery& q);
  // The bytes of its texts.
  size_t bytes() const;
};

// The documents of a store that `selection` names, in id order: each one's
// header row and its piece rows (every tipo, in tipo and orden order). Two
// forward-only results run side by side, on query objects over two
// connections (one connection streams one result at a time on some
// engines), so memory stays flat whatever the store's size. Pieces without
// a header are passed over. Both queries are closed when the reader goes.
class DocumentReader {
 public:
  DocumentReader(TImpQuery& headers, TImpQuery& pieces, const DocumentSelection& selection);
  ~DocumentReader();
  DocumentReader(const DocumentReader&) = delete;
  DocumentReader& operator=(const DocumentReader&) = delete;

  // Moves to the next document; false past the last one. The pieces of
  // the current document that were not read are passed over.
  bool Next();
  int32_t id() const { return id_; }
  const Row& header() const { return header_; }
  // Calls `piece` for each piece row of the current document, in order.
  // Once per document: a second call finds none.
  void Pieces(const std::function<void(const StoredPiece&)>& piece);

 private:
  TImpQuery& headers_;
  TImpQuery& pieces_;
  bool started_ = false;
  int32_t id_ = 0;
  Row header_;
  StoredPiece piece_;
};

// The checksum of one document: SHA-256 over its header's columns (by
// name, whatever order the engine gives them) and its piece rows in order.
// Integers count by value, as do exact and floating-point numbers (to 15
// digits), text by its bytes; null differs from empty text.
class DocumentDigest {
 public:
  explicit DocumentDigest(const Row& header);
  void Piece(const StoredPiece& piece);
  // The checksum, 64 hex digits; the object is spent afterwards.
  std::string Finish();

 private:
  void Value(std::string_view value);
  Sha256 sha_;
};

// The checksum of a row alone (a reference table's row), as DocumentDigest
// takes a header.
std::string RowDigest(const Row& row);

// The checksum of the reader's current document, reading its pieces.
std::string ReadDigest(DocumentReader& reader);

}  // namespace scan

#endif  // SCAN_ARCHIVE_DIGEST_H_
