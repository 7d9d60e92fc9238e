/*
 * Checks how typed search text becomes wanted and excluded terms, each a list of word parts, and
 * how a marked snippet is cut into matching and plain stretches. Punctuation only separates words,
 * so no input here is refused; text without words gives a query that finds nothing.
 */
#include "archive/search.h"

#include <gtest/gtest.h>

namespace scan {
namespace {

using Terms = std::vector<std::vector<std::string>>;

// Keeps only the parts of each term, so a whole query compares with a nested list.
Terms Parts(const std::vector<SearchTerm>& terms) {
  Terms out;
  for (const SearchTerm& t : terms) out.push_back(t.parts);
  return out;
}

TEST(SearchQueryTest, WordsPhrasesAndExclusions) {
  const SearchQuery q = ParseSearchQuery("factura \"valor en aduana\" -textil -\"sin firma\"");
  EXPECT_EQ(Parts(q.wanted), (Terms{{"factura"}, {"valor", "en", "aduana"}}));
  EXPECT_EQ(Parts(q.excluded), (Terms{{"textil"}, {"sin", "firma"}}));
  EXPECT_TRUE(q.Finds());
}

TEST(SearchQueryTest, ACodeIsThePhraseOfItsParts) {
  EXPECT_EQ(Parts(ParseSearchQuery("2024-0815").wanted), (Terms{{"2024", "0815"}}));
  EXPECT_EQ(Parts(ParseSearchQuery("MSCU1234567").wanted), (Terms{{"MSCU1234567"}}));
  EXPECT_EQ(Parts(ParseSearchQuery("declaración").wanted), (Terms{{"declaración"}}));
}

TEST(SearchQueryTest, OperatorsQuotesAndBackslashesAreSeparators) {
  for (const char* text : {"", "\"", "\\", "- -- \"\" \\\\", "+-~<>()*", "\"\\\"", "' --"}) {
    const SearchQuery q = ParseSearchQuery(text);
    EXPECT_FALSE(q.Finds()) << text;
  }
  EXPECT_EQ(Parts(ParseSearchQuery("<script>alert(1)</script>").wanted),
            (Terms{{"script", "alert", "1", "script"}}));
  EXPECT_EQ(Parts(ParseSearchQuery("\"open phrase").wanted), (Terms{{"open", "phrase"}}));
  EXPECT_EQ(Parts(ParseSearchQuery("a\\b").wanted), (Terms{{"a", "b"}}));
  // The term's text is rebuilt with a space for the backslash, while the hyphen in the next line's
  // code is kept.
  EXPECT_EQ(ParseSearchQuery("a\\b").wanted[0].text, "a b");
  EXPECT_EQ(ParseSearchQuery("-\"2024-0815\"").excluded[0].text, "2024-0815");
}

TEST(SearchQueryTest, SnippetsSplitAtTheirMarks) {
  // The literal is split after \x01 because the D, E and C that follow would be read as more hex
  // digits.
  const auto parts = SplitSnippet("la \x01" "DECLARACION\x02 de \x01" "valor");
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].text, "la ");
  EXPECT_FALSE(parts[0].match);
  EXPECT_EQ(parts[1].text, "DECLARACION");
  EXPECT_TRUE(parts[1].match);
  EXPECT_EQ(parts[2].text, " de ");
  // The last match has no closing \x02 and runs to the end.
  EXPECT_EQ(parts[3].text, "valor");
  EXPECT_TRUE(parts[3].match);
  EXPECT_EQ(SplitSnippet("\x02x\x02").size(), 1u);
}

}  // namespace
}  // namespace scan
