// The libpq session on the test PostgreSQL server, reached through the
// test data source's settings.

#include "db/pg_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/connection.h"
#include "platform/errors.h"
#include "support/closed_port.h"
#include "support/test_db.h"

namespace scan {
namespace {

using namespace ::scan::testing;

PgLogin TestLogin() {
  const TestDataSource src = TestSource(TestEngine::kPostgres);
  const auto login =
      PgLoginForDataSource(src.dsn, src.user, src.password, OdbcIniFiles::FromEnvironment());
  if (!login) throw std::runtime_error("the PostgreSQL test data source gives no libpq login");
  return *login;
}

// A table of its own in the test database, seen by other sessions (a
// temporary table would not be), dropped at the end.
class PgSessionTest : public ::testing::Test {
 protected:
  PgSessionTest() : session_(TestLogin()), other_(TestLogin()), table_(UniqueName("pg")) {
    other_.Exec("create table " + table_ + " (n integer primary key, t text)");
  }
  ~PgSessionTest() override {
    try {
      other_.Exec("drop table if exists " + table_);
    } catch (const std::exception&) {
    }
  }
  std::string Count() { return *other_.Value("select count(*) from " + table_); }
  // Ends `session_`'s backend from the other session.
  void Terminate() {
    const std::string pid = *session_.Value("select pg_backend_pid()");
    other_.Exec("select pg_terminate_backend($1::integer)", {pid});
  }

  PgSession session_;
  PgSession other_;
  std::string table_;
};

// What the store writes as parameters and as COPY fields comes back
// unchanged, whatever it holds.
TEST_F(PgSessionTest, HostileTextsRoundTripAsParametersAndThroughCopy) {
  const std::vector<PgParam> texts = {
      std::string_view("O'Brien'); drop table x; --"),
      std::string_view("back\\slash \\N \\. \\\\"),
      std::string_view("tab\there\nnew line\rreturn\x01\x1f\x7f"),
      std::string_view("Señal € 中文"),
      std::string_view("$1 ? :name"),
      std::string_view(""),
      std::nullopt,
  };
  session_.Begin();
  {
    PgSession::CopyIn copy(session_, table_ + " (n, t)");
    for (size_t i = 0; i < texts.size(); ++i) {
      copy.Field(static_cast<long long>(i));
      copy.Field(texts[i]);
      copy.EndRow();
    }
    copy.End();
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    session_.Exec("insert into " + table_ + " values ($1, $2)",
                  {std::to_string(100 + i), texts[i]});
  }
  session_.Commit();
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    const std::optional<std::string> want =
        texts[i] ? std::optional<std::string>(std::string(*texts[i])) : std::nullopt;
    const std::string select = "select t from " + table_ + " where n = $1";
    EXPECT_EQ(other_.Value(select, {std::to_string(i)}), want);
    EXPECT_EQ(other_.Value(select, {std::to_string(100 + i)}), want);
  }
  EXPECT_EQ(Count(), std::to_string(2 * texts.size()));
}

// A transaction with a failed statement is not committed, and COMMIT does
// not pass for done; nor does a COPY given up half way, or one the server
// refuses.
TEST_F(PgSessionTest, FailedWorkIsNeverReportedAsCommitted) {
  const std::string insert = "insert into " + table_ + " values (1, 'a')";
  struct Case {
    const char* name;
    std::function<void()> fail;
  } cases[] = {
      {"failed statement", [&] {
         EXPECT_THROW(session_.Exec("select 1/0"), DatabaseError);
       }},
      {"abandoned copy", [&] {
         PgSession::CopyIn copy(session_, table_);
         copy.Field(2LL);
         copy.Field(std::string_view("b"));
         copy.EndRow();
       }},
      {"refused copy", [&] {
         PgSession::CopyIn copy(session_, table_);
         copy.Field(std::string_view("not a number"));
         copy.Field(std::string_view("b"));
         copy.EndRow();
         try {
           copy.End();
           ADD_FAILURE() << "the row was taken";
         } catch (const DatabaseError& e) {
           EXPECT_EQ(e.sqlstate(), "22P02");
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session_.Begin();
    session_.Exec(insert);
    c.fail();
    try {
      session_.Commit();
      ADD_FAILURE() << "commit reported done";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.sqlstate(), "25P02");
    }
    EXPECT_FALSE(session_.InTransaction());
    EXPECT_EQ(Count(), "0");
    // The session goes on serving.
    EXPECT_EQ(session_.Value("select 1"), "1");
  }
}

TEST_F(PgSessionTest, ALostSessionIsAConnectionFailureAndACommitOnItOfUnknownOutcome) {
  Terminate();
  try {
    session_.Exec("select 1");
    FAIL() << "the session answered";
  } catch (const DatabaseError& e) {
    EXPECT_TRUE(ConnectionLost(e)) << e.sqlstate() << " " << e.what();
  }
  EXPECT_FALSE(session_.Answering());
  session_.Rollback();  // nothing to do, and no failure

  PgSession again(TestLogin());
  again.Begin();
  again.Exec("insert into " + table_ + " values (1, 'a')");
  const std::string pid = *again.Value("select pg_backend_pid()");
  other_.Exec("select pg_terminate_backend($1::integer)", {pid});
  try {
    again.Commit();
    FAIL() << "commit reported done";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.sqlstate(), kCommitOutcomeUnknown);
    EXPECT_FALSE(ConnectionLost(e));  // never to be run again blindly
  }
  EXPECT_EQ(Count(), "0");
}

// A session whose backend is gone logs in again with its own login, in
// place, and serves as before.
TEST_F(PgSessionTest, AReopenedSessionServesAgain) {
  const std::string before = *session_.Value("select pg_backend_pid()");
  Terminate();
  EXPECT_THROW(session_.Exec("select 1"), DatabaseError);
  session_.Reopen(kPgConnectBudget);
  EXPECT_TRUE(session_.Answering());
  EXPECT_NE(session_.Value("select pg_backend_pid()"), before);
  session_.Begin();
  session_.Exec("insert into " + table_ + " values (1, 'a')");
  session_.Commit();
  EXPECT_EQ(Count(), "1");
}

TEST(PgSessionLoginTest, AWrongPasswordIsRefusedWithoutShowingIt) {
  PgLogin login = TestLogin();
  login.password = "wrong-Pa55word";
  try {
    PgSession s(login);
    FAIL() << "logged in";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.sqlstate(), "08001");
    EXPECT_EQ(std::string(e.what()).find(login.password), std::string::npos) << e.what();
  }
}

// A server that cannot be reached may be restarting or being replaced, so
// its login is tried again; a login the server refused is not, so that a
// refusal takes no longer than another and repeats no guess.
TEST(PgSessionLoginTest, OnlyALoginNoServerAnsweredIsTriedAgain) {
  PgLogin refused = TestLogin();
  refused.password = "wrong-Pa55word";
  PgLogin unreachable = TestLogin();
  unreachable.host = "127.0.0.1";
  unreachable.port = std::to_string(ClosedPort());
  const struct {
    const char* name;
    PgLogin login;
    int tries;
  } cases[] = {{"wrong password", refused, 1}, {"closed port", unreachable, kPgConnectTries}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int tries = 0;
    EXPECT_THROW(TryPgLogin(
                     [&] {
                       ++tries;
                       PgSession s(c.login);
                     },
                     std::chrono::milliseconds(60000)),
                 DatabaseError);
    EXPECT_EQ(tries, c.tries);
  }
}

}  // namespace
}  // namespace scan
