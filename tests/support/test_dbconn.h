#ifndef SCAN_TESTS_SUPPORT_TEST_DBCONN_H_
#define SCAN_TESTS_SUPPORT_TEST_DBCONN_H_

// Connection objects on the test databases (see test_db.h), for the tests
// of the database layer and of what is built on it. Header-only, so that
// the support library itself stays below the database layer.

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>

#include "db/DBobj.h"
#include "db/impquery.h"
#include "support/test_db.h"

namespace scan::testing {

// Connect parameters of kind `kind` for the engine's data source.
inline TDBParameters TestParameters(TestEngine engine, TDBAccess kind) {
  const TestDataSource src = TestSource(engine);
  TDBParameters p;
  p.Alias = src.dsn;
  p.Username = src.user;
  p.Password = src.password;
  p.Tipo = kind;
  return p;
}

// A connection object of kind `kind`, connected to the engine's data
// source; throws std::runtime_error when Connect fails.
inline std::unique_ptr<DBConn> ConnectTestDb(TestEngine engine, TDBAccess kind) {
  auto db = std::make_unique<DBConn>();
  if (!db->Connect(TestParameters(engine, kind), "")) {
    throw std::runtime_error(std::string("cannot connect to the ") +
                             EngineName(engine) + " test database");
  }
  return db;
}

// An engine and a local connection kind, for suites that run the same
// bodies over all six:
//
//   INSTANTIATE_TEST_SUITE_P(Kinds, FooTest, AllTestKindCases(),
//                            TestKindCaseName);
using TestKindCase = std::tuple<TestEngine, TDBAccess>;

inline auto AllTestKindCases() {
  return ::testing::Combine(AllTestEngines(),
                            ::testing::Values(BDAdo, BDSqlConn, BDFireDac));
}

// The same with MariaDB among the engines (see AllTestEnginesWithMariaDb).
inline auto AllTestKindCasesWithMariaDb() {
  return ::testing::Combine(AllTestEnginesWithMariaDb(),
                            ::testing::Values(BDAdo, BDSqlConn, BDFireDac));
}

// "SqliteAdo", "PostgresFireDac", ...
inline std::string TestKindCaseName(const ::testing::TestParamInfo<TestKindCase>& info) {
  static const char* const kKinds[] = {"Ado", "DbExpress", "FireDac"};
  const TDBAccess kind = std::get<1>(info.param);
  return std::string(EngineName(std::get<0>(info.param))) +
         (kind <= BDFireDac ? kKinds[kind] : "Other");
}

// A suite whose parameter starts with an engine and a local connection
// kind (a TestKindCase, or a longer tuple): before each test, `db` is a
// connection object of that kind on that engine and `q` a query object
// over it; both go after the test.
template <typename Param = TestKindCase>
class QueryOverKindTest : public ::testing::TestWithParam<Param> {
 protected:
  TestEngine engine() const { return std::get<0>(this->GetParam()); }
  TDBAccess kind() const { return std::get<1>(this->GetParam()); }

  void SetUp() override {
    db = ConnectTestDb(engine(), kind());
    q = std::make_unique<TImpQuery>(*db);
  }
  void TearDown() override {
    q.reset();
    db.reset();
  }

  std::unique_ptr<DBConn> db;
  std::unique_ptr<TImpQuery> q;
};

}  // namespace scan::testing

namespace scan {
// Test names and messages show a connection kind by its number.
inline void PrintTo(TDBAccess kind, std::ostream* os) { *os << static_cast<int>(kind); }
}  // namespace scan

#endif  // SCAN_TESTS_SUPPORT_TEST_DBCONN_H_
