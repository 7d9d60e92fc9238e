// The checks of one stored document, fed piece by piece.

#include <gtest/gtest.h>

#include <set>

#include "archive/checks.h"

namespace scan {
namespace {

// A piece whose fields hold these many characters each ('x's).
struct Piece {
  int32_t orden;
  std::array<int, 10> lengths;
};

// Ten fields of 200 characters, the longest length the check accepts: 201 is already a
// "long-field".
constexpr std::array<int, 10> kFull = {200, 200, 200, 200, 200, 200, 200, 200, 200, 200};

// Feeds the pieces to one DocumentCheck in the order given and returns the finding names in the
// order they were reported, so the expected lists below are order-sensitive.
std::vector<std::string> Kinds(bool has_header, const std::vector<Piece>& pieces) {
  DocumentCheck check(7, has_header);
  std::vector<Finding> found;
  for (const Piece& p : pieces) {
    std::array<std::string, 10> texts;
    PieceTexts fields;
    for (size_t k = 0; k < 10; ++k) {
      // Lengths left out of a case are zero, so {1, {5}} is piece 1 with five characters in its
      // first field and nine empty ones.
      texts[k] = std::string(p.lengths[k], 'x');
      fields[k] = texts[k];
    }
    check.Piece(p.orden, fields, found);
  }
  // With no pieces, Piece() never runs, so "no-pieces" and "not-found" can only reach the list
  // through this call.
  check.End(found);
  std::vector<std::string> kinds;
  for (const Finding& f : found) {
    EXPECT_EQ(f.id, 7);
    EXPECT_FALSE(f.detail.empty());
    kinds.push_back(FindingName(f.kind));
  }
  return kinds;
}

// A piece may be short only when it is the last. In the final case piece 0 is found short once
// piece 3 follows it, hence "short-piece" before "orden-gap". A gap is reported once: after 0, 2
// the step to 3 is in order again.
TEST(DocumentCheckTest, FindsEachKindOfDamage) {
  using V = std::vector<std::string>;
  const struct {
    const char* what;
    bool has_header;
    std::vector<Piece> pieces;
    V kinds;
  } cases[] = {
      {"whole, one short last piece", true, {{0, kFull}, {1, {5}}}, {}},
      {"one empty piece", true, {{0, {}}}, {}},
      {"no pieces", true, {}, {"no-pieces"}},
      {"no header", false, {{0, kFull}}, {"no-header"}},
      {"nothing at all", false, {}, {"not-found"}},
      {"starts at 1", true, {{1, kFull}, {2, {3}}}, {"orden-start"}},
      {"gap", true, {{0, kFull}, {2, kFull}, {3, {1}}}, {"orden-gap"}},
      {"short inner piece", true, {{0, kFull}, {1, {200, 100}}, {2, {9}}}, {"short-piece"}},
      {"field after an empty one", true, {{0, {200, 0, 50}}}, {"field-after-empty"}},
      {"reported once per piece", true, {{0, {1, 0, 1, 0, 1}}}, {"field-after-empty"}},
      {"long field", true, {{0, {201}}}, {"long-field"}},
      {"two kinds in one document", true, {{0, {200, 200}}, {3, {250}}},
       {"short-piece", "orden-gap", "long-field"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Kinds(c.has_header, c.pieces), c.kinds) << c.what;
}

TEST(DocumentCheckTest, CountsCharactersNotBytes) {
  // 200 two-byte characters fill a field exactly.
  std::string field;
  // Each pass adds one character of two bytes; counting the resulting 400 bytes would report a
  // "long-field".
  for (int i = 0; i < 200; ++i) field += "\xc3\xb1";
  DocumentCheck check(1, true);
  std::vector<Finding> found;
  PieceTexts fields;
  fields.fill(field);
  check.Piece(0, fields, found);
  // The empty piece makes piece 0 an inner one, which must be full.
  check.Piece(1, PieceTexts{}, found);
  check.End(found);
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(check.pieces(), 2);
}

TEST(DocumentCheckTest, EveryKindHasItsName) {
  std::set<std::string> names;
  // Two kinds sharing a name would leave the set smaller than kFindingKinds.
  for (int k = 0; k < kFindingKinds; ++k) names.insert(FindingName(static_cast<FindingKind>(k)));
  EXPECT_EQ(names.size(), static_cast<size_t>(kFindingKinds));
  EXPECT_EQ(names.count("unknown"), 0u);
}

}  // namespace
}  // namespace scan
