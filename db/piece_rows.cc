#include "db/piece_rows.h"

#include <string>

namespace scan {
namespace {

constexpr size_t kKeyColumns = 3;  // id, tipo, orden


std::vector<OdbcParams::Kind> PieceColumns() {
  std::vector<OdbcParams::Kind> kinds(kKeyColumns, OdbcParams::Kind::kInteger);
  kinds.resize(kKeyColumns + kPieceFields, OdbcParams::Kind::kText);
  return kinds;
}

void Prepare(TImpQuery& q) {
  q.SetActive(false);
  q.SQL().Clear();
}

}  // namespace

PieceRowWriter::Method PieceRowWriter::FastestFor(std::string_view dbms_name) {
  return dbms_name == "SQLite" ? Method::kPreparedRows : Method::kArrays;
}

size_t PieceRowWriter::BatchRows(Method method) {
  switch (method) {
    case Method::kArrays: return kArrayRows;
    case Method::kLiterals: return kLiteralRows;
    case Method::kPreparedRows: break;
  }
  return 1;
}

namespace {

PieceRowWriter::Method MethodOver(TImpQuery& q) {
  TOdbcQuery* local = q.LocalQuery();
  if (local == nullptr || local->Connection() == nullptr) {
    return PieceRowWriter::Method::kLiterals;
  }
  TCustomConnection& c = *local->Connection();
  c.Open();
  return PieceRowWriter::FastestFor(c.Odbc().DbmsName());
}

}  // namespace

PieceRowWriter::PieceRowWriter(TImpQuery& q, std::string_view table)
    : PieceRowWriter(q, MethodOver(q), table) {}

PieceRowWriter::PieceRowWriter(TImpQuery& q, Method method, std::string_view table)
    : q_(q),
      method_(method),
      head_("insert into " + std::string(table) +
            " (id,tipo,orden,dato1,dato2,dato3,dato4,"
            "dato5,dato6,dato7,dato8,dato9,dato10) values ("),
      params_(PieceColumns()),
      batch_(BatchRows(method)) {}

void PieceRowWriter::Add(int64_t id, int32_t tipo, int32_t orden, const PieceFields& datos) {
  params_.AddRow();
  params_.SetInt(0, id);
  params_.SetInt(1, tipo);
  params_.SetInt(2, orden);
  for (size_t k = 0; k < datos.size(); ++k) {
    if (datos[k]) params_.SetText(kKeyColumns + k, *datos[k]);
  }
  if (params_.Rows() >= batch_) Flush();
}

void PieceRowWriter::Flush() {
  if (params_.Rows() == 0) return;
  if (method_ == Method::kLiterals) {
    FlushLiterals();
  } else {
    // The lines stay the same from batch to batch, so the statement is
    // prepared once.
    const std::string text =
        head_ + "?,?,?,?,?,?,?,?,?,?,?,?,?)";
    TStringList& sql = q_.SQL();
    if (sql.Count() != 1 || sql[0] != text) {
      Prepare(q_);
      q_.SQL().Add(text);
    }
    q_.ExecBound(params_);
  }
  params_.ClearRows();
}

// Several rows per statement: one statement per piece would cost a round
// trip to the server each, thousands for a large image.
void PieceRowWriter::FlushLiterals() {
  Prepare(q_);
  TStringList& ins = q_.SQL();
  ins.Add(head_);
  for (size_t r = 0; r < params_.Rows(); ++r) {
    if (r > 0) ins.Add(",(");
    for (size_t c = 0; c < kKeyColumns; ++c) ins.Add(std::to_string(params_.Int(r, c)) + ",");
    for (size_t c = kKeyColumns; c < params_.Columns(); ++c) {
      const std::string value =
          params_.IsNull(r, c) ? "null" : q_.StrQuoted(params_.Text(r, c));
      ins.Add(value + (c + 1 < params_.Columns() ? "," : ")"));
    }
  }
  q_.ExecSQL();
}

}  // namespace scan
