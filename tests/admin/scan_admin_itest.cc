// The built scan-admin program against stores filled through the real
// scan-cgi, on both engines.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <sstream>

#include "tests/support/scan_service.h"

namespace scan::testing {
namespace {

// `n` bytes of every value, different per `seed`.
std::string Bytes(size_t n, int seed) {
  // An xorshift generator with a fixed start value, so a given seed yields the same bytes on each
  // run and a failure can be repeated. The state must not be zero, since xorshift would then
  // produce zeros for ever; the small seeds used here keep it far from that.
  std::string s(n, '\0');
  uint32_t x = 2463534242u + seed;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// A final newline adds no empty entry: "a\n" gives one line and empty text gives none. ExpectError
// relies on this when it asks for exactly one line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The parameter is the engine. GoogleTest builds a new fixture for each test, so each one starts
// with its own databases, and the tests can name documents by the ids 1, 2, 3 in upload order.
class ScanAdminTest : public ::testing::TestWithParam<TestEngine> {
 protected:
  ScanAdminTest() : db_(GetParam()) {}

  // The arguments come in by value because the program path is put in front of them. The
  // environment is the same one Upload hands to scan-cgi, which is what makes both programs work
  // on the same stores.
  ProgramRun Admin(std::vector<std::string> args) {
    args.insert(args.begin(), ScanAdminPath());
    return RunProgramWith(args, "", db_.Environment());
  }

  // Uploads the documents through scan-cgi; returns the last id.
  void Upload(const std::vector<std::string>& documentos) {
    // A status of 200 is not enough, as the reply carries its own result code in the body. The
    // ASSERT macros need a function that returns void.
    const CgiReply r = RunScanCgi(UploadBody(documentos), db_.Environment());
    ASSERT_EQ(r.status, 200);
    ASSERT_NE(r.body.find("<Codigo>0</Codigo>"), std::string::npos) << r.body;
  }

  // A one-line error on standard error, and nothing on standard output.
  static void ExpectError(const ProgramRun& r, int code, const std::string& text) {
    EXPECT_EQ(r.exit_code, code) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("scan-admin: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
  }

  ServiceDatabases db_;
};

TEST_P(ScanAdminTest, GetGivesBackTheUploadedTextAndDecodeItsBytes) {
  // 150000 is a multiple of 3, so this text ends on a complete base64 group, while the 3001 bytes
  // below leave one byte over and exercise the incomplete last group.
  const std::string big = Bytes(150000, 1);  // 200,000 characters: 100 pieces
  const std::string odd = Bytes(3001, 2);    // 4002 characters: a short last piece
  Upload({Documento("FAC", "1", "20240131", 7, "", Base64(big)),
          Documento("FAC", "2", "20240131", 7, "", Base64(odd)),
          Documento("FAC", "3", "20240131", 7, "", "")});

  // Spelling out the type of the first pair fixes the element type for the braced ones after it.
  // Document 3 has an empty image, which must succeed with empty output and not count as damage.
  for (const auto& [id, bytes] : {std::pair<std::string, std::string>{"1", big}, {"2", odd}, {"3", ""}}) {
    const ProgramRun text = Admin({"get", id});
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_EQ(text.out, Base64(bytes)) << "document " << id;

    TempDir out;
    const auto file = out.path() / "image.bin";
    const ProgramRun decoded = Admin({"get", id, "--decode", "-o", file.string()});
    EXPECT_EQ(decoded.exit_code, 0) << decoded.err;
    EXPECT_EQ(decoded.out, "");
    EXPECT_EQ(ReadFile(file), bytes) << "document " << id;
    // The output is built under the name with .part added, so after a success only the final name
    // may remain.
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".part"));
  }
}

TEST_P(ScanAdminTest, GetRefusesUnknownIdsDamagedDocumentsAndInvalidBase64) {
  // The first four characters are valid base64 and the fifth is not, so decoding fails at offset
  // 4, counted from zero, after some bytes could already have been produced.
  Upload({Documento("FAC", "1", "20240131", 7, "", "TWFu$$$$"),
          Documento("FAC", "2", "20240131", 7, "", std::string(4500, 'A'))});
  // 4500 characters are stored as pieces 0, 1 and 2 of at most 2000 each; removing the middle one
  // leaves a gap in orden.
  db_.ExecStore("delete from SCAN0006 where id = 2 and orden = 1");

  TempDir out;
  const auto file = out.path() / "image.bin";
  ExpectError(Admin({"get", "99"}), 1, "no document with id 99");
  ExpectError(Admin({"get", "99", "-o", file.string()}), 1, "no document with id 99");
  ExpectError(Admin({"get", "2", "-o", file.string()}), 1, "document 2 is not whole (orden-gap");
  ExpectError(Admin({"get", "1", "--decode", "-o", file.string()}), 1,
              "invalid base64: '$' at character 4");
  // Nothing half-written is left behind.
  EXPECT_TRUE(std::filesystem::is_empty(out.path()));
  // Without --decode the text is what was stored.
  EXPECT_EQ(Admin({"get", "1"}).out, "TWFu$$$$");
}

TEST_P(ScanAdminTest, GetWritesNothingToStandardOutputForADamagedDocument) {
  // Pieces 0 and 2 of document 1 (a gap after a full first piece);
  // document 2 turns into invalid base64 only in its third piece.
  Upload({Documento("FAC", "1", "20240131", 7, "", std::string(4500, 'A')),
          Documento("FAC", "2", "20240131", 7, "", std::string(4400, 'A') + "$$$$")});
  db_.ExecStore("delete from SCAN0006 where id = 1 and orden = 1");

  ExpectError(Admin({"get", "1"}), 1, "document 1 is not whole (orden-gap");
  ExpectError(Admin({"get", "1", "--decode"}), 1, "document 1 is not whole (orden-gap");
  ExpectError(Admin({"get", "2", "--decode"}), 1, "invalid base64: '$' at character 4400");
  // Plain get does not check the base64, so all 4400 + 4 characters come out.
  EXPECT_EQ(Admin({"get", "2"}).out.size(), 4404u);
}

TEST_P(ScanAdminTest, GetOutputRefusesAPartFileItDidNotCreate) {
  Upload({Documento("FAC", "1", "20240131", 7, "", "TWFu")});
  TempDir out;
  const auto file = out.path() / "image.txt";
  const auto victim = out.path() / "victim";
  out.Write("victim", "keep");
  // If the part file were opened in the ordinary way, the write would go through this link and
  // overwrite the victim. "File exists" is the system's message when a file must be newly created
  // and the name is already taken, even by a link.
  std::filesystem::create_symlink(victim, file.string() + ".part");
  ExpectError(Admin({"get", "1", "-o", file.string()}), 1, "File exists");
  EXPECT_EQ(ReadFile(victim), "keep");
  // Cleaning up after the failure must not remove a part file that this run did not create.
  EXPECT_TRUE(std::filesystem::is_symlink(file.string() + ".part"));
  EXPECT_FALSE(std::filesystem::exists(file));

  // A dangling link is not followed either.
  std::filesystem::remove(victim);
  // An ordinary create through a dangling link would make the target file, so the victim must
  // still be absent afterwards.
  ExpectError(Admin({"get", "1", "-o", file.string()}), 1, "File exists");
  EXPECT_FALSE(std::filesystem::exists(victim));

  // This removes the link itself. The same command then succeeds, which shows that the link alone
  // was what stopped it.
  std::filesystem::remove(file.string() + ".part");
  const ProgramRun r = Admin({"get", "1", "-o", file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(file), "TWFu");
}

TEST_P(ScanAdminTest, OutputThatCannotBeWrittenFailsEveryCommand) {
  Upload({Documento("FAC", "1", "20240131", 7, "", std::string(4500, 'Q'))});
  // A piece with no header gives verify --all a finding to print. That command would exit with 1
  // in any case, so the message check below is what proves the write error was noticed.
  db_.ExecStore("insert into SCAN0006 (id, tipo, orden, dato1) values (100, 0, 0, 'x')");
  const std::vector<std::vector<std::string>> cases = {
      {"get", "1"},          {"get", "1", "--decode"}, {"show", "1"},
      {"show", "1", "--json"}, {"list"},               {"list", "--json"},
      {"verify", "--all"},   {"verify", "1"},          {"--help"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // Writes to /dev/full fail with "No space left on device". The shell is there only for the
    // redirection: $0 is the program and "$@" passes the arguments on unsplit. Short output such
    // as the help may stay in a buffer until it is flushed, so the program has to notice errors
    // there too.
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full",
                                  ScanAdminPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProgramRun r = RunProgramWith(argv, "", db_.Environment());
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  }
}

TEST_P(ScanAdminTest, ShowPrintsTheHeaderAndTheImageSize) {
  // The quote in the number must survive both storing and printing. It also ends up in nomimgdna,
  // which is the country padded to three digits, the date and the number: 007, 20240131, A'12.
  Upload({Documento("FAC", "A'12", "20240131", 7, "primero", std::string(4500, 'Q'))});

  const ProgramRun text = Admin({"show", "1"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  const std::vector<std::string> lines = Lines(text.out);
  for (const char* line : {"id: 1", "numero: A'12", "fecha: 20240131", "pais: 7",
                           "observaciones: primero", "nomimgdna: 00720240131A'12",
                           "pieces: 3", "characters: 4500"}) {
    // Whole lines are compared, so neither their order nor further lines matter, but "pieces: 30"
    // would not pass for "pieces: 3".
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << text.out;
  }

  const ProgramRun json = Admin({"show", "1", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  ASSERT_EQ(Lines(json.out).size(), 1u);
  const auto j = nlohmann::json::parse(json.out);
  EXPECT_EQ(j["id"], 1);
  // The type code FAC is stored as tipo 2.
  EXPECT_EQ(j["tipo"], 2);
  EXPECT_EQ(j["numero"], "A'12");
  EXPECT_EQ(j["msgerror"], "");
  EXPECT_EQ(j["pieces"], 3);
  EXPECT_EQ(j["characters"], 4500);
  // Every column of the header is there.
  for (const char* column : {"dna", "declarante", "enviado", "recibido", "numero_img", "importe"}) {
    EXPECT_TRUE(j.contains(column)) << column;
  }

  ExpectError(Admin({"show", "2"}), 1, "no document with id 2");
}

TEST_P(ScanAdminTest, ListFiltersAndPrintsJsonLines) {
  // The codes become numbers that the --tipo cases rely on: FAC is 2, DUA is 3 and the unknown
  // NOPE is 1. Documents 1 and 4 share a number, so --numero has a case with two hits.
  Upload({Documento("FAC", "A-1", "20240101", 1, "", "a"),
          Documento("DUA", "O'Brien", "20240215", 2, "", "b"),
          Documento("FAC", "A-3", "20240301", 3, "", "c"),
          Documento("NOPE", "A-1", "20240420", 4, "", "d"),
          Documento("FAC", "C\\'5", "20240501", 5, "", "e")});
  // Both date limits are inclusive: --from 20240215 keeps document 2 of that very day, and --to
  // 20240301 keeps document 3. Numbers with quotes and backslashes must match as plain text on
  // both engines; if a quote ended the value early, the "or" cases would list every document
  // instead of none.
  const struct {
    std::vector<std::string> args;
    std::vector<int> ids;
  } cases[] = {
      {{}, {1, 2, 3, 4, 5}},
      {{"--from", "20240215"}, {2, 3, 4, 5}},
      {{"--to", "20240301"}, {1, 2, 3}},
      {{"--from", "20240201", "--to", "20240331"}, {2, 3}},
      {{"--numero", "A-1"}, {1, 4}},
      {{"--numero", "O'Brien"}, {2}},
      {{"--numero", "x' or '1'='1"}, {}},
      {{"--numero", "C\\'5"}, {5}},
      {{"--numero", "\\' or 1=1 -- "}, {}},
      {{"--tipo", "2"}, {1, 3, 5}},
      {{"--tipo", "1"}, {4}},
      {{"--limit", "2"}, {1, 2}},
      {{"--numero", "A-1", "--limit", "1"}, {1}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"list", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun r = Admin(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<int> ids;
    // The ids are kept in printed order, so the comparison also checks that rows come in ascending
    // id. No output means no lines and an empty list.
    for (const std::string& line : Lines(r.out)) ids.push_back(nlohmann::json::parse(line)["id"]);
    EXPECT_EQ(ids, c.ids) << ::testing::PrintToString(c.args);
  }

  const ProgramRun json = Admin({"list", "--json", "--numero", "O'Brien"});
  // Parsing the whole output as one value also shows that a single row was printed, as a second
  // one would make the parse throw.
  const auto j = nlohmann::json::parse(json.out);
  EXPECT_EQ(j["fecha"], "20240215");
  EXPECT_EQ(j["pais"], 2);
  EXPECT_EQ(j["tipo"], 3);

  const ProgramRun text = Admin({"list", "--tipo", "3"});
  // The columns are id, fecha, tipo, pais, numero and nomimgdna, separated by tabs.
  EXPECT_EQ(text.out, "2\t20240215\t3\t2\tO'Brien\t00220240215O'Brien\n");
}

TEST_P(ScanAdminTest, VerifyReportsEachDamagedDocumentAndKind) {
  const std::string image(4500, 'Q');  // pieces of 2000, 2000 and 500
  std::vector<std::string> docs;
  // Ids run from 1 to 7. Each of the first six can be given its own kind of damage, and document 7
  // stays whole for the check of a single good id.
  for (int i = 0; i < 7; ++i) docs.push_back(Documento("FAC", std::to_string(i + 1), "20240131", 7, "", image));
  Upload(docs);
  db_.ExecStore("delete from SCAN0006 where id = 1");                         // no pieces
  // The pieces become 10, 11 and 12, still without a gap, so only the start is wrong.
  db_.ExecStore("update SCAN0006 set orden = orden + 10 where id = 2");       // orden from 10
  db_.ExecStore("delete from SCAN0006 where id = 3 and orden = 1");           // a gap
  // Only the last piece may be short, so the text is cut in piece 0.
  db_.ExecStore("update SCAN0006 set dato3 = 'x' where id = 4 and orden = 0"); // short inner piece
  // The last piece holds 500 characters, which leaves dato4 empty, so text in dato5 follows an
  // empty field.
  db_.ExecStore("update SCAN0006 set dato5 = 'x' where id = 5 and orden = 2"); // after an empty one
  db_.ExecStore("insert into SCAN0006 (id, tipo, orden, dato1) values (100, 0, 0, 'x')");
  std::set<std::pair<int, std::string>> expected = {
      {1, "no-pieces"}, {2, "orden-start"}, {3, "orden-gap"}, {4, "short-piece"},
      {5, "field-after-empty"}, {100, "no-header"}};
  // The over-long value can only be stored in SQLite, so that engine expects seven findings and
  // PostgreSQL six.
  if (GetParam() == TestEngine::kSqlite) {
    // PostgreSQL keeps the column to its declared length.
    db_.ExecStore("update SCAN0006 set dato1 = '" + std::string(250, 'x') +
                  "' where id = 6 and orden = 2");
    expected.insert({6, "long-field"});
  }

  const ProgramRun r = Admin({"verify", "--all"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err, "");  // no progress line: standard error is no terminal
  std::set<std::pair<int, std::string>> found;
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_GE(lines.size(), 1u);
  const std::string summary = lines.back().rfind("  ", 0) == 0 ? "" : lines.back();
  for (const std::string& line : lines) {
    // A finding is id, kind and detail with tabs between them, while the summary lines have no tab
    // and are skipped. For "3\torden-gap\t" the tabs are at 1 and 11, so the kind is the 11 - 1 -
    // 1 = 9 characters from position 2.
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    found.insert({std::stoi(line.substr(0, tab)), line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1)});
  }
  EXPECT_EQ(found, expected) << r.out;
  // The set above would hide a finding reported twice; the printed total would not. The 8
  // documents are the seven uploaded plus id 100, which exists only as a piece.
  EXPECT_NE(r.out.find("checked 8 documents: " + std::to_string(expected.size()) + " findings\n"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  orden-gap: 1\n"), std::string::npos) << r.out;

  const ProgramRun whole = Admin({"verify", "7"});
  EXPECT_EQ(whole.exit_code, 0) << whole.out;
  EXPECT_EQ(whole.out, "checked 1 documents: 0 findings\n");

  // An unknown id counts as checked and as a finding, so three ids give two findings: the gap in 3
  // and the missing 999.
  const ProgramRun some = Admin({"verify", "3", "7", "999"});
  EXPECT_EQ(some.exit_code, 1);
  EXPECT_NE(some.out.find("3\torden-gap\t"), std::string::npos) << some.out;
  EXPECT_NE(some.out.find("999\tnot-found\t"), std::string::npos) << some.out;
  EXPECT_NE(some.out.find("checked 3 documents: 2 findings\n"), std::string::npos) << some.out;
}

TEST_P(ScanAdminTest, UsageErrorsExitWithTwo) {
  // Among these are an id too large for 32 bits, a date with month 13, and an id with SQL after
  // the digits, which must be refused as a whole and not read as 1.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frob"},
      {"get"},
      {"get", "abc"},
      {"get", "1; drop table SCAN0002"},
      {"get", "99999999999"},
      {"show", "1", "2"},
      {"list", "--from", "2024"},
      {"list", "--to", "20241301"},
      {"list", "--limit", "0"},
      {"list", "--tipo", "x"},
      {"verify"},
      {"verify", "1", "--all"},
      {"verify", "one"},
  };
  for (const auto& args : cases) {
    const ProgramRun r = Admin(args);
    SCOPED_TRACE(::testing::PrintToString(args));
    // Only the exit code and the shape of the message are checked here, so the expected text is
    // empty.
    ExpectError(r, 2, "");
  }
  const ProgramRun limit = Admin({"list", "--limit", "0"});
  EXPECT_NE(limit.err.find("'0' is not a whole number of 1 or more"), std::string::npos) << limit.err;
  EXPECT_EQ(limit.err.find("e308"), std::string::npos) << limit.err;
  const ProgramRun help = Admin({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("verify"), std::string::npos);
  // The store was not touched.
  EXPECT_EQ(db_.StoreRows("select count(*) from SCAN0002")[0][0], "0");
}

TEST_P(ScanAdminTest, AnUnreachableDataSourceExitsWithThree) {
  // Code 3 keeps a failed connection apart from a failed command (1) and wrong usage (2). The two
  // calls also show that --dsn works before and after the command name.
  ExpectError(Admin({"--dsn", "no_such_source", "list"}), 3, "cannot reach data source \"no_such_source\"");
  // A semicolon separates attributes in an ODBC connection string, so a name containing one must
  // not be able to add a DRIVER setting.
  ExpectError(Admin({"list", "--dsn", "bad;DRIVER=x"}), 3, "cannot reach data source");
  // From here on the default source fails too, and each command that reads the store must report
  // it alike. The change stays within this test's own databases.
  db_.BreakDataSource("dbScan");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, {"get", "1"}, {"show", "1"}, {"verify", "--all"}}) {
    ExpectError(Admin(args), 3, "cannot reach data source \"dbScan\"");
  }
}

// Runs each test above once per engine, with the engine's name in the test name.
INSTANTIATE_TEST_SUITE_P(Engines, ScanAdminTest, AllTestEngines(), TestEngineName);

}  // namespace
}  // namespace scan::testing
