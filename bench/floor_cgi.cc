// floor_cgi: the floor the service benchmark measures scan-cgi against. A
// program that does the database work scan-cgi does for an upload of one
// document, and nothing else: no XML parsing and no code-page passes. Like
// scan-cgi it serves one request as a CGI program, or request after request
// when a FastCGI server starts it (through the same application object);
// its two connections are then opened once and kept.
//
// It knows the body's form, the one the benchmark sends: the URL-encoded
// upload message with one "Documento" whose values need no XML unescaping
// and whose image is ASCII (base64). Each value is found with a plain search
// for its URL-encoded tags and percent-decoded as it is used; the image is
// decoded piece by piece into the rows of a parameter array.
//
// The database work: both connections ("dbScan" and "aduana", with the
// service's login settings), the type lookup, then in one write transaction
// (that takes the write lock at once: SQLite's, or a lock on SCAN0002 on
// other engines) the largest id, the
// header insert and update, the removal of old pieces, every piece through
// one prepared statement bound to parameter arrays (as the service sends
// them), and the commit. Answers with the service's reply
// envelope (code 0), or status 500 and the error's message.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/respuesta.h"
#include "platform/cgi.h"
#include "platform/errors.h"
#include "db/piece_rows.h"
#include "platform/odbc.h"

namespace {

using scan::CheckOdbc;
using scan::DatabaseError;
using scan::OdbcConnection;
using scan::OdbcParams;
using scan::OdbcStatement;

constexpr size_t kPieceChars = 2000;
constexpr size_t kFieldChars = 200;
constexpr int kFields = 10;

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Percent-decodes from `in` at `pos` into `out` until `out_len` bytes are
// written or the text ends; advances `pos`.
size_t Decode(std::string_view in, size_t& pos, char* out, size_t out_len) {
  size_t n = 0;
  while (n < out_len && pos < in.size()) {
    const char c = in[pos];
    if (c == '%' && pos + 2 < in.size()) {
      out[n++] = static_cast<char>(Hex(in[pos + 1]) * 16 + Hex(in[pos + 2]));
      pos += 3;
    } else {
      out[n++] = c == '+' ? ' ' : c;
      ++pos;
    }
  }
  return n;
}

// The URL-encoded text between "<name>" and "</name>" in the body.
std::string_view Encoded(std::string_view body, std::string_view name) {
  const std::string open = "%3C" + std::string(name) + "%3E";
  const std::string close = "%3C%2F" + std::string(name) + "%3E";
  const size_t b = body.find(open);
  if (b == std::string_view::npos) return {};
  const size_t start = b + open.size();
  const size_t e = body.find(close, start);
  return body.substr(start, e == std::string_view::npos ? 0 : e - start);
}

std::string Value(std::string_view body, std::string_view name) {
  const std::string_view enc = Encoded(body, name);
  std::string out(enc.size(), '\0');
  size_t pos = 0;
  out.resize(Decode(enc, pos, out.data(), out.size()));
  return out;
}

std::string Quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out + "'";
}

int64_t SelectInt(OdbcConnection& c, const std::string& sql, int64_t none) {
  OdbcStatement st(c);
  st.ExecDirect(sql);
  int64_t v = none;
  if (st.Fetch() && !st.GetInt64(1, v)) v = none;
  return v;
}

int Store(std::string_view body) {
  const char* user_env = std::getenv("SCAN_DB_USER");
  const std::string user = user_env && *user_env ? user_env : "sysdba";
  const char* pw_env = std::getenv("SCAN_DB_PASSWORD");
  const std::string pw = pw_env ? pw_env : "";

  // Kept for the next request of a persistent process.
  static OdbcConnection store, ref;
  if (!store.IsOpen()) store.Connect("dbScan", user, pw);
  if (!ref.IsOpen()) ref.Connect("aduana", user, pw);
  static const bool sqlite = store.DbmsName() == "SQLite";

  const int64_t tipo = SelectInt(
      ref, "select codigo from DUA00175 where codigo_dna = " + Quoted(Value(body, "Tipo")), 1);
  const std::string pais = std::to_string(std::atoi(Value(body, "pais").c_str()));
  const std::string numero = Value(body, "Numero");
  const std::string fecha = Value(body, "Fecha");
  std::string nom = pais;
  if (nom.size() < 3) nom.insert(0, 3 - nom.size(), '0');
  nom += fecha + numero;

  if (sqlite) {
    store.ExecDirect("BEGIN IMMEDIATE");
  } else {
    // Concurrent workers take their ids one after the other, as SQLite's
    // write lock makes them do.
    store.SetAutocommit(false);
    store.ExecDirect("lock table SCAN0002 in exclusive mode");
  }
  try {
    const int64_t id64 = SelectInt(store, "select max(id) from SCAN0002", 0) + 1;
    const std::string id = std::to_string(id64);
    store.ExecDirect("insert into SCAN0002 (id, DNA) values (" + id + ",0)");
    store.ExecDirect("update SCAN0002 set tipo = " + std::to_string(tipo) +
                     ", pais = " + pais + ", numero = " + Quoted(numero) +
                     ", declarante=1, fecha = " + Quoted(fecha) +
                     ", observaciones = " + Quoted(Value(body, "observaciones")) +
                     ", Enviado = '19000101', Recibido = '19000101', MsgError = '',"
                     " numero_img = '', NomImgDNA = " + Quoted(nom) +
                     ", Importe = 0 where id=" + id);
    store.ExecDirect("delete from SCAN0006 where id = " + id + " and tipo = 1");

    // The service's fast path: the pieces bound as parameters, in the
    // piece writer's fastest method for the engine (a prepared insert of
    // many rows, the rest in one shorter insert; or parameter arrays; or
    // one row per execution).
    using scan::PieceRowWriter;
    static const PieceRowWriter::Method method = PieceRowWriter::FastestFor(store.DbmsName());
    static const size_t batch = PieceRowWriter::BatchRows(method);
    static const std::string insert = PieceRowWriter::InsertSql("SCAN0006", 1);
    OdbcStatement ins(store);
    OdbcParams rows = PieceRowWriter::RowParams();
    char piece[kPieceChars];
    const std::string_view image = Encoded(body, "imagen");
    size_t pos = 0;
    int64_t orden = 0;
    do {
      const size_t n = Decode(image, pos, piece, kPieceChars);
      rows.AddRow();
      rows.SetInt(0, id64);
      rows.SetInt(1, 0);
      rows.SetInt(2, orden++);
      for (size_t k = 0; k < kFields; ++k) {
        const size_t b = k * kFieldChars;
        rows.SetText(3 + k, std::string_view(piece + std::min(b, n),
                                             n > b ? std::min(kFieldChars, n - b) : 0));
      }
      if (rows.Rows() == batch || pos >= image.size()) {
        if (method == PieceRowWriter::Method::kMultiRow) {
          OdbcParams wide = PieceRowWriter::WideParams(rows.Rows());
          PieceRowWriter::Widen(rows, 0, 1, rows.Rows(), wide);
          ins.ExecuteParams(PieceRowWriter::InsertSql("SCAN0006", rows.Rows()), wide);
        } else {
          ins.ExecuteParams(insert, rows);
        }
        rows.ClearRows();
      }
    } while (pos < image.size());
    if (sqlite) {
      store.ExecDirect("COMMIT");
    } else {
      store.Commit();
      store.SetAutocommit(true);
    }
    return static_cast<int>(id64);
  } catch (...) {
    try {
      if (sqlite) {
        store.ExecDirect("ROLLBACK");
      } else {
        store.Rollback();
        store.SetAutocommit(true);
      }
    } catch (const std::exception&) {
      store.Close();  // opened again by the next request
    }
    throw;
  }
}

class Floor : public scan::TWebModule {
 public:
  void HandleRequest(scan::TWebRequest& request, scan::TWebResponse& response) override {
    const int id = Store(request.RawContent);
    response.Content = scan::respuesta(0, "Image Id: " + std::to_string(id), "");
  }
};

}  // namespace

int main() {
  scan::TWebApplication app;
  app.Initialize();
  app.SetWebModuleClass([] { return std::make_unique<Floor>(); });
  app.Run();
  return 0;
}
