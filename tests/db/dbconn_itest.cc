// The connection object over each local kind, on both engines.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "db/DBobj.h"
#include "platform/write_transaction.h"
#include "support/test_db.h"
#include "support/test_dbconn.h"

namespace scan {
namespace {

using namespace ::scan::testing;

TCustomConnection* PlatformConnection(const DBConn& db) {
  switch (db.tipo) {
    case BDAdo: return db.ADODB();
    case BDSqlConn: return db.SQLDB();
    case BDFireDac: return db.FDCDB();
    default: return nullptr;
  }
}

class DBConnKindTest : public ::testing::TestWithParam<TestKindCase> {
 protected:
  TestEngine engine() const { return std::get<0>(GetParam()); }
  TDBAccess kind() const { return std::get<1>(GetParam()); }
};

TEST_P(DBConnKindTest, ConnectsDisconnectsAndReconnects) {
  DBConn db;
  ASSERT_TRUE(db.Connect(TestParameters(engine(), kind()), ""));
  EXPECT_TRUE(db.IsConnected());
  TCustomConnection* c = PlatformConnection(db);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Name(), "_" + TestSource(engine()).dsn);
  EXPECT_EQ(db.TipoMotor, "");  // neither driver is in the engine table
  db.DeConnect();
  EXPECT_FALSE(db.IsConnected());
  ASSERT_TRUE(db.Connect(TestParameters(engine(), kind()), "Again"));
  EXPECT_EQ(PlatformConnection(db), c);
  EXPECT_EQ(c->Name(), "Again");
}

TEST_P(DBConnKindTest, FailedOpenGivesFalseAndStaysUsable) {
  DBConn db;
  TDBParameters p = TestParameters(engine(), kind());
  p.Alias = "no_such_data_source";
  EXPECT_FALSE(db.Connect(p, ""));
  EXPECT_FALSE(db.IsConnected());
  EXPECT_TRUE(db.Connect(TestParameters(engine(), kind()), ""));
}

TEST_P(DBConnKindTest, ForwardOnlyReadingFetchesOnDemand) {
  ScratchTable table(engine(), "id integer");
  table.Exec("insert into " + table.name() + " values (1)");
  table.Exec("insert into " + table.name() + " values (2)");
  DBConn db;
  TDBParameters p = TestParameters(engine(), kind());
  p.UniDirectional = true;
  ASSERT_TRUE(db.Connect(p, ""));
  EXPECT_TRUE(PlatformConnection(db)->FetchOnDemand);
  TImpQuery q(db);
  q.SQL().Add("select id from " + table.name() + " order by id");
  q.SetActive(true);
  std::vector<int> ids;
  for (; !q.Eof(); q.Next()) ids.push_back(q.FieldByName("id").AsInteger());
  EXPECT_EQ(ids, (std::vector<int>{1, 2}));
  // Without the wish, the data source is opened as before.
  p.UniDirectional = false;
  ASSERT_TRUE(db.Connect(p, ""));
  EXPECT_FALSE(PlatformConnection(db)->FetchOnDemand);
}

TEST_P(DBConnKindTest, TableNamesIncludeTheTable) {
  ScratchTable table(engine(), "id integer");
  auto db = ConnectTestDb(engine(), kind());
  TStringList names;
  db->GetTableNames(names);
  // FireDAC lists qualified names where the engine has schemas.
  const std::string expected = kind() == BDFireDac && engine() == TestEngine::kPostgres
                                   ? "public." + table.name()
                                   : table.name();
  EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << names.Text();
}

TEST_P(DBConnKindTest, SlotKeepsAWorkingConnectionAndReplacesABrokenOne) {
  std::unique_ptr<DBConn> slot;
  const TDBParameters p = TestParameters(engine(), kind());
  ASSERT_TRUE(ConnectSlot(slot, p));
  DBConn* first = slot.get();
  EXPECT_TRUE(first->Serves(p));
  EXPECT_TRUE(ConnectSlot(slot, p));
  EXPECT_EQ(slot.get(), first);

  // Closed, or left inside a transaction: it no longer Serves, and the
  // slot gets a new connection, open and working.
  const std::function<void(DBConn&)> breaks[] = {
      [](DBConn& db) { db.DeConnect(); },
      [](DBConn& db) { PlatformConnection(db)->StartTransaction(); },
  };
  for (const auto& breaking : breaks) {
    breaking(*slot);
    EXPECT_FALSE(slot->Serves(p));
    EXPECT_TRUE(ConnectSlot(slot, p));
    EXPECT_TRUE(slot->Serves(p));
    EXPECT_FALSE(PlatformConnection(*slot)->InTransaction());
  }
  // Another login gets a connection of its own.
  TDBParameters other = p;
  other.Username += "-other";
  EXPECT_FALSE(slot->Serves(other));
  ConnectSlot(slot, other);
  EXPECT_EQ(slot->Usuario, other.Username);
}

// Whatever a request left running on a connection ends with the request:
// a transaction begun through the connection, a write transaction given
// up, or (unless the program runs only its own statements) one a
// statement's text began that the driver knows nothing of. Nothing of it
// is kept, and the connection serves the next request in autocommit mode.
TEST_P(DBConnKindTest, EndRequestEndsWhatTheRequestLeftRunning) {
  ScratchTable table(engine(), "id integer");
  const std::string insert = "insert into " + table.name() + " values (1)";
  const std::string count = "select count(*) from " + table.name();
  struct Case {
    const char* name;
    bool foreign_text;  // only a program that runs others' statements meets it
    std::function<void(TCustomConnection&)> leave;
  } cases[] = {
      {"nothing", false, [](TCustomConnection&) {}},
      {"transaction", false, [&](TCustomConnection& c) {
         c.StartTransaction();
         c.ExecDirect(insert);
       }},
      {"write transaction given up", false, [&](TCustomConnection& c) {
         TWriteTransaction tx(c);
         c.ExecDirect(insert);
       }},
      {"BEGIN text", true, [&](TCustomConnection& c) {
         c.ExecDirect("BEGIN");
         c.ExecDirect(insert);
       }},
  };
  for (const bool own : {false, true}) {
    TDBParameters p = TestParameters(engine(), kind());
    p.OwnStatementsOnly = own;
    for (const Case& k : cases) {
      if (own && k.foreign_text) continue;
      SCOPED_TRACE(std::string(k.name) + (own ? ", own statements only" : ""));
      std::unique_ptr<DBConn> slot;
      ASSERT_TRUE(ConnectSlot(slot, p));
      k.leave(*PlatformConnection(*slot));
      EndRequestSlot(slot);
      ASSERT_NE(slot, nullptr);
      EXPECT_TRUE(slot->Serves(p));
      EXPECT_EQ(table.Scalar(count), "0");
      // Autocommit again: what the next request writes is there at once.
      PlatformConnection(*slot)->ExecDirect(insert);
      EXPECT_EQ(table.Scalar(count), "1");
      table.Exec("delete from " + table.name());
    }
  }
  const TDBParameters p = TestParameters(engine(), kind());
  // A connection that was closed cannot serve: the slot lets it go.
  std::unique_ptr<DBConn> slot;
  ASSERT_TRUE(ConnectSlot(slot, p));
  slot->DeConnect();
  EndRequestSlot(slot);
  EXPECT_EQ(slot, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DBConnKindTest,
    AllTestKindCases(), TestKindCaseName);

class DBConnTest : public ::testing::TestWithParam<TestEngine> {};

TEST_P(DBConnTest, AdoTransactionCommitsAtEnd) {
  ScratchTable table(GetParam(), "id integer");
  auto db = ConnectTestDb(GetParam(), BDAdo);
  db->BeginTransaction();
  db->ADODB()->ExecDirect("insert into " + table.name() + " values (1)");
  EXPECT_EQ(table.Scalar("select count(*) from " + table.name()), "0");
  db->EndTransaction();
  EXPECT_FALSE(db->ADODB()->InTransaction());
  EXPECT_EQ(table.Scalar("select count(*) from " + table.name()), "1");
}

TEST(DBConnPostgresTest, WrongPasswordGivesFalse) {
  DBConn db;
  TDBParameters p = TestParameters(TestEngine::kPostgres, BDFireDac);
  p.Password += "-wrong";
  EXPECT_FALSE(db.Connect(p, ""));
  EXPECT_FALSE(db.IsConnected());
}

// PgDirect on PostgreSQL: the libpq session in place of the ODBC
// connection, kept and let go by the same rule; elsewhere, ODBC as ever.
TEST_P(DBConnTest, DirectSessionOnPostgresIsKeptByTheSameRule) {
  TDBParameters p = TestParameters(GetParam(), BDFireDac);
  p.PgDirect = true;
  std::unique_ptr<DBConn> slot;
  ASSERT_TRUE(ConnectSlot(slot, p));
  EXPECT_TRUE(slot->IsConnected());
  if (GetParam() != TestEngine::kPostgres) {
    EXPECT_EQ(slot->PgDirect(), nullptr);
    EXPECT_TRUE(slot->FDCDB()->Connected());
    return;
  }
  PgSession* pg = slot->PgDirect();
  ASSERT_NE(pg, nullptr);
  EXPECT_FALSE(slot->FDCDB()->Connected());  // opened by its first statement
  EXPECT_TRUE(slot->Serves(p));
  TDBParameters odbc_only = p;
  odbc_only.PgDirect = false;
  EXPECT_FALSE(slot->Serves(odbc_only));

  // A transaction left running: not served until the request ends it.
  ScratchTable table(GetParam(), "id integer");
  pg->Begin();
  pg->Exec("insert into " + table.name() + " values (1)");
  EXPECT_FALSE(slot->Serves(p));
  EndRequestSlot(slot);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->PgDirect(), pg);
  EXPECT_TRUE(slot->Serves(p));
  EXPECT_EQ(table.Scalar("select count(*) from " + table.name()), "0");

  // The ODBC connection, once a statement opened it, is ended too.
  slot->FDCDB()->StartTransaction();
  EXPECT_FALSE(slot->Serves(p));
  EndRequestSlot(slot);
  ASSERT_NE(slot, nullptr);
  EXPECT_TRUE(slot->Serves(p));

  // A session ended by the server: the failure allows a rerun, the slot
  // lets the connection go.
  PgSession killer(*PgLoginForDataSource(p.Alias, p.Username, p.Password,
                                         OdbcIniFiles::FromEnvironment()));
  killer.Exec("select pg_terminate_backend($1::integer)", {pg->Value("select pg_backend_pid()")});
  try {
    pg->Exec("select 1");
    FAIL() << "the session answered";
  } catch (const DatabaseError& e) {
    EXPECT_TRUE(slot->MayRerunAfter(e));
  }
  EXPECT_FALSE(slot->Serves(p));
  EndRequestSlot(slot);
  EXPECT_EQ(slot, nullptr);
}

// A write transaction whose rollback fails closes its connection: with
// nothing sent at the request's end, an open transaction must not be left
// on a connection the next request would take.
TEST(DBConnPostgresTest, WriteTransactionWhoseRollbackFailsClosesTheConnection) {
  TDBParameters p = TestParameters(TestEngine::kPostgres, BDFireDac);
  p.OwnStatementsOnly = true;
  std::unique_ptr<DBConn> slot;
  ASSERT_TRUE(ConnectSlot(slot, p));
  TCustomConnection& c = *slot->FDCDB();
  const std::string name = "rollback-fails-" + std::to_string(getpid());
  ScratchTable table(TestEngine::kPostgres, "id integer");
  {
    TWriteTransaction tx(c);
    c.ExecDirect("set application_name = '" + name + "'");
    // Waits until the session is gone.
    table.Scalar("select count(pg_terminate_backend(pid, 5000)) from pg_stat_activity"
                 " where application_name = '" + name + "'");
  }
  EXPECT_FALSE(c.Connected());
  EndRequestSlot(slot);
  EXPECT_EQ(slot, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Engines, DBConnTest, AllTestEngines(), TestEngineName);

}  // namespace
}  // namespace scan
