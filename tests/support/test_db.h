#ifndef SCAN_TESTS_SUPPORT_TEST_DB_H_
#define SCAN_TESTS_SUPPORT_TEST_DB_H_

// Fixtures for tests that run against the databases scripts/test.sh sets
// up: a SQLite file, a throwaway PostgreSQL cluster and a throwaway MariaDB
// server, each behind an ODBC data source named in the environment
// (SCAN_TEST_SQLITE_DSN, SCAN_TEST_PG_DSN, SCAN_TEST_MY_DSN; the logins in
// SCAN_TEST_PG_USER / SCAN_TEST_PG_PASSWORD and SCAN_TEST_MY_USER /
// SCAN_TEST_MY_PASSWORD).
//
// Everything here is in namespace scan::testing. Behaviour shared by the
// engines is tested once, as a value-parameterised suite over the engines
// (SQLite and PostgreSQL; MariaDB only where a suite asks for it, to keep
// the run short):
//
//   class FooTest : public ::testing::TestWithParam<TestEngine> {};
//   TEST_P(FooTest, Bar) { ScratchTable t(GetParam(), "id integer"); ... }
//   INSTANTIATE_TEST_SUITE_P(Engines, FooTest, AllTestEngines(),
//                            TestEngineName);

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/firedac.h"
#include "platform/odbc.h"

namespace scan::testing {

enum class TestEngine { kSqlite, kPostgres, kMariaDb };

// SQLite and PostgreSQL, as a parameter generator for
// INSTANTIATE_TEST_SUITE_P: the engines every suite runs on.
::testing::internal::ParamGenerator<TestEngine> AllTestEngines();
// The same with MariaDB: for the suites about text literals and the store,
// where MariaDB's SQL differs (backslashes are escapes in its literals).
::testing::internal::ParamGenerator<TestEngine> AllTestEnginesWithMariaDb();
// "Sqlite", "Postgres" or "MariaDb": the engine's name in test names and
// messages.
const char* EngineName(TestEngine engine);
std::string TestEngineName(const ::testing::TestParamInfo<TestEngine>& info);
void PrintTo(TestEngine engine, std::ostream* os);

// The value of environment variable `name`; throws std::runtime_error
// naming it when unset (the tests must run under scripts/test.sh).
std::string RequireEnv(const char* name);

// The data source of an engine and the login it needs (empty for SQLite).
struct TestDataSource {
  std::string dsn, user, password;
};
TestDataSource TestSource(TestEngine engine);

// A name that no other test or process uses: lower-case `prefix`, the
// process id and a counter ("t_4711_3"); a valid identifier on every
// engine.
std::string UniqueName(std::string_view prefix);

// A new ODBC connection to the engine's data source, open.
std::unique_ptr<OdbcConnection> OpenTestConnection(TestEngine engine);

// A FireDAC connection set up for the engine's data source, not yet open.
std::unique_ptr<TFDConnection> TestFDConnection(TestEngine engine);

// A table that lives for one test: created with `columns` (e.g.
// "id integer, txt varchar(200)") under a unique name on a connection of its
// own, dropped when the object goes. Declare it before the objects under
// test so that their connections and cursors are gone when it drops the
// table.
class ScratchTable {
 public:
  ScratchTable(TestEngine engine, std::string_view columns,
               std::string_view prefix = "t");
  ~ScratchTable();
  ScratchTable(const ScratchTable&) = delete;
  ScratchTable& operator=(const ScratchTable&) = delete;

  const std::string& name() const { return name_; }
  // Runs a statement on the table's own connection (to fill or inspect it
  // behind the back of the code under test).
  void Exec(std::string_view sql) { conn_->ExecDirect(sql); }
  // The single value of a one-row, one-column query, as text ("" for
  // NULL), read on the table's own connection.
  std::string Scalar(std::string_view sql);

 private:
  std::unique_ptr<OdbcConnection> conn_;
  std::string name_;
};

}  // namespace scan::testing

#endif  // SCAN_TESTS_SUPPORT_TEST_DB_H_
