#ifndef SCAN_ARCHIVE_CHECKS_H_
#define SCAN_ARCHIVE_CHECKS_H_

// The checks that tell whether a stored document is whole: a header with
// its pieces, `orden` running 0, 1, 2, ... without gaps, every piece but
// the last holding a full 2000 characters, and each piece's ten fields
// filled from the first on, none beyond 200 characters. Pieces are fed one
// at a time in `orden` order, so a document of any size is checked in
// constant memory.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace scan {

enum class FindingKind {
  kNotFound,         // neither header nor pieces (an id asked for)
  kNoPieces,         // a header without pieces
  kNoHeader,         // pieces without a header
  kOrdenStart,       // `orden` does not start at 0
  kOrdenGap,         // `orden` skips numbers
  kShortPiece,       // a piece but the last with fewer than 2000 characters
  kFieldAfterEmpty,  // a non-empty field after an empty one in a piece
  kLongField,        // a field of more than 200 characters
};
inline constexpr int kFindingKinds = 8;

// The kind's name in reports: "not-found", "no-pieces", "no-header",
// "orden-start", "orden-gap", "short-piece", "field-after-empty",
// "long-field".
const char* FindingName(FindingKind kind);

struct Finding {
  int32_t id = 0;
  FindingKind kind = FindingKind::kNotFound;
  std::string detail;  // one line, saying where
};

// The ten fields of one piece; a null field counts as empty.
using PieceTexts = std::array<std::string_view, 10>;

// The checks of one document. Findings are appended to the vector given,
// each where it is first seen.
class DocumentCheck {
 public:
  DocumentCheck(int32_t id, bool has_header) : id_(id), has_header_(has_header) {}

  // The next piece, in `orden` order.
  void Piece(int32_t orden, const PieceTexts& fields, std::vector<Finding>& out);
  // No more pieces: reports a header without any, or pieces without a
  // header.
  void End(std::vector<Finding>& out);

  int64_t pieces() const { return pieces_; }

 private:
  void Add(std::vector<Finding>& out, FindingKind kind, std::string detail) const;

  int32_t id_;
  bool has_header_;
  int64_t pieces_ = 0;
  int32_t last_orden_ = -1;
  size_t last_length_ = 0;  // characters of the previous piece
};

}  // namespace scan

#endif  // SCAN_ARCHIVE_CHECKS_H_
