#include "archive/digest.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/errors.h"

namespace scan {
namespace {

// The engine-independent text of a value ("" for null; the caller marks
// null apart).
std::string Canonical(const ColumnValue& v) {
  // A value not of its column's type counts by its text, as it is stored:
  // never equal to a number's canonical form, nor to null.
  if (v.other_type) return "T" + v.text;
  switch (v.type) {
    case ftSmallint: case ftInteger: case ftWord: case ftLargeint: case ftBoolean:
      return std::to_string(v.integer);
    case ftFloat: case ftCurrency: case ftBCD: {
      // An exact decimal comes as the engine spells it ("12.50", "12.5").
      const double d = v.type == ftBCD ? std::strtod(v.text.c_str(), nullptr) : v.number;
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.15g", d == 0 ? 0.0 : d);  // no "-0"
      return buf;
    }
    default:
      return v.text;
  }
}

std::vector<const ColumnValue*> ByName(const Row& row) {
  std::vector<const ColumnValue*> out;
  for (const ColumnValue& v : row) out.push_back(&v);
  std::sort(out.begin(), out.end(),
            [](const ColumnValue* a, const ColumnValue* b) { return a->name < b->name; });
  return out;
}

}  // namespace

std::string SelectionCondition(const DocumentSelection& selection) {
  if (!selection.ids.empty()) return "id in (" + IdList(selection.ids) + ")";
  return "id >= " + std::to_string(selection.from_id);
}

void StoredPiece::Read(TImpQuery& q) {
  TFields& f = q.Fields();
  id = f[0].AsInteger();
  tipo = f[1].AsInteger();
  orden = f[2].AsInteger();
  for (size_t k = 0; k < datos.size(); ++k) {
    nulls[k] = f[k + 3].IsNull();
    datos[k] = nulls[k] ? std::string() : f[k + 3].AsString();
  }
  // The texts' mends (see MendsColumn), when the statement asked for them.
  if (f.Count() > datos.size() + 3) {
    ForEachMend(f[datos.size() + 3].AsString(), [&](size_t k, std::string bytes) {
      if (k >= datos.size()) throw DatabaseError("a mend names no text of the piece");
      datos[k] = std::move(bytes);
      nulls[k] = false;
    });
  }
}

size_t StoredPiece::bytes() const {
  size_t n = 0;
  for (const std::string& d : datos) n += d.size();
  return n;
}

DocumentReader::DocumentReader(TImpQuery& headers, TImpQuery& pieces,
                               const DocumentSelection& selection)
    : headers_(headers), pieces_(pieces) {
  const std::string where = " where " + SelectionCondition(selection);
  // Headers first: a document filed meanwhile is either in both results
  // or, when only its pieces are, passed over.
  OpenQuery(headers_, WholeRowsSelect(headers_, "SCAN0002") + where + " order by id");
  std::string datos = kPieceDatos;
  if (ReadsSqlite(pieces_)) {
    std::vector<std::string> names;
    for (int k = 1; k <= 10; ++k) names.push_back("dato" + std::to_string(k));
    datos += ", " + MendsColumn(names);
  }
  OpenQuery(pieces_, "select id, tipo, orden, " + datos + " from SCAN0006" + where +
                         " order by id, tipo, orden");
}

DocumentReader::~DocumentReader() {
  try {
    headers_.SetActive(false);
    pieces_.SetActive(false);
  } catch (...) {
    // Closing a cursor of a connection that broke: nothing left to free.
  }
}

bool DocumentReader::Next() {
  if (started_) headers_.Next();
  started_ = true;
  if (headers_.Eof()) return false;
  header_ = CurrentWholeRow(headers_);
  id_ = 0;
  for (const ColumnValue& v : header_) {
    if (v.name == "id") id_ = static_cast<int32_t>(v.integer);
  }
  return true;
}

void DocumentReader::Pieces(const std::function<void(const StoredPiece&)>& piece) {
  for (; !pieces_.Eof(); pieces_.Next()) {
    const int64_t id = pieces_.Fields()[0].AsLargeInt();
    if (id < id_) continue;  // no header, or pieces of a document not read
    if (id > id_) break;
    piece_.Read(pieces_);
    piece(piece_);
  }
}

DocumentDigest::DocumentDigest(const Row& header) {
  for (const ColumnValue* v : ByName(header)) {
    Value(v->name);
    Value(v->null ? "N" : "V" + Canonical(*v));
  }
}

void DocumentDigest::Value(std::string_view value) {
  // Each value with its length first: no two rows run together alike.
  const std::string length = std::to_string(value.size()) + ":";
  sha_.Update(length);
  sha_.Update(value);
}

void DocumentDigest::Piece(const StoredPiece& piece) {
  Value("P" + std::to_string(piece.tipo) + "/" + std::to_string(piece.orden));
  for (size_t k = 0; k < piece.datos.size(); ++k) {
    if (piece.nulls[k]) {
      Value("N");
    } else {
      sha_.Update("V");
      Value(piece.datos[k]);
    }
  }
}

std::string DocumentDigest::Finish() { return sha_.HexDigest(); }

std::string RowDigest(const Row& row) { return DocumentDigest(row).Finish(); }

std::string ReadDigest(DocumentReader& reader) {
  DocumentDigest digest(reader.header());
  reader.Pieces([&](const StoredPiece& p) { digest.Piece(p); });
  return digest.Finish();
}

}  // namespace scan
