// The piece-row writer on every engine: each way of sending the rows stores
// exactly what the literal inserts store, byte for byte.

#include "db/piece_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/write_transaction.h"
#include "support/test_db.h"
#include "support/test_dbconn.h"

namespace scan {
namespace {

using namespace ::scan::testing;
using Method = PieceRowWriter::Method;

constexpr const char* kColumns =
    "id integer not null, tipo integer not null, orden integer not null, "
    "dato1 varchar(200), dato2 varchar(200), dato3 varchar(200), dato4 varchar(200), "
    "dato5 varchar(200), dato6 varchar(200), dato7 varchar(200), dato8 varchar(200), "
    "dato9 varchar(200), dato10 varchar(200), primary key (id, tipo, orden)";

class PieceRowsTest : public QueryOverKindTest<> {
 protected:
  // Fields of row `orden`: full base64-like pieces, hostile texts, empty
  // texts and NULLs, so that every batch boundary sees all of them.
  static std::vector<std::string> Fields(int orden) {
    static const std::vector<std::string> odd = {
        "it's", "\\", "a\\'b\\", "\t\r\n\x01\x7f", "Señal € 日本語", "?", ":id", ""};
    std::vector<std::string> f;
    for (int k = 0; k < kPieceFields; ++k) {
      if ((orden + k) % 7 == 0) {
        f.push_back(odd[(orden + k) % odd.size()]);
      } else {
        std::string s(200, 'A');
        for (size_t i = 0; i < s.size(); ++i) s[i] = "ABCxyz0189+/="[(orden * 31 + k * 7 + i) % 13];
        f.push_back(s);
      }
    }
    return f;
  }
  static bool IsNullField(int orden, int k) { return (orden * 3 + k) % 11 == 0; }

  void Write(Method method, int64_t id, int rows) {
    PieceRowWriter w(*q, method, table.name());
    Fill(w, id, rows);
  }
  void Write(PieceRowWriter::MultiRowShape shape, int64_t id, int rows) {
    PieceRowWriter w(*q, shape, table.name());
    Fill(w, id, rows);
  }
  // In one transaction, as the store and the copy write them (in autocommit
  // SQLite would sync the disk once per statement).
  void Fill(PieceRowWriter& w, int64_t id, int rows) {
    TWriteTransaction tx(*q->LocalQuery()->Connection());
    for (int j = 0; j < rows; ++j) {
      const std::vector<std::string> f = Fields(j);
      PieceFields datos;
      for (int k = 0; k < kPieceFields; ++k) {
        if (!IsNullField(j, k)) datos[k] = f[k];
      }
      w.Add(id, j % 3, j, datos);  // every tipo, as a copy writes them
    }
    w.Flush();
    tx.Commit();
  }

  // Every stored value of document `id` in orden order; NULL as "<null>".
  std::vector<std::string> Stored(int64_t id) {
    q->SetActive(false);
    q->SQL().Clear();
    q->SQL().Add("select tipo, orden, dato1, dato2, dato3, dato4, dato5, dato6, dato7, "
                 "dato8, dato9, dato10 from " + table.name() + " where id = " +
                 std::to_string(id) + " order by orden");
    q->SetActive(true);
    std::vector<std::string> out;
    for (; !q->Eof(); q->Next()) {
      for (size_t c = 0; c < q->Fields().Count(); ++c) {
        TField& f = q->Fields()[c];
        out.push_back(f.IsNull() ? "<null>" : f.AsString());
      }
    }
    return out;
  }

  ScratchTable table{engine(), kColumns};
};

TEST_P(PieceRowsTest, EveryMethodStoresWhatTheLiteralsStore) {
  // More rows than one array carries, and a last batch that is not full.
  const int rows = static_cast<int>(PieceRowWriter::kArrayRows) + 123;
  Write(Method::kLiterals, 1, rows);
  const std::vector<std::string> expected = Stored(1);
  ASSERT_EQ(expected.size(), static_cast<size_t>(rows) * 12);
  EXPECT_EQ(expected[2 + 1], std::string(Fields(0)[1]));  // orden 0, dato2
  EXPECT_EQ(expected[2], "<null>");                       // orden 0, dato1
  int64_t id = 2;
  for (Method m : {Method::kArrays, Method::kPreparedRows, Method::kMultiRow}) {
    SCOPED_TRACE(static_cast<int>(m));
    Write(m, id, rows);
    EXPECT_EQ(Stored(id++), expected);
  }
  // Multi-row shapes: more rows than a statement may carry (cut to the
  // largest), groups that leave a shorter rest, several statements per
  // parameter array.
  for (PieceRowWriter::MultiRowShape shape :
       {PieceRowWriter::MultiRowShape{static_cast<size_t>(rows), 1}, {7, 1}, {50, 3}, {1, 4}}) {
    SCOPED_TRACE(std::to_string(shape.rows) + "x" + std::to_string(shape.statements));
    Write(shape, id, rows);
    EXPECT_EQ(Stored(id++), expected);
  }
}

TEST_P(PieceRowsTest, MultiRowWritesFewerRowsThanOneGroup) {
  Write(Method::kLiterals, 1, 3);
  Write(PieceRowWriter::MultiRowShape{100, 1}, 2, 3);
  EXPECT_EQ(Stored(2), Stored(1));
}

TEST_P(PieceRowsTest, ChoosesTheFastestMethodOfTheEngine) {
  PieceRowWriter w(*q, table.name());
  EXPECT_EQ(w.method(),
            engine() == TestEngine::kMariaDb ? Method::kArrays : Method::kMultiRow);
}

TEST_P(PieceRowsTest, RowsStillQueuedAreNotWrittenWithoutFlush) {
  {
    PieceRowWriter w(*q, Method::kArrays, table.name());
    w.Add(9, 0, 0, PieceFields{});
  }
  EXPECT_EQ(table.Scalar("select count(*) from " + table.name()), "0");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PieceRowsTest,
    AllTestKindCasesWithMariaDb(), TestKindCaseName);

}  // namespace
}  // namespace scan
