// The built scan-cgi program, run as the web server runs it (as CGI, and
// as FastCGI under lighttpd), against real databases on both engines.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <tuple>

#include "tests/support/scan_service.h"
#include "tests/support/service_front.h"
#include "tests/support/wait_for.h"
#include "tests/support/strict_xml.h"

namespace scan::testing {
namespace {

using EngineAndMode = std::tuple<TestEngine, ServiceMode>;

class ScanCgiTest : public ::testing::TestWithParam<EngineAndMode> {
 protected:
  ScanCgiTest() : db_(engine()), front_(std::get<1>(GetParam()), db_) {}

  TestEngine engine() const { return std::get<0>(GetParam()); }

  CgiReply Post(const std::string& body,
                const std::map<std::string, std::string>& cgi = {}) {
    return front_.Post(body, cgi);
  }

  int Count(const std::string& table) {
    return std::stoi(db_.StoreRows("select count(*) from " + table)[0][0]);
  }

  ServiceDatabases db_;
  ServiceFront front_;
};

// The store's cases, on MariaDB too, whose literals differ (backslashes).
class ScanCgiStoreTest : public ScanCgiTest {};

// Cases that set a setting for one request or read what one request wrote
// on standard error: a CGI run has both to itself.
class ScanCgiSettingsTest : public ScanCgiTest {};
class ScanCgiStoreSettingsTest : public ScanCgiTest {};
// PostgreSQL's two write paths (SCAN_PG_DIRECT), as CGI.
class ScanCgiPostgresPathsTest : public ScanCgiTest {};

TEST_P(ScanCgiStoreTest, StoresEveryDocumentAndAnswersWithTheLastId) {
  const std::string big = TestImage(4500, 1);
  const CgiReply r = Post(UploadBody({
      Documento("FAC", "A-12", "20240131", 7, "primero", "abc"),
      Documento("NOPE", "", "20240201", -5, "", ""),
      Documento("DUA", "123", "20240131", 1, "ok", big)}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/html");
  EXPECT_EQ(r.body, EnvelopeForId(3));
  if (front_.mode() == ServiceMode::kCgi) {
    EXPECT_EQ(r.raw, "Status: 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                         std::to_string(EnvelopeForId(3).size()) + "\r\n\r\n" +
                         EnvelopeForId(3));
  }

  const auto headers = db_.StoreRows(
      "select id, DNA, tipo, pais, numero, declarante, fecha, observaciones,"
      " Enviado, Recibido, MsgError, numero_img, NomImgDNA from SCAN0002 order by id");
  const std::vector<std::vector<std::string>> expected = {
      {"1", "0", "2", "7", "A-12", "1", "20240131", "primero", "19000101",
       "19000101", "", "", "00720240131A-12"},
      {"2", "0", "1", "-5", "", "1", "20240201", "", "19000101", "19000101",
       "", "", "-00520240201"},
      {"3", "0", "3", "1", "123", "1", "20240131", "ok", "19000101",
       "19000101", "", "", "00120240131123"}};
  EXPECT_EQ(headers, expected);

  // An empty image is one row of empty fields; 4500 characters are three.
  EXPECT_EQ(db_.StoreRows("select orden, dato1, dato10 from SCAN0006 where id = 2"),
            (std::vector<std::vector<std::string>>{{"0", "", ""}}));
  EXPECT_EQ(db_.StoreRows("select orden, tipo from SCAN0006 where id = 3 order by orden"),
            (std::vector<std::vector<std::string>>{{"0", "0"}, {"1", "0"}, {"2", "0"}}));
  EXPECT_EQ(db_.StoreRows("select dato1, dato2, dato3, dato4 from SCAN0006 "
                          "where id = 3 and orden = 2"),
            (std::vector<std::vector<std::string>>{
                {big.substr(4000, 200), big.substr(4200, 200), big.substr(4400, 100), ""}}));
  EXPECT_EQ(db_.StoredImage(1), "abc");
  EXPECT_EQ(db_.StoredImage(3), big);
}

TEST_P(ScanCgiTest, ManyPiecesAreStoredInOrderAcrossStatements) {
  // 101 pieces, the last one partial: more than one insert statement.
  const std::string image = TestImage(100 * 2000 + 345, 9);
  EXPECT_EQ(Post(UploadBody({Documento("FAC", "1", "2", 1, "", image)})).body,
            EnvelopeForId(1));
  const auto rows = db_.StoreRows("select orden, tipo, id from SCAN0006 order by orden");
  ASSERT_EQ(rows.size(), 101u);
  for (size_t j = 0; j < rows.size(); ++j) {
    EXPECT_EQ(rows[j], (std::vector<std::string>{std::to_string(j), "0", "1"}));
  }
  EXPECT_EQ(db_.StoreRows("select dato1, dato2, dato3 from SCAN0006 where orden = 100"),
            (std::vector<std::vector<std::string>>{
                {image.substr(200000, 200), image.substr(200200, 145), ""}}));
  EXPECT_EQ(db_.StoredImage(1), image);
}

TEST_P(ScanCgiTest, NewIdsFollowTheLargestWhateverTheGaps) {
  for (int id : {1, 2, 7}) {
    db_.ExecStore("insert into SCAN0002 (id, DNA) values (" + std::to_string(id) + ", 0)");
  }
  const CgiReply r = Post(UploadBody({Documento("FAC", "1", "2024", 1, "", "x")}));
  EXPECT_EQ(r.body, EnvelopeForId(8));
}

TEST_P(ScanCgiStoreTest, TextValuesCannotChangeTheStatements) {
  const std::string evil = "O'Brien'); delete from SCAN0002; --";
  // A backslash escapes the closing quote in MariaDB's literals unless it
  // is doubled.
  const std::string escape = "C:\\dir\\', 1); delete from SCAN0002; -- \\";
  const CgiReply r = Post(UploadBody({
      Documento(evil, evil, "2024'01", 1, evil + " Señal €", "it's 'quoted'"),
      Documento(escape, escape, "\\", 2, escape, escape + "\\'")}));
  EXPECT_EQ(r.body, EnvelopeForId(2));
  EXPECT_EQ(db_.StoreRows("select tipo, numero, fecha, observaciones from SCAN0002 order by id"),
            (std::vector<std::vector<std::string>>{{"1", evil, "2024'01", evil + " Señal €"},
                                                   {"1", escape, "\\", escape}}));
  EXPECT_EQ(db_.StoredImage(1), "it's 'quoted'");
  EXPECT_EQ(db_.StoredImage(2), escape + "\\'");
}

TEST_P(ScanCgiTest, CharactersOutsideTheCodePageArriveAsQuestionMarks) {
  const CgiReply r = Post(UploadBody({Documento("FAC", "1", "2", 1, "a\xE4\xB8\xAD" "b ñ", "")}));
  EXPECT_EQ(r.body, EnvelopeForId(1));
  EXPECT_EQ(db_.StoreRows("select observaciones from SCAN0002")[0][0], "a?b ñ");
}

TEST_P(ScanCgiTest, RepliesWithoutStoring) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string reply;  // exact body, or "" to check the start only
  };
  const std::string no_xml_head =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\r\n<Respuesta>\r\n"
      "<Codigo>1</Codigo>\r\n<Descripcion>No se pudo activar Xml</Descripcion>\r\n";
  const Case cases[] = {
      {"empty body", "", 200, no_xml_head + "<Ayuda>\r\n</Ayuda>\r\n</Respuesta>\r\n"},
      {"form field", "xml=" + UploadBody({Documento("FAC", "1", "2", 1, "", "")}), 200, ""},
      {"markup echoed escaped", UrlEncode("<a><b>"), 200,
       no_xml_head + "<Ayuda>&lt;a&gt;&lt;b&gt;\r\n</Ayuda>\r\n</Respuesta>\r\n"},
      {"no documents", UrlEncode("<Envio><Documentos/></Envio>"), 200, "-"},
      {"comment only", UrlEncode("<Envio><Documentos><!-- x --></Documentos></Envio>"), 200, "-"},
      {"bad escape", "%3CEnvio%3E%4", 500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CgiReply r = Post(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, "text/html");
    if (c.reply == "-") {
      EXPECT_EQ(r.body, "");
    } else if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply);
    } else if (c.status == 200) {
      EXPECT_EQ(r.body.rfind(no_xml_head, 0), 0u) << r.body;
    }
  }
  EXPECT_EQ(Count("SCAN0002"), 0);
  EXPECT_EQ(Count("SCAN0006"), 0);
}

TEST_P(ScanCgiTest, EchoOfControlCharactersStaysWellFormed) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) {
    if (c != '\t' && c != '\n' && c != '\r') controls.push_back(static_cast<char>(c));
  }
  const std::string xml = "<a>x" + controls + "y</a>";
  // Raw, and escaped as a client's URL encoding sends them ("%00").
  for (const std::string& body : {xml, UrlEncode(xml)}) {
    const CgiReply r = Post(body);
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(StrictXmlError(r.body), "") << r.body;
    EXPECT_EQ(StrictXmlElementText(r.body, "Codigo"), "1");
    EXPECT_EQ(StrictXmlElementText(r.body, "Ayuda"),
              "<a>x" + std::string(controls.size(), '?') + "y</a>\n");
  }
}

TEST_P(ScanCgiSettingsTest, BodyAboveTheLimitGets413AndStoresNothing) {
  const std::string body = UploadBody({Documento("FAC", "1", "2", 1, "", "x")});
  const auto limit = std::to_string(body.size() - 1);
  const CgiReply r = Post(body, {{"SCAN_MAX_BODY", limit}});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.content_type, "text/plain");
  EXPECT_NE(r.body.find("at most " + limit), std::string::npos) << r.body;
  EXPECT_EQ(r.log, "scan-cgi: request failed: body limit; 0 documents; " +
                       std::to_string(body.size()) + " bytes; 0 ms\n");
  EXPECT_EQ(Count("SCAN0002"), 0);
  // At the limit it is served.
  EXPECT_EQ(Post(body, {{"SCAN_MAX_BODY", std::to_string(body.size())}}).body,
            EnvelopeForId(1));
}

// One line per failed request on standard error, and per stored one when
// asked; the password and the body never appear.
TEST_P(ScanCgiSettingsTest, LogLines) {
  const std::string secret_image = "c2VjcmV0aW1hZ2U";
  const std::string upload = UploadBody({Documento("FAC", "1", "2", 1, "", secret_image),
                                         Documento("FAC", "2", "2", 1, "", "eA")});
  // "failure; documents; bytes" at the start of the line, then what follows
  // the time.
  struct Case {
    const char* name;
    std::string body;
    std::map<std::string, std::string> env;
    std::string head;  // "" for no line at all
    std::string tail;
  } cases[] = {
      {"stored, not asked", upload, {}, "", ""},
      {"stored", upload, {{"SCAN_LOG_REQUESTS", "1"}},
       "scan-cgi: request stored; 2 documents; " + std::to_string(upload.size()) + " bytes; ",
       " ms; ids 3,4\n"},  // after the two of the case before
      {"XML", "not%20xml", {}, "scan-cgi: request failed: XML; 0 documents; 9 bytes; ",
       " ms\n"},
      {"decode", "%3CEnvio%3E%4", {}, "scan-cgi: request failed: decode; 0 documents; 13 bytes; ",
       " ms\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CgiReply r = Post(c.body, c.env);
    if (c.head.empty()) {
      EXPECT_EQ(r.log, "");
      continue;
    }
    EXPECT_EQ(r.log.rfind(c.head, 0), 0u) << r.log;
    EXPECT_TRUE(r.log.ends_with(c.tail)) << r.log;
    EXPECT_EQ(std::count(r.log.begin(), r.log.end(), '\n'), 1) << r.log;
  }

  // A refused statement: the store failure with the database's SQLSTATE.
  db_.BreakDataSource("aduana");
  db_.ExecStore("drop table SCAN0006");
  const CgiReply r = Post(upload, {{"SCAN_DB_PASSWORD", "pw-not-to-log"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.log.rfind("scan-cgi: request failed: store; 2 documents; " +
                        std::to_string(upload.size()) + " bytes; ", 0), 0u) << r.log;
  EXPECT_NE(r.log.find(" ms; SQLSTATE "), std::string::npos) << r.log;
  EXPECT_EQ(std::count(r.log.begin(), r.log.end(), '\n'), 1) << r.log;
  EXPECT_EQ(r.log.find("pw-not-to-log"), std::string::npos);
  EXPECT_EQ(r.log.find(secret_image), std::string::npos);
}

TEST_P(ScanCgiTest, RootWithoutDocumentosGetsACodeOneEnvelope) {
  const CgiReply r = Post(UrlEncode("<Envio><documentos/></Envio>"));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<Codigo>1</Codigo>"), std::string::npos);
  EXPECT_NE(r.body.find("<Ayuda>&lt;Envio&gt;&lt;documentos/&gt;&lt;/Envio&gt;\r\n</Ayuda>"),
            std::string::npos);
}

TEST_P(ScanCgiTest, EveryPathAndMethodReachesTheHandler) {
  const std::string body = UploadBody({Documento("FAC", "1", "2", 1, "", "")});
  int id = 0;
  // lighttpd itself refuses a GET with a body, before any program sees it.
  std::vector<const char*> methods = {"POST", "PUT", "PATCH"};
  if (front_.mode() == ServiceMode::kCgi) methods.push_back("GET");
  for (const char* method : methods) {
    for (const char* path : {"/", "/x/y"}) {
      const CgiReply r = Post(body, {{"REQUEST_METHOD", method}, {"PATH_INFO", path}});
      EXPECT_EQ(r.body, EnvelopeForId(++id)) << method << " " << path;
    }
  }
}

TEST_P(ScanCgiTest, BodyCharsetFollowsTheContentType) {
  // A raw "ñ" (bytes C3 B1): UTF-8 only when the content type says so.
  const std::string xml =
      "<Envio><Documentos><Documento><observaciones>\xC3\xB1</observaciones>"
      "</Documento></Documentos></Envio>";
  Post(xml, {{"CONTENT_TYPE", "text/xml; CHARSET=UTF-8"}});
  Post(xml, {{"CONTENT_TYPE", "text/xml; charset=utf8"}});
  EXPECT_EQ(db_.StoreRows("select observaciones from SCAN0002 order by id"),
            (std::vector<std::vector<std::string>>{{"ñ"}, {"Ã±"}}));
}

TEST_P(ScanCgiTest, UnreachableReferenceDatabaseGivesTypeOne) {
  db_.BreakDataSource("aduana");
  const CgiReply r = Post(UploadBody({Documento("FAC", "1", "2", 1, "", "x")}));
  EXPECT_EQ(r.body, EnvelopeForId(1));
  EXPECT_EQ(db_.StoreRows("select tipo from SCAN0002")[0][0], "1");
}

TEST_P(ScanCgiTest, UnreachableStoreIsAServerErrorThatStoresNothing) {
  db_.BreakDataSource("dbScan");
  const CgiReply r = Post(UploadBody({Documento("FAC", "1", "2", 1, "", "x")}));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.find("<Respuesta>"), std::string::npos);
  EXPECT_EQ(Count("SCAN0002"), 0);
}

TEST_P(ScanCgiTest, RefusedPieceRollsBackTheWholeRequest) {
  db_.ExecStore("insert into SCAN0002 (id, DNA) values (1, 0)");
  // The database refuses pieces with this text; nothing else of the
  // request may stay behind, the first document included.
  const char* check = engine() == TestEngine::kSqlite
      ? "create trigger refuse before insert on SCAN0006 when new.dato1 = 'REFUSE'"
        " begin select raise(abort, 'refused'); end"
      : "alter table SCAN0006 add constraint refuse check (dato1 <> 'REFUSE')";
  db_.ExecStore(check);
  const CgiReply r = Post(UploadBody({Documento("FAC", "1", "2", 1, "", "fine"),
                                      Documento("FAC", "2", "2", 1, "", "REFUSE")}));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Count("SCAN0002"), 1);
  EXPECT_EQ(Count("SCAN0006"), 0);
  // The same request sent again once the cause is gone is stored whole.
  db_.ExecStore(engine() == TestEngine::kSqlite ? "drop trigger refuse"
                                                  : "alter table SCAN0006 drop constraint refuse");
  EXPECT_EQ(Post(UploadBody({Documento("FAC", "1", "2", 1, "", "fine"),
                             Documento("FAC", "2", "2", 1, "", "REFUSE")})).body,
            EnvelopeForId(3));
}

TEST_P(ScanCgiStoreSettingsTest, LockHeldPastTheDeadlineIsAServerErrorThatStoresNothing) {
  // Another session's uncommitted header row: SQLite's write lock, the
  // id's unique key on the servers.
  auto holder = db_.OpenStore();
  holder->SetAutocommit(false);
  holder->ExecDirect("insert into SCAN0002 (id, DNA) values (1, 0)");
  const CgiReply r = Post(UploadBody({Documento("FAC", "1", "2", 1, "", "x")}),
                          {{"SCAN_LOCK_WAIT", "1"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("lock deadline passed"), std::string::npos) << r.body;
  EXPECT_EQ(r.log.rfind("scan-cgi: request failed: lock deadline; 1 document; ", 0), 0u)
      << r.log;
  holder->Rollback();
  holder.reset();
  EXPECT_EQ(Count("SCAN0002"), 0);
  EXPECT_EQ(Count("SCAN0006"), 0);
  // Once the lock is gone the same upload goes through.
  EXPECT_EQ(Post(UploadBody({Documento("FAC", "1", "2", 1, "", "x")}),
                 {{"SCAN_LOCK_WAIT", "1"}}).body,
            EnvelopeForId(1));
}

// Each lock wait gets what is left of the upload's deadline: a second
// wait after a long first one does not start a whole deadline again.
TEST_P(ScanCgiStoreSettingsTest, LockWaitsTogetherKeepToTheDeadline) {
  if (engine() == TestEngine::kSqlite) {
    GTEST_SKIP() << "each SQLite wait is bounded by the data source's busy timeout";
  }
  // Uncommitted headers 1 and 2 of two other sessions: the upload's first
  // document waits for the one, its second for the other.
  auto first = db_.OpenStore();
  auto second = db_.OpenStore();
  first->SetAutocommit(false);
  first->ExecDirect("insert into SCAN0002 (id, DNA) values (1, 0)");
  second->SetAutocommit(false);
  second->ExecDirect("insert into SCAN0002 (id, DNA) values (2, 0)");
  auto reply = std::async(std::launch::async, [this] {
    return Post(UploadBody({Documento("FAC", "1", "2", 1, "", "x"),
                            Documento("FAC", "2", "2", 1, "", "y")}),
                {{"SCAN_LOCK_WAIT", "4"}});
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  first->Rollback();  // the first wait ends after 3 of the 4 seconds
  const CgiReply r = reply.get();
  second->Rollback();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.log.rfind("scan-cgi: request failed: lock deadline; 2 documents; ", 0), 0u)
      << r.log;
  // The time in the log line: about 4 s; a fresh 4 s for the second wait
  // would make it 6.5 or more.
  const size_t ms_end = r.log.find(" ms");
  ASSERT_NE(ms_end, std::string::npos) << r.log;
  const long long ms = std::stoll(r.log.substr(r.log.rfind(' ', ms_end - 1) + 1));
  EXPECT_GE(ms, 3000) << r.log;
  EXPECT_LT(ms, 5500) << r.log;
  EXPECT_EQ(Count("SCAN0002"), 0);
}

// Pieces whose header is gone (deleted by hand, a restore gone wrong) keep
// their id: new documents pass over it at once, and the log names it.
TEST_P(ScanCgiStoreSettingsTest, PiecesWithoutAHeaderAreKeptAndTheirIdsPassedOver) {
  for (const char* row : {"(1, 0, 0, 'one')", "(2, 0, 0, 'two')"}) {
    db_.ExecStore(std::string("insert into SCAN0002 (id, DNA, tipo, numero) values ") + row);
  }
  // Type-0 pieces under 3, 4 and 6; a type-1 piece under 5 is an earlier
  // filing that a new document under 5 replaces.
  for (const char* row : {"(3, 0, 0, 'o3a')", "(3, 0, 1, 'o3b')", "(4, 0, 0, 'o4')",
                          "(6, 0, 0, 'o6')", "(5, 1, 0, 'old')"}) {
    db_.ExecStore(std::string("insert into SCAN0006 (id, tipo, orden, dato1) values ") + row);
  }
  const CgiReply r = Post(UploadBody({Documento("FAC", "a", "2", 1, "", "new5"),
                                      Documento("FAC", "b", "2", 1, "", "new7")}),
                          {{"SCAN_LOCK_WAIT", "60"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, EnvelopeForId(7));
  EXPECT_EQ(r.log.rfind("scan-cgi: request stored; 2 documents; ", 0), 0u) << r.log;
  EXPECT_TRUE(r.log.ends_with(" ms; ids 5,7; ids 3-4,6 skipped: pieces without a header use them\n"))
      << r.log;
  EXPECT_EQ(db_.StoreRows("select id, numero from SCAN0002 order by id"),
            (std::vector<std::vector<std::string>>{{"1", "one"}, {"2", "two"}, {"5", "a"},
                                                   {"7", "b"}}));
  EXPECT_EQ(db_.StoreRows("select id, tipo, orden, dato1 from SCAN0006 where id <> 5 and id <> 7"
                          " order by id, orden"),
            (std::vector<std::vector<std::string>>{{"3", "0", "0", "o3a"},
                                                   {"3", "0", "1", "o3b"},
                                                   {"4", "0", "0", "o4"},
                                                   {"6", "0", "0", "o6"}}));
  EXPECT_EQ(db_.StoredImage(5), "new5");
  EXPECT_EQ(db_.StoredImage(7), "new7");
  EXPECT_EQ(Count("SCAN0006"), 6);
  // With nothing in the way, ids follow the largest again.
  EXPECT_EQ(Post(UploadBody({Documento("FAC", "c", "2", 1, "", "x")})).body, EnvelopeForId(8));
}

// A duplicate key that a rerun would meet again is no lock contention: the
// upload fails at once, stores nothing, and the log names the cause.
TEST_P(ScanCgiStoreSettingsTest, DuplicateKeyNoRerunCuresFailsAtOnce) {
  db_.ExecStore("create unique index scan0002_numero on SCAN0002 (numero)");
  db_.ExecStore("insert into SCAN0002 (id, DNA, numero) values (1, 0, 'taken')");
  const CgiReply r = Post(UploadBody({Documento("FAC", "fresh", "2", 1, "", "x"),
                                      Documento("FAC", "taken", "2", 1, "", "y")}),
                          {{"SCAN_LOCK_WAIT", "60"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("duplicate key"), std::string::npos) << r.body;
  EXPECT_EQ(r.log.rfind("scan-cgi: request failed: duplicate key; 2 documents; ", 0), 0u)
      << r.log;
  EXPECT_EQ(Count("SCAN0002"), 1);
  EXPECT_EQ(Count("SCAN0006"), 0);
}

// Ids are 32-bit: the one after 2147483647 is a clear error, not a wrap.
TEST_P(ScanCgiStoreSettingsTest, NoIdPastTheLargest) {
  db_.ExecStore("insert into SCAN0002 (id, DNA) values (2147483646, 0)");
  EXPECT_EQ(Post(UploadBody({Documento("FAC", "1", "2", 1, "", "x")})).body,
            EnvelopeForId(2147483647));
  const CgiReply r = Post(UploadBody({Documento("FAC", "2", "2", 1, "", "y")}));
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("no document id left"), std::string::npos) << r.body;
  EXPECT_EQ(r.log.rfind("scan-cgi: request failed: store; 1 document; ", 0), 0u) << r.log;
  EXPECT_EQ(Count("SCAN0002"), 2);
  // Pieces without a header up to the largest id leave none either.
  db_.ExecStore("delete from SCAN0002 where id = 2147483647");
  EXPECT_EQ(Post(UploadBody({Documento("FAC", "3", "2", 1, "", "z")})).status, 500);
  EXPECT_EQ(Count("SCAN0002"), 1);
}

TEST_P(ScanCgiStoreTest, ConcurrentUploadsGetDistinctIdsAndWholeImages) {
  // As FastCGI: four workers, each with its own connections.
  const ServiceFront front(std::get<1>(GetParam()), db_, 4);
  if (front.server()) {
    EXPECT_EQ(front.server()->WaitForWorkers(4).size(), 4u);
  }
  constexpr int kProcesses = 6;
  constexpr int kUploadsEach = 4;
  // Each upload carries two documents with images of different sizes.
  auto image = [](int p, int u, int d) { return TestImage(1500 + 2100 * d + 97 * u, p * 100 + u * 10 + d); };
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int u = 0; u < kUploadsEach; ++u) {
        const std::string tag = std::to_string(p) + "-" + std::to_string(u);
        try {
          const CgiReply r = front.Post(UploadBody({Documento("FAC", tag + "-0", "2", 1, tag, image(p, u, 0)),
                                                    Documento("FAC", tag + "-1", "2", 1, tag, image(p, u, 1))}));
          failures += r.status != 200 || r.body.find("<Codigo>0</Codigo>") == std::string::npos;
        } catch (...) {
          ++failures;
        }
      }
      _exit(failures);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child saw a failed upload";
  }
  const auto rows = db_.StoreRows("select id, numero from SCAN0002 order by id");
  ASSERT_EQ(rows.size(), size_t{kProcesses * kUploadsEach * 2});
  std::set<std::string> numbers;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][0], std::to_string(i + 1));  // distinct and gapless
    numbers.insert(rows[i][1]);
    int p, u, d;
    ASSERT_EQ(std::sscanf(rows[i][1].c_str(), "%d-%d-%d", &p, &u, &d), 3);
    EXPECT_EQ(db_.StoredImage(static_cast<int>(i + 1)), image(p, u, d)) << rows[i][1];
  }
  EXPECT_EQ(numbers.size(), rows.size());
  // Both documents of one upload are consecutive: no mixing of requests.
  for (size_t i = 0; i + 1 < rows.size(); i += 2) {
    EXPECT_EQ(rows[i][1].substr(0, rows[i][1].size() - 1),
              rows[i + 1][1].substr(0, rows[i + 1][1].size() - 1));
  }
}

std::string EngineAndModeName(const ::testing::TestParamInfo<EngineAndMode>& info) {
  return std::string(EngineName(std::get<0>(info.param))) + ModeName(std::get<1>(info.param));
}

const auto kBothModes = ::testing::Values(ServiceMode::kCgi, ServiceMode::kFastCgi);

// Sessions of the store's database that wait for `event` (pg_stat_activity:
// those of the tests' own login only).
int SessionsWaitingFor(ServiceDatabases& db, const std::string& event) {
  return std::stoi(db.StoreRows("select count(*) from pg_stat_activity where wait_event = '" +
                                event + "' and datname = current_database()")[0][0]);
}

// Requests for advisory locks in the store's database not granted yet, of
// any login.
int AdvisoryLockWaits(ServiceDatabases& db) {
  return std::stoi(db.StoreRows("select count(*) from pg_locks where locktype = 'advisory' and"
                                " not granted and database = (select oid from pg_database"
                                " where datname = current_database())")[0][0]);
}

// The same upload stored over ODBC and over the libpq session with COPY:
// the same bytes in every column of every row. A statement trigger notes
// which statement wrote the pieces.
TEST_P(ScanCgiPostgresPathsTest, BothPathsStoreTheSameBytes) {
  db_.ExecStore("create table seen (q text)");
  db_.ExecStore("create function note_query() returns trigger language plpgsql as"
                " $$ begin insert into seen values (current_query()); return null; end $$");
  db_.ExecStore("create trigger note after insert on SCAN0006"
                " for each statement execute function note_query()");
  const std::string evil = "O'Brien\\'); delete from SCAN0002; -- $1 ?";
  const std::string image = TestImage(3 * 2000 + 17, 5) + "a\\b\\Nc'd\tz\\.";
  const std::string upload = UploadBody({Documento("FAC", evil, "2024'01", 7, evil + " Señal", image),
                                         Documento("DUA", "", "", -1, "", "")});
  EXPECT_EQ(Post(upload, {{"SCAN_PG_DIRECT", "0"}}).body, EnvelopeForId(2));
  EXPECT_EQ(db_.StoreRows("select count(*) from seen where q like 'copy%'")[0][0], "0");
  EXPECT_EQ(Post(upload, {{"SCAN_PG_DIRECT", "1"}}).body, EnvelopeForId(4));
  EXPECT_EQ(db_.StoreRows("select count(*) from seen where q like 'copy%'")[0][0], "2");

  for (int id : {1, 2}) {
    SCOPED_TRACE(id);
    auto rows = [&](const std::string& sql, int of) {
      return db_.StoreRows(sql + std::to_string(of) + " order by 1, 2");
    };
    const std::string header =
        "select DNA, tipo, pais, numero, declarante, fecha, observaciones, Enviado, Recibido,"
        " MsgError, numero_img, NomImgDNA, Importe, numero is null, MsgError is null"
        " from SCAN0002 where id = ";
    const std::string pieces =
        "select tipo, orden, dato1, dato2, dato3, dato4, dato5, dato6, dato7, dato8, dato9,"
        " dato10, dato10 is null, octet_length(dato1) from SCAN0006 where id = ";
    EXPECT_EQ(rows(header, id), rows(header, id + 2));
    EXPECT_EQ(rows(pieces, id), rows(pieces, id + 2));
  }
  EXPECT_EQ(db_.StoredImage(3), db_.StoredImage(1));
  EXPECT_EQ(db_.StoreRows("select numero from SCAN0002 where id = 3")[0][0], evil);
  EXPECT_EQ(db_.StoredImage(3), image);
}

// Two uploads at once: the second writes its pieces while the first is
// still writing its own, then waits for the first to end before it
// commits, so that ids stay in order with no gap. When the first fails,
// the second moves down into the id the first left unused.
TEST_P(ScanCgiPostgresPathsTest, OverlappingUploadsCommitInIdOrderWithoutGaps) {
  db_.ExecStore("create function slow_piece() returns trigger language plpgsql as $$ begin"
                " if new.dato1 like 'SLOW%' then perform pg_sleep(1.5); end if;"
                " if new.dato1 = 'SLOWFAIL' then raise exception 'refused'; end if;"
                " return new; end $$");
  db_.ExecStore("create trigger slow before insert on SCAN0006"
                " for each row execute function slow_piece()");
  auto sessions_waiting_for = [&](const std::string& event) {
    return SessionsWaitingFor(db_, event) > 0;
  };
  const std::string image = TestImage(50000, 3);
  for (const bool first_fails : {false, true}) {
    SCOPED_TRACE(first_fails ? "the first fails" : "both succeed");
    const int before = Count("SCAN0002");
    auto first = std::async(std::launch::async, [&] {
      return Post(UploadBody({Documento("FAC", "first", "2", 1, "",
                                        first_fails ? "SLOWFAIL" : "SLOWOK"),
                              Documento("FAC", "first-2", "2", 1, "", "eA"),
                              Documento("FAC", "first-3", "2", 1, "", "eA")}));
    });
    ASSERT_TRUE(WaitFor([&] { return sessions_waiting_for("PgSleep"); }));
    // Its three ids taken, the first holds one lock for them, however many
    // documents an upload has.
    EXPECT_EQ(db_.StoreRows("select count(*), max(classid::bigint) from pg_locks where"
                            " locktype = 'advisory' and objsubid = 2 and mode = 'ExclusiveLock'"
                            " and granted and database ="
                            " (select oid from pg_database where datname = current_database())")[0],
              (std::vector<std::string>{"1", std::to_string(before + 3)}));
    auto second = std::async(std::launch::async, [&] {
      return Post(UploadBody({Documento("FAC", "second", "2", 1, "", image)}));
    });
    // Its pieces written, the second waits for the first's id, which is
    // still held while the first sleeps inside its own pieces.
    EXPECT_TRUE(WaitFor([&] { return sessions_waiting_for("advisory"); }));
    EXPECT_TRUE(sessions_waiting_for("PgSleep"));
    const CgiReply a = first.get(), b = second.get();
    const int second_id = first_fails ? before + 1 : before + 4;
    if (first_fails) {
      EXPECT_EQ(a.status, 500);
    } else {
      EXPECT_EQ(a.body, EnvelopeForId(before + 3));
    }
    EXPECT_EQ(b.body, EnvelopeForId(second_id));
    EXPECT_EQ(db_.StoredImage(second_id), image);
    EXPECT_EQ(db_.StoreRows("select count(*), max(id) from SCAN0002")[0],
              (std::vector<std::string>{std::to_string(second_id), std::to_string(second_id)}));
    EXPECT_EQ(db_.StoreRows("select count(*) from SCAN0006 where id > " +
                            std::to_string(second_id))[0][0], "0");
  }
}

// Any login may take any advisory lock. Held by a login that may only read
// the store, even one whose session names itself an upload, or by a
// session of the service's own login that is no upload, none holds an
// upload up or moves its ids: neither the keys of the id and order locks
// that uploads once took nor keys of the form they take now (an id and a
// number).
TEST_P(ScanCgiPostgresPathsTest, OtherSessionsAdvisoryLocksHoldNoUploadUp) {
  const TestLogin& reader = db_.ReadOnlyLogin();
  struct Holder {
    const char* what;
    bool reader;
    const char* application_name;
  };
  const Holder holders[] = {
      {"a reader", true, "psql"},
      {"a reader that names itself an upload", true, "scan upload"},
      {"a session of the service's login that is no upload", false, "psql"},
  };
  int last = 0;
  for (const Holder& h : holders) {
    SCOPED_TRACE(h.what);
    auto holder = h.reader ? db_.OpenStoreAs(reader.user, reader.password) : db_.OpenStore();
    holder->ExecDirect("set application_name = '" + std::string(h.application_name) + "'");
    // Held until the connection goes: the largest id and the order lock in
    // the old classes, the next ids in the old class and in the new form.
    holder->ExecDirect(
        "do $$ begin perform pg_advisory_lock(1396919857, 2147483647);"
        " perform pg_advisory_lock(1396919856, 0); perform pg_advisory_lock(2147483647, 0);"
        " for i in " + std::to_string(last + 1) + ".." + std::to_string(last + 3) + " loop"
        " perform pg_advisory_lock(1396919857, i);"
        " for j in 0..3 loop perform pg_advisory_lock(i, j); end loop; end loop; end $$");
    const std::map<std::string, std::string> wait{{"SCAN_LOCK_WAIT", "20"}};
    EXPECT_EQ(Post(UploadBody({Documento("FAC", "a", "2", 1, "", "x"),
                               Documento("FAC", "b", "2", 1, "", "y")}),
                   wait).body,
              EnvelopeForId(last + 2));
    EXPECT_EQ(Post(UploadBody({Documento("FAC", "c", "2", 1, "", "z")}), wait).body,
              EnvelopeForId(last + 3));
    last += 3;
    EXPECT_EQ(db_.StoreRows("select count(*), min(id), max(id) from SCAN0002")[0],
              (std::vector<std::string>{std::to_string(last), "1", std::to_string(last)}));
  }
}

// A reader that queues for an upload's id lock is granted it when that
// upload ends, before the upload with the next id, which waited for the
// same lock: that one commits all the same, with the next id.
TEST_P(ScanCgiPostgresPathsTest, AReaderQueuedForAnUploadsIdLockHoldsNoLaterUploadUp) {
  const TestLogin& reader = db_.ReadOnlyLogin();
  // The first upload's piece waits at a gate the test holds.
  db_.ExecStore("create table gate (x integer)");
  db_.ExecStore("create function gated_piece() returns trigger language plpgsql as $$ begin"
                " if new.dato1 = 'GATED' then lock table gate in share mode; end if;"
                " return new; end $$");
  db_.ExecStore("create trigger gated before insert on SCAN0006"
                " for each row execute function gated_piece()");
  auto gate = db_.OpenStore();
  gate->SetAutocommit(false);
  gate->ExecDirect("lock table gate in exclusive mode");
  const std::map<std::string, std::string> wait{{"SCAN_LOCK_WAIT", "30"}};
  auto first = std::async(std::launch::async, [&] {
    return Post(UploadBody({Documento("FAC", "first", "2", 1, "", "GATED")}), wait);
  });
  ASSERT_TRUE(WaitFor([&] { return SessionsWaitingFor(db_, "relation") == 1; }));
  // The first's id lock, which any login sees, queued for by the reader.
  const auto key = db_.StoreRows(
      "select classid, objid from pg_locks where locktype = 'advisory' and granted and"
      " database = (select oid from pg_database where datname = current_database())");
  ASSERT_EQ(key.size(), 1u);
  auto queued = db_.OpenStoreAs(reader.user, reader.password);
  auto reader_lock = std::async(std::launch::async, [&] {
    queued->ExecDirect("do $$ begin perform pg_advisory_lock(" + key[0][0] + ", " + key[0][1] +
                       "); end $$");
  });
  ASSERT_TRUE(WaitFor([&] { return AdvisoryLockWaits(db_) == 1; }));
  auto second = std::async(std::launch::async, [&] {
    return Post(UploadBody({Documento("FAC", "second", "2", 1, "", "x")}), wait);
  });
  // Its piece written, the second waits for the first's id lock too.
  EXPECT_TRUE(WaitFor([&] { return AdvisoryLockWaits(db_) == 2; }));
  gate->Rollback();
  EXPECT_EQ(first.get().body, EnvelopeForId(1));
  reader_lock.get();  // the reader holds the key now
  EXPECT_EQ(second.get().body, EnvelopeForId(2));
  EXPECT_EQ(db_.StoredImage(2), "x");
  queued.reset();
}

INSTANTIATE_TEST_SUITE_P(EnginesAndModes, ScanCgiTest,
                         ::testing::Combine(AllTestEngines(), kBothModes), EngineAndModeName);
INSTANTIATE_TEST_SUITE_P(EnginesAndModes, ScanCgiStoreTest,
                         ::testing::Combine(AllTestEnginesWithMariaDb(), kBothModes),
                         EngineAndModeName);
INSTANTIATE_TEST_SUITE_P(Engines, ScanCgiSettingsTest,
                         ::testing::Combine(AllTestEngines(), ::testing::Values(ServiceMode::kCgi)),
                         EngineAndModeName);
INSTANTIATE_TEST_SUITE_P(Engines, ScanCgiStoreSettingsTest,
                         ::testing::Combine(AllTestEnginesWithMariaDb(),
                                            ::testing::Values(ServiceMode::kCgi)),
                         EngineAndModeName);
INSTANTIATE_TEST_SUITE_P(Postgres, ScanCgiPostgresPathsTest,
                         ::testing::Combine(::testing::Values(TestEngine::kPostgres),
                                            ::testing::Values(ServiceMode::kCgi)),
                         EngineAndModeName);

}  // namespace
}  // namespace scan::testing
