#include "db/piece_rows.h"

#include <algorithm>
#include <string>

namespace scan {
namespace {

constexpr size_t kKeyColumns = 3;  // id, tipo, orden


constexpr size_t kColumns = kKeyColumns + kPieceFields;

// The parameters of `rows` piece rows side by side.
std::vector<OdbcParams::Kind> PieceColumns(size_t rows = 1) {
  std::vector<OdbcParams::Kind> kinds;
  for (size_t r = 0; r < rows; ++r) {
    kinds.insert(kinds.end(), kKeyColumns, OdbcParams::Kind::kInteger);
    kinds.insert(kinds.end(), kPieceFields, OdbcParams::Kind::kText);
  }
  return kinds;
}

std::string InsertHead(std::string_view table) {
  return "insert into " + std::string(table) + " " + PieceColumnList() + " values ";
}

// Runs `text` with `params` on `q`, preparing it only when the text
// changed since the last batch.
void ExecText(TImpQuery& q, const std::string& text, OdbcParams& params) {
  TStringList& sql = q.SQL();
  if (sql.Count() != 1 || sql[0] != text) {
    q.SetActive(false);
    sql.Clear();
    sql.Add(text);
  }
  q.ExecBound(params);
}

void Prepare(TImpQuery& q) {
  q.SetActive(false);
  q.SQL().Clear();
}

}  // namespace

std::string PieceColumnList() {
  return "(id,tipo,orden,dato1,dato2,dato3,dato4,dato5,dato6,dato7,dato8,dato9,dato10)";
}

PieceRowCopy::PieceRowCopy(PgSession& session, std::string_view table)
    : session_(session), target_(std::string(table) + " " + PieceColumnList()) {}

void PieceRowCopy::Add(int64_t id, int32_t tipo, int32_t orden, const PieceFields& datos) {
  if (!copy_) copy_.emplace(session_, target_);
  copy_->Field(static_cast<long long>(id));
  copy_->Field(static_cast<long long>(tipo));
  copy_->Field(static_cast<long long>(orden));
  for (const auto& d : datos) copy_->Field(d);
  copy_->EndRow();
}

void PieceRowCopy::Flush() {
  if (!copy_) return;
  // The stream is over whether the server took it or not.
  struct Close {
    std::optional<PgSession::CopyIn>& c;
    ~Close() { c.reset(); }
  } close{copy_};
  copy_->End();
}

PieceRowWriter::Method PieceRowWriter::FastestFor(std::string_view dbms_name) {
  return dbms_name == "SQLite" || dbms_name == "PostgreSQL" ? Method::kMultiRow : Method::kArrays;
}

size_t PieceRowWriter::BatchRows(Method method) {
  switch (method) {
    case Method::kArrays: return kArrayRows;
    case Method::kLiterals: return kLiteralRows;
    case Method::kMultiRow: return MultiRowShape{}.rows * MultiRowShape{}.statements;
    case Method::kPreparedRows: break;
  }
  return 1;
}

std::string PieceRowWriter::InsertSql(std::string_view table, size_t rows) {
  std::string one = "(?";
  for (size_t c = 1; c < kColumns; ++c) one += ",?";
  one += ")";
  std::string sql = InsertHead(table);
  for (size_t r = 0; r < rows; ++r) sql += (r > 0 ? "," : "") + one;
  return sql;
}

OdbcParams PieceRowWriter::RowParams() { return OdbcParams(PieceColumns()); }

OdbcParams PieceRowWriter::WideParams(size_t rows) { return OdbcParams(PieceColumns(rows)); }

void PieceRowWriter::Widen(const OdbcParams& narrow, size_t first, size_t groups, size_t rows,
                           OdbcParams& wide) {
  wide.ClearRows();
  for (size_t g = 0; g < groups; ++g) {
    wide.AddRow();
    for (size_t r = 0; r < rows; ++r) {
      const size_t from = first + g * rows + r;
      for (size_t c = 0; c < kColumns; ++c) {
        if (narrow.IsNull(from, c)) continue;
        if (c < kKeyColumns) {
          wide.SetInt(r * kColumns + c, narrow.Int(from, c));
        } else {
          wide.SetText(r * kColumns + c, narrow.Text(from, c));
        }
      }
    }
  }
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
      table_(table),
      params_(PieceColumns()),
      batch_(BatchRows(method)) {}

PieceRowWriter::PieceRowWriter(TImpQuery& q, MultiRowShape shape, std::string_view table)
    : PieceRowWriter(q, Method::kMultiRow, table) {
  shape_.rows = std::clamp<size_t>(shape.rows, 1, kMaxMultiRows);
  shape_.statements = std::max<size_t>(shape.statements, 1);
  batch_ = shape_.rows * shape_.statements;
}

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
  // The rows are gone whether they were written or not: after a failure
  // the caller rolls back, and rows of one document must never reach the
  // next one's batch.
  struct Clear {
    OdbcParams& p;
    ~Clear() { p.ClearRows(); }
  } clear{params_};
  if (method_ == Method::kLiterals) {
    FlushLiterals();
  } else if (method_ == Method::kMultiRow) {
    FlushMultiRow();
  } else {
    // The text stays the same from batch to batch, so the statement is
    // prepared once.
    ExecText(q_, InsertSql(table_, 1), params_);
  }
}

// Whole groups of rows, then the rest in one shorter statement.
void PieceRowWriter::FlushMultiRow() {
  const size_t rows = params_.Rows();
  const size_t groups = rows / shape_.rows;
  if (groups > 0) {
    // Kept from batch to batch: its texts keep their memory.
    if (!wide_) wide_.emplace(WideParams(shape_.rows));
    Widen(params_, 0, groups, shape_.rows, *wide_);
    ExecText(q_, InsertSql(table_, shape_.rows), *wide_);
  }
  if (const size_t rest = rows % shape_.rows; rest > 0) {
    OdbcParams wide = WideParams(rest);
    Widen(params_, groups * shape_.rows, 1, rest, wide);
    const std::string text = InsertSql(table_, rest);
    TOdbcQuery* local = q_.LocalQuery();
    if (local == nullptr) {
      ExecText(q_, text, wide);  // raises: bound parameters need a local query
      return;
    }
    // On a statement of its own, so that the full groups' insert stays
    // prepared for the next document (a copy writes thousands, each ending
    // in a shorter rest).
    if (!rest_) rest_ = std::make_unique<TOdbcQuery>(local->Connection());
    TStringList& sql = rest_->SQL();
    if (sql.Count() != 1 || sql[0] != text) {
      sql.Clear();
      sql.Add(text);
    }
    rest_->ExecSQL(wide);
  }
}

// Several rows per statement: one statement per piece would cost a round
// trip to the server each, thousands for a large image.
void PieceRowWriter::FlushLiterals() {
  Prepare(q_);
  TStringList& ins = q_.SQL();
  ins.Add(InsertHead(table_) + "(");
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
