// scan-admin search and text-status on stores whose text rows are written
// as the indexer writes them, on the three engines.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "tests/support/scan_service.h"

namespace scan::testing {
namespace {

// GoogleTest builds a new fixture for each test, so the constructor's seeding runs before every
// one, and the expected hits below all lean on these rows. Changing a word or a header field here
// can shift results in several tests at once.
class SearchTest : public ::testing::TestWithParam<TestEngine> {
 protected:
  SearchTest() : db_(GetParam()) {
    // Documents 1 and 2 both hold the word declaración but differ in tipo, pais, numero and fecha,
    // so each header filter can be shown to keep one and drop the other.
    Header(1, 1, 10, "A-1", "20240303");
    Header(2, 2, 20, "A-2", "20240410");
    Header(3, 1, 20, "A-3", "20240501");
    Header(4, 1, 10, "A-4", "20240502");
    Header(5, 1, 10, "A-5", "20240503");
    Text(1, 1, "Factura comercial numero 77 de la empresa");
    Text(1, 2, "DECLARACIÓN ADUANERA de importación. Contenedor MSCU1234567, expediente "
               "2024-0815, mercancia textil.");
    // Three occurrences against the single one on page 2 of document 1 are what put 2/1 ahead of
    // 1/2 in the ranking.
    Text(2, 1, "declaración declaración declaración de valor en aduana");
    // Near misses for the codes of document 1: a container number one digit longer, 0815 and 2024
    // as separate words, and a neighbouring expediente number.
    Text(3, 1, "Contenedor MSCU12345678 expediente 0815 del 2024 y 2024-0816");
    db_.ExecStore("insert into SCAN_TEXT (id, page, state, source, reason, body) values (4, 1, 'failed', 'ocr', 'unreadable scan', '')");
    Finished(1, 2, "read", "null", MinutesAgo(0));
    Finished(2, 1, "read", "null", MinutesAgo(0));
    Finished(3, 1, "read", "null", MinutesAgo(60));
    // The page of a failed document still counts as processed, so this row adds 1 to the pages per
    // minute as well as appearing among the failures.
    Finished(4, 1, "failed", "'page 1: unreadable scan'", MinutesAgo(0));
    // Document 5 is not read yet.
  }

  void Header(int id, int tipo, int pais, const std::string& numero, const std::string& fecha) {
    db_.ExecStore("insert into SCAN0002 (id, tipo, pais, numero, fecha) values (" +
                  std::to_string(id) + ", " + std::to_string(tipo) + ", " + std::to_string(pais) +
                  ", '" + numero + "', '" + fecha + "')");
  }
  void Text(int id, int page, const std::string& body) {
    db_.ExecStore("insert into SCAN_TEXT (id, page, state, source, reason, body) values (" + std::to_string(id) + ", " +
                  std::to_string(page) + ", 'read', 'ocr', null, '" + body + "')");
  }
  // `reason` and `at` go into the statement as raw SQL, so a caller passes null bare, a text with
  // its own quotes, and a time as an expression the engine evaluates.
  void Finished(int id, int pages, const std::string& state, const std::string& reason,
                const std::string& at) {
    // No column list, so the values must follow the table's own column order.
    db_.ExecStore("insert into SCAN_TEXT_DOC values (" + std::to_string(id) + ", " +
                  std::to_string(pages) + ", '" + state + "', " + reason + ", " + at + ")");
  }
  // The engine's current UTC time less `minutes`, as SQL.
  std::string MinutesAgo(int minutes) const {
    const std::string n = std::to_string(minutes);
    switch (GetParam()) {
      case TestEngine::kSqlite: return "datetime('now', '-" + n + " minutes')";
      case TestEngine::kPostgres: return "now() at time zone 'UTC' - interval '" + n + " minutes'";
      case TestEngine::kMariaDb: return "utc_timestamp() - interval " + n + " minute";
    }
    return "";
  }

  ProgramRun Admin(std::vector<std::string> args) {
    args.insert(args.begin(), ScanAdminPath());
    return RunProgramWith(args, "", db_.Environment());
  }

  // The hits of `scan-admin search --json` with `args`, in order.
  std::vector<nlohmann::json> Hits(std::vector<std::string> args) {
    // The options go in front of the caller's arguments because a "--" among those ends option
    // parsing, and a --json after it would be taken as query text.
    args.insert(args.begin(), {"search", "--json"});
    const ProgramRun r = Admin(args);
    // A function that returns a value cannot use ASSERT, so a failed run is recorded and parsing
    // goes on with whatever was printed.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<nlohmann::json> hits;
    std::istringstream in(r.out);
    // One JSON object per line; no output at all yields an empty list, which is how a search
    // without hits looks.
    for (std::string line; std::getline(in, line);) hits.push_back(nlohmann::json::parse(line));
    return hits;
  }

  // The "id/page" of each hit.
  std::vector<std::string> Pages(std::vector<std::string> args) {
    std::vector<std::string> pages;
    for (const auto& h : Hits(std::move(args))) {
      // The order of the hits is kept, so comparing with a Found list checks the ranking as well
      // as the set of pages.
      pages.push_back(std::to_string(h["id"].get<int>()) + "/" +
                      std::to_string(h["page"].get<int>()));
    }
    return pages;
  }

  ServiceDatabases db_;
};

using Found = std::vector<std::string>;

TEST_P(SearchTest, CaseAndAccentsDoNotMatterAndTheBestMatchComesFirst) {
  for (const char* q : {"declaracion", "DECLARACIÓN", "Declaración", "declaracion"}) {
    EXPECT_EQ(Pages({q}), (Found{"2/1", "1/2"})) << q;
  }
  const auto hits = Hits({"declaracion"});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_GT(hits[0]["rank"].get<double>(), hits[1]["rank"].get<double>());
  EXPECT_EQ(Pages({"IMPORTACION"}), (Found{"1/2"}));
}

TEST_P(SearchTest, CodesAreFoundWhole) {
  EXPECT_EQ(Pages({"MSCU1234567"}), (Found{"1/2"}));
  EXPECT_EQ(Pages({"mscu1234567"}), (Found{"1/2"}));
  EXPECT_EQ(Pages({"2024-0815"}), (Found{"1/2"}));
  // One digit short of the code on 1/2 and a prefix of the one on 3/1 too: a search without an
  // operator must not match by prefix.
  EXPECT_EQ(Pages({"MSCU123456"}), (Found{}));
}

// A page's rows removed (as --retry-failed removes them) and the store
// compacted: every hit still names the page whose words it matched.
TEST_P(SearchTest, HitsNameTheirPageAfterRowsGoAndTheStoreIsCompacted) {
  // Removing the first row leaves a gap that compaction can close by moving or renumbering the
  // rest; an index tied to the old row positions would then name the wrong page.
  db_.ExecStore("delete from SCAN_TEXT where id = 1 and page = 1");
  switch (GetParam()) {
    case TestEngine::kSqlite: db_.ExecStore("vacuum"); break;
    case TestEngine::kPostgres: db_.ExecStore("vacuum full SCAN_TEXT"); break;
    case TestEngine::kMariaDb: break;  // its index follows the key, not a row number
  }
  EXPECT_EQ(Pages({"MSCU1234567"}), (Found{"1/2"}));
  EXPECT_EQ(Pages({"empresa"}), (Found{}));
  EXPECT_EQ(Pages({"valor"}), (Found{"2/1"}));
}

TEST_P(SearchTest, PhrasesExclusionsAndSeveralWords) {
  EXPECT_EQ(Pages({"\"valor en aduana\""}), (Found{"2/1"}));
  // Page 2/1 holds both words, but in the other order, so the phrase must not match.
  EXPECT_EQ(Pages({"\"aduana valor\""}), (Found{}));
  EXPECT_EQ(Pages({"declaracion -valor"}), (Found{"1/2"}));
  // Pages 1/2 and 3/1 both hold the two words; only the count is checked, since their relative
  // rank is left open.
  EXPECT_EQ(Pages({"contenedor expediente"}).size(), 2u);
  // Words are combined with "and": 3/1 has contenedor but lacks textil.
  EXPECT_EQ(Pages({"contenedor textil"}), (Found{"1/2"}));
  // A query that starts with "-" follows "--", as any such argument.
  EXPECT_EQ(Pages({"--", "-declaracion"}), (Found{}));
  EXPECT_EQ(Pages({"--", "-valor declaracion"}), (Found{"1/2"}));
}

TEST_P(SearchTest, SnippetsMarkTheMatchOnItsPage) {
  const auto hits = Hits({"importacion"});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["id"], 1);
  EXPECT_EQ(hits[0]["page"], 2);
  const std::string snippet = hits[0]["snippet"];
  // The snippet quotes the stored text, accent included, though the query was typed without it.
  EXPECT_NE(snippet.find("[importación]"), std::string::npos) << snippet;
  EXPECT_EQ(hits[0]["numero"], "A-1");

  const ProgramRun text = Admin({"search", "contenedor textil"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out.rfind("1\t2\t", 0), 0u) << text.out;
  EXPECT_NE(text.out.find("[Contenedor]"), std::string::npos) << text.out;
}

TEST_P(SearchTest, CombinesWithTheHeaderFilters) {
  EXPECT_EQ(Pages({"declaracion", "--tipo", "2"}), (Found{"2/1"}));
  EXPECT_EQ(Pages({"declaracion", "--pais", "10"}), (Found{"1/2"}));
  EXPECT_EQ(Pages({"declaracion", "--from", "20240401"}), (Found{"2/1"}));
  EXPECT_EQ(Pages({"declaracion", "--to", "20240331"}), (Found{"1/2"}));
  EXPECT_EQ(Pages({"declaracion", "--numero", "A-2"}), (Found{"2/1"}));
  // The limit applies after ranking, so the one hit left is the best.
  EXPECT_EQ(Pages({"declaracion", "--limit", "1"}), (Found{"2/1"}));
  EXPECT_EQ(Pages({"contenedor", "--tipo", "2"}), (Found{}));
}

TEST_P(SearchTest, QueryTextIsNeverSql) {
  for (const char* q : {"\"", "\\", "\\\"", "-", "---", "\"\"", "' or 1=1 --", "*", "NEAR(",
                        "AND OR NOT", "+-~<>()@*", "%_", "declaracion\\", "\"declaracion",
                        "<script>alert(1)</script>", "'); drop table SCAN_TEXT; --",
                        "body:declaracion", "declaracion*", "^declaracion", "a:*", "a:A",
                        "a & b | !c", "a <-> b", "(a", "!!a", "a<2>b", "'\\'", "\"a\\\" b\""}) {
    // The "--" lets queries that begin with a dash through as text. Only a clean exit and a silent
    // stderr are asked of these; what they find is not compared.
    const ProgramRun r = Admin({"search", "--json", "--", q});
    EXPECT_EQ(r.exit_code, 0) << q << ": " << r.err;
    EXPECT_EQ(r.err, "") << q;
  }
  EXPECT_EQ(Pages({"\"declaracion"}), (Found{"2/1", "1/2"}));
  EXPECT_EQ(Pages({"declaracion\\"}), (Found{"2/1", "1/2"}));
  EXPECT_EQ(Pages({"\"'declaracion'\""}), (Found{"2/1", "1/2"}));
  // The four read pages and the failed one are all still there, so the drop table query above was
  // not executed.
  EXPECT_EQ(db_.StoreRows("select count(*) from SCAN_TEXT")[0][0], "5");
}

TEST_P(SearchTest, TextStatusShowsTheBacklogAndTheFailures) {
  const ProgramRun r = Admin({"text-status", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  // Document 5 has a header but no SCAN_TEXT_DOC row, which makes it the whole backlog.
  EXPECT_EQ(j["backlog"], 1);
  // 2 + 1 + 1 pages in the last 10 minutes; document 3 an hour ago.
  EXPECT_DOUBLE_EQ(j["pages_per_minute"].get<double>(), 0.4);
  ASSERT_EQ(j["failed"].size(), 1u);
  EXPECT_EQ(j["failed"][0]["id"], 4);
  EXPECT_EQ(j["failed"][0]["reason"], "page 1: unreadable scan");

  const ProgramRun text = Admin({"text-status"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("backlog: 1 "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("4\t1\t"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("page 1: unreadable scan"), std::string::npos) << text.out;
}

INSTANTIATE_TEST_SUITE_P(Engines, SearchTest, AllTestEnginesWithMariaDb(), TestEngineName);

}  // namespace
}  // namespace scan::testing
