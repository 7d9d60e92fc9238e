/*
 * Opens connections to a document store, builds the SQL that reads its headers and pieces, and
 * turns the current row of a result into plain values. A query object is passed in, given a
 * statement, stepped to Eof and in most functions closed again, so one object can serve several
 * reads in turn. SQLite lets a column hold values its type does not tell of, so there the
 * whole-row reads carry one more column with the exact bytes of such values, which are put back
 * into the row after it is read. Image reads go piece by piece, each piece checked before its text
 * is passed on.
 */
#include "archive/store.h"

#include "platform/connection.h"
#include "platform/errors.h"
#include "util/base64.h"
#include "util/settings.h"
#include "util/utf8.h"

namespace scan {
namespace {

// Changes ASCII letters only, whatever the locale, and leaves the bytes of UTF-8 sequences as they
// are. Engines differ in the case of column names; lowered, a name such as "id" can be looked up
// the same way on each.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// {1, 2} gives "1, 2". No ids give "", which does not fit inside "in (...)", so callers test for
// an empty list first.
std::string IdList(const std::vector<int32_t>& ids) {
  std::string out;
  for (int32_t id : ids) {
    if (!out.empty()) out += ", ";
    out += std::to_string(id);
  }
  return out;
}

void ExecStatement(TImpQuery& q, const std::string& sql) {
  q.SetActive(false);
  q.SQL().Clear();
  q.SQL().Add(sql);
  q.ExecSQL();
}

// Closing comes first because the object may still hold the result of its previous statement; that
// result is gone afterwards.
void OpenQuery(TImpQuery& q, const std::string& sql) {
  q.SetActive(false);
  q.SQL().Clear();
  q.SQL().Add(sql);
  q.SetActive(true);
}

// Reads by position, so the statement must select id, orden and then the texts, as PiecesStatement
// does.
void PieceRow::Read(TImpQuery& q) {
  TFields& f = q.Fields();
  id_ = f[0].AsLargeInt();
  orden_ = f[1].AsInteger();
  for (size_t k = 0; k < texts_.size(); ++k) {
    texts_[k] = f[k + 2].AsString();  // null reads ""
    fields_[k] = texts_[k];
  }
}

TDBParameters StoreParameters(const std::string& dsn, const std::string& user,
                              const std::string& password, PgServerTarget target) {
  TDBParameters p;
  p.Alias = dsn;
  p.Username = user;
  p.Password = password;
  p.Tipo = BDFireDac;
  p.UniDirectional = true;
  // The programs on this store run only their own statements.
  p.OwnStatementsOnly = true;
  p.ServerTarget = target;
  return p;
}

TDBParameters StoreParameters(const std::string& dsn) {
  return StoreParameters(dsn, DbUserSetting(), DbPasswordSetting(), ReadTargetSetting());
}

namespace {

// Returns an open connection or throws, never null.
std::unique_ptr<DBConn> Open(const TDBParameters& p) {
  const std::string& dsn = p.Alias;
  auto db = std::make_unique<DBConn>();
  // A fixed component name: any data source name may be asked for.
  if (db->Connect(p, "scanAdmin")) return db;
  // Connect keeps the reason to itself; opening once more brings it out.
  try {
    // This second attempt may also succeed, in which case the connection is used after all. When
    // it fails, the SQLSTATE and native code are passed on with the message.
    db->FDCDB()->Open();
  } catch (const DatabaseError& e) {
    throw DatabaseError("cannot reach data source \"" + dsn + "\": " + e.what(),
                        e.sqlstate(), e.native());
  }
  if (db->IsConnected()) return db;
  throw DatabaseError("cannot reach data source \"" + dsn + "\"");
}

}  // namespace

std::unique_ptr<DBConn> OpenStore(const std::string& dsn) { return Open(StoreParameters(dsn)); }

std::unique_ptr<DBConn> OpenStore(const std::string& dsn, const std::string& user,
                                  const std::string& password, PgServerTarget target) {
  return Open(StoreParameters(dsn, user, password, target));
}

namespace {

// Reads the first `columns` fields, which lets CurrentWholeRow leave out the mends at the end.
// Every value that is not null gets its text; integers and floating-point numbers get their
// numeric form as well. An ftBCD value stays text alone, so no digit is lost here.
Row ReadRow(TImpQuery& q, size_t columns) {
  Row row;
  TFields& fields = q.Fields();
  for (size_t i = 0; i < columns; ++i) {
    const TField& f = fields[i];
    ColumnValue v;
    v.name = Lower(f.FieldName());
    v.type = f.DataType();
    v.null = f.IsNull();
    v.other_type = f.HoldsOtherType();
    // Tested before null and before the type: such a value is kept as text alone, since a numeric
    // reading by the column's type would not represent it.
    if (v.other_type) {
      v.text = f.AsString();
    } else if (!v.null) {
      v.text = f.AsString();
      switch (v.type) {
        case ftSmallint: case ftInteger: case ftWord: case ftLargeint: case ftBoolean:
          v.integer = f.AsLargeInt();
          break;
        case ftFloat: case ftCurrency:
          v.number = f.AsFloat();
          break;
        default:
          break;
      }
    }
    row.push_back(std::move(v));
  }
  return row;
}

// Takes upper case only, which is how SQLite's hex() writes.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Row CurrentRow(TImpQuery& q) { return ReadRow(q, q.Fields().Count()); }

bool ReadsSqlite(TImpQuery& q) {
  TOdbcQuery* local = q.LocalQuery();
  return local != nullptr && local->Connection() != nullptr && local->Connection()->IsSqlite();
}

// Builds an SQL expression that yields one "index:hex;" entry for each column holding a blob or a
// text with a NUL character. If the second of two columns holds the bytes 41 00, the result is
// "1:4100;". For any other value the case has no branch and gives null, the concatenation becomes
// null and coalesce turns it into ''. An empty blob still gets an entry, "1:;".
std::string MendsColumn(const std::vector<std::string>& columns) {
  std::string sql;
  for (size_t k = 0; k < columns.size(); ++k) {
    const std::string& c = columns[k];
    // The name goes into the statement unquoted, so only an identifier may pass.
    if (!IsValidIdent(c)) throw Error("'" + c + "' is not a column name");
    if (!sql.empty()) sql += " || ";
    sql += "coalesce('" + std::to_string(k) + ":' || case when typeof(" + c +
           ") = 'blob' or instr(" + c + ", char(0)) > 0 then hex(" + c + ") end || ';', '')";
  }
  return sql.empty() ? "''" : sql;
}

// Takes apart what MendsColumn wrote: "1:4100;" calls `mend` with 1 and the two bytes 41 00. An
// empty string makes no call.
void ForEachMend(std::string_view mends,
                 const std::function<void(size_t, std::string)>& mend) {
  while (!mends.empty()) {
    const size_t colon = mends.find(':'), end = mends.find(';');
    // The even count of digits also keeps mends[i + 1] below from reaching the semicolon.
    if (colon == std::string_view::npos || end == std::string_view::npos || end < colon ||
        (end - colon - 1) % 2 != 0) {
      throw DatabaseError("unreadable mends of a row: " + std::string(mends.substr(0, 40)));
    }
    const size_t k = std::stoul(std::string(mends.substr(0, colon)));
    std::string bytes;
    for (size_t i = colon + 1; i < end; i += 2) {
      const int hi = HexDigit(mends[i]), lo = HexDigit(mends[i + 1]);
      if (hi < 0 || lo < 0) throw DatabaseError("unreadable mends of a row");
      bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
    mend(k, std::move(bytes));
    mends.remove_prefix(end + 1);
  }
}

std::vector<std::string> TableColumns(TImpQuery& q, const std::string& table) {
  if (!IsValidIdent(table)) throw Error("'" + table + "' is not a table name");
  // The condition is never true: the result has no rows but still describes its columns, in the
  // order "select *" gives them.
  OpenQuery(q, "select * from " + table + " where 1 = 0");
  std::vector<std::string> names;
  for (size_t i = 0; i < q.Fields().Count(); ++i) names.push_back(q.Fields()[i].FieldName());
  q.SetActive(false);
  for (const std::string& name : names) {
    if (!IsValidIdent(name)) {
      throw Error("the column name '" + name + "' of table " + table +
                  " is not an identifier (letters, digits and _): nothing is copied");
    }
  }
  return names;
}

// On SQLite this runs a statement on `q` and closes it, so any result open there is lost. The
// index in a mend is the column's position in "select *", because both follow the table's order.
std::string WholeRowsSelect(TImpQuery& q, const std::string& table) {
  if (!ReadsSqlite(q)) return "select * from " + table;
  return "select *, " + MendsColumn(TableColumns(q, table)) + " from " + table;
}

// On SQLite the query must come from WholeRowsSelect, as the last column is taken for the mends
// and left out of the row.
Row CurrentWholeRow(TImpQuery& q) {
  const size_t n = q.Fields().Count();
  if (!ReadsSqlite(q) || n == 0) return CurrentRow(q);
  Row row = ReadRow(q, n - 1);
  ForEachMend(q.Fields()[n - 1].AsString(), [&](size_t k, std::string bytes) {
    if (k >= row.size()) throw DatabaseError("a mend names no column of the row");
    row[k].text = std::move(bytes);
    row[k].null = false;
    // Bytes in a text column still count as its text. In a column of another type they mark the
    // value as foreign to it, so that a digest goes by the text and not by the unset number.
    row[k].other_type = row[k].other_type || (row[k].type != ftString && row[k].type != ftMemo);
  });
  return row;
}

std::optional<Row> ReadHeader(TImpQuery& q, int32_t id) {
  OpenQuery(q, "select * from SCAN0002 where id = " + std::to_string(id));
  std::optional<Row> row;
  if (!q.Eof()) row = CurrentRow(q);
  q.SetActive(false);
  return row;
}

// Each length has its own coalesce, since a single null text would otherwise make the whole sum
// null.
std::string PieceCharacters(const std::string& table) {
  std::string lengths;
  for (int k = 1; k <= 10; ++k) {
    if (k > 1) lengths += " + ";
    lengths += "coalesce(length(" + (table.empty() ? "" : table + ".") + "dato" +
               std::to_string(k) + "), 0)";
  }
  return lengths;
}

ImageSize ReadImageSize(TImpQuery& q, int32_t id) {
  OpenQuery(q, "select count(*) as piezas, sum(" + PieceCharacters() +
             ") as caracteres from SCAN0006 where tipo = 0 and id = " + std::to_string(id));
  ImageSize size;
  if (!q.Eof()) {
    size.pieces = q.Fields()[0].AsLargeInt();
    size.characters = q.Fields()[1].AsLargeInt();  // null (no pieces) reads 0
  }
  q.SetActive(false);
  return size;
}

// Each condition begins with " and ", so it must follow an existing where clause. Texts are bound
// and numbers written out; the limit is left to the caller. Without filters nothing is added,
// which callers can test by an empty sql.
void AddHeaderConditions(BoundStatement& st, const ListFilter& filter,
                         const std::string& table) {
  const std::string t = table.empty() ? "" : table + ".";
  if (filter.from) st.Add(" and " + t + "fecha >= ?", *filter.from);
  if (filter.to) st.Add(" and " + t + "fecha <= ?", *filter.to);
  if (filter.numero) st.Add(" and " + t + "numero = ?", *filter.numero);
  if (filter.tipo) st.sql += " and " + t + "tipo = " + std::to_string(*filter.tipo);
  if (filter.pais) st.sql += " and " + t + "pais = " + std::to_string(*filter.pais);
}

BoundStatement ListStatement(const ListFilter& filter) {
  // The condition that always holds gives the filters a where clause to continue.
  BoundStatement st{"select * from SCAN0002 where 1 = 1", {}};
  AddHeaderConditions(st, filter);
  st.sql += " order by id";
  if (filter.limit) st.sql += " limit " + std::to_string(*filter.limit);
  return st;
}

// `row` runs while the result is open, so it must not use `q` for another statement.
void ListHeaders(TImpQuery& q, const ListFilter& filter,
                 const std::function<void(const Row&)>& row) {
  OpenQuery(q, ListStatement(filter));
  for (; !q.Eof(); q.Next()) row(CurrentRow(q));
  q.SetActive(false);
}

std::string PiecesStatement(const std::vector<int32_t>& ids) {
  // "tipo" between id and orden lets the primary key's order serve.
  return std::string("select id, orden, ") + kPieceDatos + " from SCAN0006 where tipo = 0" +
         (ids.empty() ? "" : " and id in (" + IdList(ids) + ")") +
         " order by id, tipo, orden";
}

std::string HeaderIdsStatement(const std::vector<int32_t>& ids) {
  return std::string("select id from SCAN0002") +
         (ids.empty() ? "" : " where id in (" + IdList(ids) + ")") + " order by id";
}

// Returns nothing when the image is whole, else the first finding. Texts of earlier pieces have
// already gone to `out` by then, so the caller must discard a partial image when a finding comes
// back.
std::optional<Finding> WriteImage(TImpQuery& headers, TImpQuery& pieces, int32_t id,
                                  const std::function<void(std::string_view)>& out) {
  OpenQuery(headers, HeaderIdsStatement({id}));
  const bool has_header = !headers.Eof();
  // Closed before the pieces are opened, so the two results are never open together.
  headers.SetActive(false);

  OpenQuery(pieces, PiecesStatement({id}));
  if (!has_header) {
    const bool orphans = !pieces.Eof();
    pieces.SetActive(false);
    if (orphans) return Finding{id, FindingKind::kNoHeader, "pieces without a header"};
    return Finding{id, FindingKind::kNotFound, "no document with this id"};
  }
  DocumentCheck check(id, has_header);
  std::vector<Finding> findings;
  PieceRow piece;
  for (; !pieces.Eof(); pieces.Next()) {
    piece.Read(pieces);
    check.Piece(piece.orden(), piece.fields(), findings);
    // Stops before the texts of the piece at fault reach `out`.
    if (!findings.empty()) break;
    for (std::string_view v : piece.fields()) {
      if (!v.empty()) out(v);
    }
  }
  pieces.SetActive(false);
  if (findings.empty()) check.End(findings);
  if (findings.empty()) return std::nullopt;
  return findings.front();
}

// Runs WriteImage with a receiver that only counts. Without `decode`, `bytes` in the result is not
// counted up.
ImageCheck CheckImage(TImpQuery& headers, TImpQuery& pieces, int32_t id, bool decode) {
  ImageCheck result;
  Base64Decoder decoder;
  std::string bytes;
  result.finding = WriteImage(headers, pieces, id, [&](std::string_view text) {
    result.characters += static_cast<int64_t>(text.size());
    if (!decode) return;
    decoder.Feed(text, bytes);
    result.bytes += static_cast<int64_t>(bytes.size());
    // Only the size is kept, so the decoded image never gathers in memory.
    bytes.clear();
  });
  // After a finding the text broke off early, so its end is not put to the decoder.
  if (!result.finding && decode) decoder.Finish();
  return result;
}

}  // namespace scan
