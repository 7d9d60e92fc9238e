#ifndef SCAN_ARCHIVE_STORE_H_
#define SCAN_ARCHIVE_STORE_H_

// Reading the document store (SCAN0002 headers, SCAN0006 pieces) back out,
// through the query object, for the administration program. Every reader
// streams: rows are fetched as they are read and handed on one at a time,
// so memory does not grow with a document's size or the store's.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/checks.h"
#include "db/DBobj.h"
#include "db/bound_statement.h"
#include "db/impquery.h"

namespace scan {

// The data source the service stores documents in.
inline constexpr const char* kStoreDataSource = "dbScan";

// The parameters that reach data source `dsn` for reading, with the
// service's login settings (DbUserSetting, DbPasswordSetting), kind
// BDFireDac, forward only with rows fetched on demand, on the server
// ReadTargetSetting names when the data source lists several PostgreSQL
// servers. Throws Error for an invalid setting.
TDBParameters StoreParameters(const std::string& dsn);
// The same with the login and server target given.
TDBParameters StoreParameters(const std::string& dsn, const std::string& user,
                              const std::string& password,
                              PgServerTarget target = PgServerTarget::kReadWrite);

// A connection object over StoreParameters(dsn), for reading. Throws
// DatabaseError carrying the driver's reason when the data source cannot
// be reached.
std::unique_ptr<DBConn> OpenStore(const std::string& dsn);
// The same with the login and server target given: kReadWrite (the
// default) for a store that is written.
std::unique_ptr<DBConn> OpenStore(const std::string& dsn, const std::string& user,
                                  const std::string& password,
                                  PgServerTarget target = PgServerTarget::kReadWrite);

// One column of a row as read: its name in lower case (engines differ in
// the case they report), its type, and its value.
struct ColumnValue {
  std::string name;
  TFieldType type = ftUnknown;
  bool null = true;
  // A value that is not of the column's type (TField::HoldsOtherType): only
  // `text` holds it.
  bool other_type = false;
  std::string text;  // TField::AsString
  int64_t integer = 0;  // for the integer types
  double number = 0;    // for ftFloat and ftCurrency
};
using Row = std::vector<ColumnValue>;

// Every column of the current row of `q`.
Row CurrentRow(TImpQuery& q);

// Reading rows whole. SQLite's driver ends a text at its first NUL and
// spells a blob as the text X'..'; on SQLite a statement that reads rows
// whole therefore also asks, in one last column (MendsColumn), for the
// bytes of each value the driver cannot give as it is, and the row read is
// mended with them. The other engines' drivers give every value whole.

// Whether `q` reads a SQLite store (whose rows need mending).
bool ReadsSqlite(TImpQuery& q);

// The SQL expression of that last column over `columns` (identifiers):
// "k:HEX;" for each value k (from 0) to mend.
std::string MendsColumn(const std::vector<std::string>& columns);

// Calls `mend(k, bytes)` for each value a MendsColumn text names.
void ForEachMend(std::string_view mends,
                 const std::function<void(size_t, std::string)>& mend);

// "select * from <table>", and on SQLite the mends of its columns last.
// Raises Error naming a column of `table` whose name is no identifier.
std::string WholeRowsSelect(TImpQuery& q, const std::string& table);

// The current row of a WholeRowsSelect result of `q`, mended.
Row CurrentWholeRow(TImpQuery& q);

// The column names of `table` as the store `q` reads reports them; raises
// Error naming one that is no identifier (such a name would be SQL in a
// statement that names it).
std::vector<std::string> TableColumns(TImpQuery& q, const std::string& table);

// The header row of document `id`, every column; nullopt when there is
// none.
std::optional<Row> ReadHeader(TImpQuery& q, int32_t id);

// How much image a document holds: its pieces and their characters.
struct ImageSize {
  int64_t pieces = 0;
  int64_t characters = 0;
};
ImageSize ReadImageSize(TImpQuery& q, int32_t id);

// The SQL expression for the characters of the ten fields of one SCAN0006
// row (a null field counts 0), its columns qualified by `table` when given.
std::string PieceCharacters(const std::string& table = "");

// Filters of a header listing; unset ones select everything. Dates are
// "yyyyMMdd" texts compared as text with `fecha`.
struct ListFilter {
  std::optional<std::string> from, to;  // fecha from/to, both included
  std::optional<std::string> numero;    // numero equal to this text
  std::optional<int32_t> tipo;
  std::optional<int32_t> pais;
  std::optional<int64_t> limit;         // at most this many, lowest ids first
};

// Appends " and ..." conditions for the header filters of `filter` (not its
// limit) to `st`, the columns qualified by `table` when given.
void AddHeaderConditions(BoundStatement& st, const ListFilter& filter,
                         const std::string& table = "");

// The statement that lists the headers `filter` selects, by id.
BoundStatement ListStatement(const ListFilter& filter);

// Runs ListStatement and calls `row` for each header in id order.
void ListHeaders(TImpQuery& q, const ListFilter& filter,
                 const std::function<void(const Row&)>& row);

// Writes the image text of document `id` to `out` as stored: its pieces
// in `orden` order, each piece's ten fields in order, in parts as they are
// read. The document is checked as it goes (see DocumentCheck); reading
// stops at the first finding, which is returned, so that a damaged or
// missing document is never passed off as whole. nullopt on success.
// `headers` and `pieces` are two query objects (one may not stream two
// results at once over one connection on every engine).
std::optional<Finding> WriteImage(TImpQuery& headers, TImpQuery& pieces, int32_t id,
                                  const std::function<void(std::string_view)>& out);

// What one checking pass over a document found.
struct ImageCheck {
  std::optional<Finding> finding;  // the first, when the document is not whole
  int64_t characters = 0;          // of its image text, as read before any finding
  int64_t bytes = 0;               // that text decodes to, when decoding
};

// Reads document `id` once, forward only and in constant memory, with the
// checks of WriteImage and, with `decode`, the base64 validity of its image
// text, writing nothing: run before a byte of the document goes where it
// cannot be taken back. Throws DecodeError when the text of a whole
// document is no valid base64.
ImageCheck CheckImage(TImpQuery& headers, TImpQuery& pieces, int32_t id, bool decode);

// The statement reading pieces (id, orden, dato1 ... dato10) of type 0 in
// id and `orden` order, of the documents `ids` or, when empty, of all.
std::string PiecesStatement(const std::vector<int32_t>& ids);

// The same for header ids.
std::string HeaderIdsStatement(const std::vector<int32_t>& ids);

// The current row of a PiecesStatement result, as a piece. The texts are
// kept here, their buffers reused from row to row.
class PieceRow {
 public:
  void Read(TImpQuery& q);
  int64_t id() const { return id_; }
  int32_t orden() const { return orden_; }
  // Views into this object, valid until the next Read.
  const PieceTexts& fields() const { return fields_; }

 private:
  int64_t id_ = 0;
  int32_t orden_ = 0;
  std::array<std::string, 10> texts_;
  PieceTexts fields_;
};

// Replaces `q`'s statement with the one line `sql` and opens it.
void OpenQuery(TImpQuery& q, const std::string& sql);

// Replaces `q`'s statement with the one line `sql` and runs it.
void ExecStatement(TImpQuery& q, const std::string& sql);

// "1, 2, 3": ids for an "in (...)" list.
std::string IdList(const std::vector<int32_t>& ids);

// "dato1, dato2, ..., dato10": the text columns of a piece, in order.
inline constexpr const char* kPieceDatos =
    "dato1, dato2, dato3, dato4, dato5, dato6, dato7, dato8, dato9, dato10";

}  // namespace scan

#endif  // SCAN_ARCHIVE_STORE_H_
