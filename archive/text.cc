/*
 * Runs the SQL that finds documents without stored text, writes one document's text and clears
 * failed ones. A SCAN_TEXT_DOC row, read or failed, takes a document out of DocumentsWithoutText;
 * ClearFailedText deletes the failed rows and so puts those documents back in. Both writers open
 * their own transaction and commit it as their last database step, while the lookups close their
 * result before returning, which leaves the query object free for its next statement.
 */
#include "archive/text.h"

#include <algorithm>

#include "archive/store.h"
#include "platform/errors.h"
#include "platform/write_transaction.h"
#include "util/utf8.h"

namespace scan {
namespace {

// Page rows bound per statement run: few round trips, and a bounded
// buffer (each text column is packed at its longest value's width).
constexpr size_t kRowsPerRun = 32;

// `text` without NUL characters (no engine's text column keeps one whole)
// and, for a reason, cut to what its column holds.
std::string Storable(std::string_view text, size_t max_chars = std::string::npos) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\0') out.push_back(c);
  }
  // The cut comes after the NULs are dropped, so they do not use up any of max_chars; npos means
  // no cut at all.
  if (max_chars != std::string::npos) out = std::string(Utf8Left(out, max_chars));
  return out;
}

// The engine's expression for the current time in UTC, as a timestamp
// without a time zone.
std::string UtcNow(TImpQuery& q) {
  if (ReadsSqlite(q)) return "current_timestamp";  // SQLite's is UTC
  DBConn* db = q.Connection();
  if (db != nullptr && db->TipoMotor == "MYSQL") return "utc_timestamp()";
  // Without a MYSQL TipoMotor, a connected driver's own product name decides, compared in upper
  // case. With no connection the name is empty and the last expression is returned.
  const std::string dbms = db != nullptr && db->FDCDB() != nullptr && db->FDCDB()->Connected()
                               ? AsciiUpper(db->FDCDB()->Odbc().DbmsName())
                               : "";
  if (dbms.find("MYSQL") != std::string::npos || dbms.find("MARIADB") != std::string::npos) {
    return "utc_timestamp()";
  }
  return "(current_timestamp at time zone 'UTC')";
}

void SetStatement(TImpQuery& q, const std::string& sql) {
  q.SetActive(false);
  q.SQL().Clear();
  q.SQL().Add(sql);
}

}  // namespace

const char* TextSourceName(TextSource source) {
  return source == TextSource::kPdf ? "pdf" : "ocr";
}

bool DocumentText::Read() const {
  // all_of is true for an empty list, so a document with no rows and no reason counts as read.
  return reason.empty() &&
         std::all_of(texts.begin(), texts.end(), [](const PageText& t) { return t.read; });
}

std::string DocumentText::FirstReason() const {
  if (!reason.empty()) return reason;
  // First means first in `texts`, whatever the page numbers; a failed page 3 gives "page 3: " and
  // its reason.
  for (const PageText& t : texts) {
    if (!t.read) return "page " + std::to_string(t.page) + ": " + t.reason;
  }
  return "";
}

std::vector<int32_t> DocumentsWithoutText(TImpQuery& q, int limit, std::optional<int32_t> below,
                                          std::optional<int32_t> above) {
  std::string sql =
      "select h.id from SCAN0002 h where not exists"
      " (select 1 from SCAN_TEXT_DOC t where t.id = h.id)";
  if (below) sql += " and h.id < " + std::to_string(*below);
  if (above) sql += " and h.id > " + std::to_string(*above);
  // A limit of 0 or less still asks for one row. Passing the last id returned as `below` continues
  // downwards: with 1, 2, 3 and 5 unread and a limit of 2, the first call gives 5, 3 and the next,
  // below 3, gives 2, 1.
  sql += " order by h.id desc limit " + std::to_string(std::max(1, limit));
  OpenQuery(q, sql);
  std::vector<int32_t> ids;
  for (; !q.Eof(); q.Next()) ids.push_back(q.Fields()[0].AsInteger());
  q.SetActive(false);
  return ids;
}

bool HasText(TImpQuery& q, int32_t id) {
  OpenQuery(q, "select 1 from SCAN_TEXT_DOC where id = " + std::to_string(id));
  const bool has = !q.Eof();
  q.SetActive(false);
  return has;
}

void WriteDocumentText(DBConn& db, const DocumentText& doc) {
  TImpQuery q(db);
  const std::string now = UtcNow(q);
  TWriteTransaction tx(WriteConnection(db));
  // The document's row first: a document another writer finished meanwhile
  // fails here on its key, before any page row.
  {
    using K = OdbcParams::Kind;
    OdbcParams params({K::kInteger, K::kInteger, K::kText, K::kText});
    params.AddRow();
    params.SetInt(0, doc.id);
    params.SetInt(1, doc.pages);
    const bool read = doc.Read();
    params.SetText(2, read ? "read" : "failed");
    if (!read) params.SetText(3, Storable(doc.FirstReason(), kMaxTextReason));
    // `now` is joined into the statement because it is an SQL expression for the server to
    // evaluate; bound as a value it would be plain text.
    SetStatement(q, "insert into SCAN_TEXT_DOC (id, pages, state, reason, indexed_at)"
                    " values (?, ?, ?, ?, " + now + ")");
    q.ExecBound(params);
  }
  using K = OdbcParams::Kind;
  OdbcParams rows({K::kInteger, K::kInteger, K::kText, K::kText, K::kText, K::kText});
  SetStatement(q, "insert into SCAN_TEXT (id, page, state, source, reason, body)"
                  " values (?, ?, ?, ?, ?, ?)");
  for (size_t k = 0; k < doc.texts.size(); ++k) {
    const PageText& t = doc.texts[k];
    rows.AddRow();
    rows.SetInt(0, doc.id);
    rows.SetInt(1, t.page);
    rows.SetText(2, t.read ? "read" : "failed");
    rows.SetText(3, TextSourceName(t.source));
    if (!t.read) rows.SetText(4, Storable(t.reason, kMaxTextReason));
    rows.SetText(5, t.read ? Storable(t.body) : std::string());
    // The second condition sends the incomplete last batch: 70 pages go in runs of 32, 32 and 6. A
    // document without page rows never enters the loop, so nothing is run for it.
    if (rows.Rows() == kRowsPerRun || k + 1 == doc.texts.size()) {
      q.ExecBound(rows);
      rows.ClearRows();
    }
  }
  tx.Commit();
}

int64_t ClearFailedText(DBConn& db) {
  TImpQuery q(db);
  TWriteTransaction tx(WriteConnection(db));
  OpenQuery(q, "select count(*) from SCAN_TEXT_DOC where state = 'failed'");
  const int64_t failed = q.Fields()[0].AsLargeInt();
  q.SetActive(false);
  // Page rows go first because the subquery finds them through the failed SCAN_TEXT_DOC rows; with
  // those deleted earlier it would match nothing and the pages would stay behind.
  ExecStatement(q,
                "delete from SCAN_TEXT where id in"
                " (select id from SCAN_TEXT_DOC where state = 'failed')");
  ExecStatement(q, "delete from SCAN_TEXT_DOC where state = 'failed'");
  tx.Commit();
  return failed;
}

}  // namespace scan
