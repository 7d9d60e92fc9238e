#include "admin/copy.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

#include "db/pg_session.h"
#include "db/piece_rows.h"
#include "platform/connection.h"
#include "platform/errors.h"
#include "platform/write_transaction.h"
#include "util/settings.h"

namespace scan {
namespace {

// Target ids fetched per look-up of which documents are there already.
constexpr int kIdsPerLookup = 1000;

std::unique_ptr<DBConn> Open(const StoreLogin& login) {
  return OpenStore(login.dsn, login.user, login.password, login.target);
}

// Whether the target still answers after a statement failed: open, and a
// trivial statement runs (a server restart, a cut network or a terminated
// session shows here, where a refused row does not). Never raises.
bool Responds(DBConn& db) {
  if (!db.IsConnected()) return false;
  try {
    TImpQuery probe(db);
    OpenQuery(probe, "select 1");
    probe.SetActive(false);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// ---- Writing into the target --------------------------------------------
// The only statements a copy writes. Values travel as bound parameters:
// integers as integers, everything else as text, which every engine
// converts to the column's type. Column names come from the source and are
// written only when they are identifiers.

bool IsInteger(const ColumnValue& v) {
  if (v.other_type) return false;
  switch (v.type) {
    case ftSmallint: case ftInteger: case ftWord: case ftLargeint: case ftBoolean:
      return true;
    default:
      return false;
  }
}

// A value as text: floats in full precision, the rest as read.
std::string Text(const ColumnValue& v) {
  if (v.other_type || (v.type != ftFloat && v.type != ftCurrency)) return v.text;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v.number);
  return buf;
}

// At most 40 bytes of `text`, for a message.
std::string Excerpt(const std::string& text) {
  return text.size() <= 40 ? text : text.substr(0, 40) + "...";
}

// A text with a NUL inside cannot be written as it is: PostgreSQL refuses
// the character and SQLite's driver ends the text there. Raises
// DatabaseError saying so; `where` names the value.
void CheckText(std::string_view text, const std::string& where) {
  if (text.find('\0') != std::string_view::npos) {
    throw DatabaseError(where + " holds a NUL character inside its text, which the target"
                        " cannot store as it is: not copied");
  }
}

// Raises Error unless `name`, a column name from the source, is an
// identifier: anything else would be SQL in the target's statement.
void CheckName(const std::string& name) {
  if (!IsValidIdent(name)) {
    throw Error("the source's column name '" + name +
                "' is not an identifier (letters, digits and _): nothing is copied");
  }
}

// Raises DatabaseError when a value of `row` cannot be written as it is
// (it would reach the target changed), Error when a column name is no
// identifier.
void CheckRow(const Row& row) {
  for (const ColumnValue& v : row) {
    CheckName(v.name);
    if (v.other_type) {
      throw DatabaseError("column " + v.name + " holds '" + Excerpt(v.text) +
                          "', which is not a value of the column's type: not copied");
    }
    if (!v.null) CheckText(v.text, "column " + v.name);
  }
}

// Binds `v` as parameter `c` of the current row of `params`.
void Bind(OdbcParams& params, size_t c, const ColumnValue& v) {
  if (v.null) return;
  if (IsInteger(v)) {
    params.SetInt(c, v.integer);
  } else {
    params.SetText(c, Text(v));
  }
}

// Replaces `q`'s statement with `sql` unless it is that already, so that
// the same text, row after row, is prepared once.
void SetStatement(TImpQuery& q, const std::string& sql) {
  if (q.SQL().Count() == 1 && q.SQL()[0] == sql) return;
  q.SetActive(false);
  q.SQL().Clear();
  q.SQL().Add(sql);
}

// One row into `table`, its columns by name.
void InsertRow(TImpQuery& q, std::string_view table, const Row& row) {
  CheckRow(row);
  std::string names, values;
  std::vector<OdbcParams::Kind> kinds;
  for (const ColumnValue& v : row) {
    if (!names.empty()) {
      names += ", ";
      values += ", ";
    }
    names += v.name;
    values += "?";
    kinds.push_back(IsInteger(v) ? OdbcParams::Kind::kInteger : OdbcParams::Kind::kText);
  }
  OdbcParams params(kinds);
  params.AddRow();
  for (size_t c = 0; c < row.size(); ++c) Bind(params, c, row[c]);
  SetStatement(q, "insert into " + std::string(table) + " (" + names + ") values (" + values + ")");
  q.ExecBound(params);
}

// Piece row `p` into `rows`, every tipo, NULLs as NULLs, each text checked
// first.
void AddPiece(PieceRows& rows, const StoredPiece& p) {
  PieceFields datos;
  for (size_t k = 0; k < p.datos.size(); ++k) {
    if (p.nulls[k]) continue;
    CheckText(p.datos[k], "dato" + std::to_string(k + 1) + " of piece " +
                              std::to_string(p.tipo) + "/" + std::to_string(p.orden));
    datos[k] = p.datos[k];
  }
  rows.Add(p.id, p.tipo, p.orden, datos);
}

// How a copy writes into the target: one transaction at a time, each
// document as its header, then its piece rows, then EndDocument. Every
// method but Rollback and Responds raises DatabaseError for what the
// target refused (Error for a column name that is no identifier); the
// caller then rolls back.
class TargetWrites {
 public:
  virtual ~TargetWrites() = default;
  virtual void Begin() = 0;
  virtual void Header(const Row& header) = 0;
  virtual void Piece(const StoredPiece& piece) = 0;
  virtual void EndDocument() = 0;
  // Makes every document since Begin permanent, or none of them.
  virtual void Commit() = 0;
  // Ends the transaction, if one is open, leaving nothing of it; never
  // raises.
  virtual void Rollback() = 0;
  // Whether the target still answers (see scan::Responds); call it after
  // Rollback. Never raises.
  virtual bool Responds() = 0;
};

// Through the target's ODBC connection: bound inserts, the piece rows by
// the piece writer, every statement kept prepared from one document to the
// next.
class OdbcWrites : public TargetWrites {
 public:
  explicit OdbcWrites(DBConn& db) : db_(db), q_(db), pieces_q_(db), pieces_(pieces_q_) {}
  void Begin() override { tx_.emplace(WriteConnection(db_)); }
  void Header(const Row& header) override { InsertRow(q_, "SCAN0002", header); }
  void Piece(const StoredPiece& piece) override { AddPiece(pieces_, piece); }
  void EndDocument() override { pieces_.Flush(); }
  void Commit() override {
    tx_->Commit();
    tx_.reset();
  }
  void Rollback() override { tx_.reset(); }
  bool Responds() override { return scan::Responds(db_); }

 private:
  DBConn& db_;
  TImpQuery q_, pieces_q_;
  PieceRowWriter pieces_;
  std::optional<TWriteTransaction> tx_;
};

// Through a libpq session to the server the target's data source names,
// the way the service stores uploads there: the piece rows of a whole
// transaction as one COPY stream, and its headers, held until the commit
// (up to kHeldHeaders of them), as another. So the client reads the source
// while the server takes the rows, and the two wait for each other only at
// a commit.
class PgWrites : public TargetWrites {
 public:
  explicit PgWrites(const PgLogin& login) : session_(login) {}
  void Begin() override {
    session_.Begin();
    pieces_.emplace(session_);
  }
  void Header(const Row& header) override {
    CheckRow(header);
    // However many documents a transaction takes, few headers wait.
    if (headers_.size() >= kHeldHeaders) {
      pieces_->Flush();
      CopyHeaders();
    }
    headers_.push_back(header);
  }
  void Piece(const StoredPiece& piece) override { AddPiece(*pieces_, piece); }
  void EndDocument() override {}
  void Commit() override {
    pieces_->Flush();
    pieces_.reset();
    CopyHeaders();
    session_.Commit();
  }
  void Rollback() override {
    pieces_.reset();  // aborts an open COPY
    headers_.clear();
    session_.Rollback();
  }
  bool Responds() override {
    if (!session_.Answering()) return false;
    try {
      session_.Exec("select 1");
      return true;
    } catch (const DatabaseError&) {
      return false;
    }
  }

 private:
  // The held headers into SCAN0002, by name; one COPY for each run of
  // rows with the same columns (a source gives them all the same).
  void CopyHeaders() {
    std::vector<Row> headers;
    headers.swap(headers_);
    std::optional<PgSession::CopyIn> copy;
    std::string columns;
    for (const Row& row : headers) {
      std::string names;
      for (const ColumnValue& v : row) names += (names.empty() ? "" : ",") + v.name;
      if (copy && names != columns) {
        copy->End();
        copy.reset();
      }
      if (!copy) copy.emplace(session_, "SCAN0002 (" + names + ")");
      columns = names;
      for (const ColumnValue& v : row) {
        if (v.null) {
          copy->Field(PgParam());
        } else if (IsInteger(v)) {
          copy->Field(static_cast<long long>(v.integer));
        } else {
          copy->Field(PgParam(Text(v)));
        }
      }
      copy->EndRow();
    }
    if (copy) copy->End();
  }

  // The most headers held before they go, ending the pieces' stream.
  static constexpr size_t kHeldHeaders = 1000;

  PgSession session_;
  std::optional<PieceRowCopy> pieces_;  // while a transaction is open
  std::vector<Row> headers_;            // written in the open transaction
};

// The libpq writes when data source `login.dsn` leads to psqlODBC, libpq
// logs in to its server and SCAN_PG_DIRECT allows it; else the writes over
// `odbc`, a connection to it. `note` hears why libpq could not be used
// where it was meant to be.
std::unique_ptr<TargetWrites> OpenWrites(const StoreLogin& login, DBConn& odbc,
                                         const std::function<void(const std::string&)>& note) {
  if (PgDirectSetting()) {
    if (const std::optional<PgLogin> pg = PgLoginForDataSource(
            login.dsn, login.user, login.password, OdbcIniFiles::FromEnvironment())) {
      try {
        return std::make_unique<PgWrites>(*pg);
      } catch (const DatabaseError& e) {
        if (note) note(std::string("writing through ODBC: ") + e.what());
      }
    }
  }
  return std::make_unique<OdbcWrites>(odbc);
}

// ---- The target ---------------------------------------------------------

// The target store: its writes, two connections that read documents back
// (their checksums), and the ids it holds, looked up a range at a time as
// the copy goes through the source in id order.
class Target {
 public:
  Target(const StoreLogin& login, const DocumentSelection& selection,
         const std::function<void(const std::string&)>& note)
      : write_(Open(login)), headers_(Open(login)), pieces_(Open(login)),
        qh_(*headers_), qp_(*pieces_), ids_q_(*write_), selection_(selection),
        writes_(OpenWrites(login, *write_, note)) {}

  TargetWrites& writes() { return *writes_; }

  // Whether the target holds a header with this id; ids are asked in
  // increasing order.
  bool Holds(int32_t id) {
    if (id > covered_) Lookup(id);
    return std::binary_search(ids_.begin(), ids_.end(), id);
  }

  // The checksum of document `id` in the target; nullopt when absent.
  std::optional<std::string> Digest(int32_t id) {
    DocumentReader reader(qh_, qp_, DocumentSelection{{id}, 0});
    if (!reader.Next()) return std::nullopt;
    return ReadDigest(reader);
  }

 private:
  // The next ids from `from` on; closed at once, so that no read holds a
  // lock the writer needs.
  void Lookup(int64_t from) {
    OpenQuery(ids_q_, "select id from SCAN0002 where " + SelectionCondition(selection_) +
                          " and id >= " + std::to_string(from) + " order by id limit " +
                          std::to_string(kIdsPerLookup));
    ids_.clear();
    for (; !ids_q_.Eof(); ids_q_.Next()) ids_.push_back(ids_q_.Fields()[0].AsInteger());
    ids_q_.SetActive(false);
    covered_ = static_cast<int>(ids_.size()) < kIdsPerLookup ? INT64_MAX : ids_.back();
  }

  std::unique_ptr<DBConn> write_, headers_, pieces_;
  TImpQuery qh_, qp_, ids_q_;
  DocumentSelection selection_;
  std::unique_ptr<TargetWrites> writes_;
  std::vector<int32_t> ids_;
  int64_t covered_ = INT64_MIN;  // every target id up to this one is in ids_
};

// ---- The copy -----------------------------------------------------------

class Copier {
 public:
  Copier(const StoreLogin& source, const CopyOptions& options, Target& target,
         const CopyEvents& events)
      : source_(source), options_(options), target_(target), writes_(target.writes()),
        events_(events) {}

  CopySummary Run() {
    auto headers = Open(source_), pieces = Open(source_);
    TImpQuery qh(*headers), qp(*pieces);
    DocumentReader reader(qh, qp, options_.selection);
    while (reader.Next()) {
      if (target_.Holds(reader.id())) {
        Compare(reader);
        continue;
      }
      try {
        if (!open_) {
          writes_.Begin();
          open_ = true;
        }
        pending_.push_back({reader.id(), ""});
        pending_.back().digest = Write(reader);
        if (static_cast<int>(pending_.size()) >= std::max(1, options_.batch)) Commit();
      } catch (const DatabaseError& e) {
        Abort(e);
      }
    }
    if (open_) {
      try {
        Commit();
      } catch (const DatabaseError& e) {
        Abort(e);
      }
    }
    return summary_;
  }

 private:
  struct Pending {
    int32_t id;
    std::string digest;  // of the source document
  };

  // A document the target holds already: equal is done, different is a
  // conflict and stays as it is.
  void Compare(DocumentReader& reader) {
    DocumentDigest digest(reader.header());
    reader.Pieces([&](const StoredPiece& p) {
      digest.Piece(p);
      summary_.bytes += static_cast<int64_t>(p.bytes());
    });
    if (target_.Digest(reader.id()) == digest.Finish()) {
      ++summary_.skipped;
    } else {
      ++summary_.conflicts;
      if (events_.conflict) events_.conflict(reader.id());
    }
    Progress();
  }

  // Writes the reader's current document (header, then its pieces in
  // batches) in the open transaction; returns the source's checksum with
  // --verify (only it reads the copy back), else "".
  std::string Write(DocumentReader& reader) {
    writes_.Header(reader.header());
    std::optional<DocumentDigest> digest;
    if (options_.verify) digest.emplace(reader.header());
    reader.Pieces([&](const StoredPiece& p) {
      if (digest) digest->Piece(p);
      summary_.bytes += static_cast<int64_t>(p.bytes());
      writes_.Piece(p);
    });
    writes_.EndDocument();
    return digest ? digest->Finish() : std::string();
  }

  void Commit() {
    writes_.Commit();
    open_ = false;
    std::vector<Pending> done;
    done.swap(pending_);
    for (const Pending& p : done) Copied(p);
    Progress();
  }

  // Counts a committed document, reading it back first with --verify.
  void Copied(const Pending& p) {
    if (options_.verify && target_.Digest(p.id) != p.digest) {
      Failed(p.id, "the copy reads back different from the source");
      return;
    }
    ++summary_.copied;
  }

  void Failed(int32_t id, const std::string& reason) {
    ++summary_.failed;
    if (events_.failure) events_.failure(id, reason);
  }

  // The transaction failed: nothing of it stays. Each of its documents is
  // tried again alone, so that only the one at fault fails.
  void Abort(const DatabaseError& e) {
    writes_.Rollback();
    open_ = false;
    std::vector<Pending> lost;
    lost.swap(pending_);
    if (!writes_.Responds()) {
      throw DatabaseError(std::string("the target stopped answering: ") + e.what(),
                          e.sqlstate(), e.native());
    }
    if (lost.size() == 1) {
      Failed(lost.front().id, e.what());
    } else {
      for (const Pending& p : lost) CopyAlone(p.id);
    }
    Progress();
  }

  void CopyAlone(int32_t id) {
    if (!retry_headers_) {
      retry_headers_ = Open(source_);
      retry_pieces_ = Open(source_);
    }
    TImpQuery qh(*retry_headers_), qp(*retry_pieces_);
    DocumentReader reader(qh, qp, DocumentSelection{{id}, 0});
    if (!reader.Next()) return Failed(id, "gone from the source");
    try {
      writes_.Begin();
      const int64_t bytes = summary_.bytes;
      Pending p{id, Write(reader)};
      summary_.bytes = bytes;  // counted once, in the first attempt
      writes_.Commit();
      Copied(p);
    } catch (const DatabaseError& e) {
      writes_.Rollback();
      if (!writes_.Responds()) throw;
      Failed(id, e.what());
    }
  }

  void Progress() {
    if (events_.progress) events_.progress(summary_);
  }

  const StoreLogin& source_;
  const CopyOptions& options_;
  Target& target_;
  TargetWrites& writes_;
  const CopyEvents& events_;
  bool open_ = false;             // a transaction of writes_ is open
  std::vector<Pending> pending_;  // written in the open transaction
  std::unique_ptr<DBConn> retry_headers_, retry_pieces_;
  CopySummary summary_;
};

}  // namespace

CopySummary CopyDocuments(const StoreLogin& source, const StoreLogin& target,
                          const CopyOptions& options, const CopyEvents& events) {
  Target t(target, options.selection, events.note);
  return Copier(source, options, t, events).Run();
}

CopySummary CopyTable(const StoreLogin& source, const StoreLogin& target,
                      const std::string& table, const CopyEvents& events) {
  if (!IsValidIdent(table)) throw Error("'" + table + "' is not a table name");
  auto src = Open(source), dst = Open(target);
  TImpQuery in(*src), look(*dst), out(*dst);
  CopySummary summary;
  OpenQuery(in, WholeRowsSelect(in, table) + " order by 1");
  const std::string look_sql = WholeRowsSelect(look, table) + " where ";
  for (; !in.Eof(); in.Next()) {
    const Row row = CurrentWholeRow(in);
    const ColumnValue& key = row.front();
    std::optional<std::string> there;
    try {
      CheckRow(row);
      OdbcParams params({IsInteger(key) ? OdbcParams::Kind::kInteger : OdbcParams::Kind::kText});
      params.AddRow();
      Bind(params, 0, key);
      SetStatement(look, look_sql + key.name + " = ?");
      look.OpenBound(params);
      if (!look.Eof()) there = RowDigest(CurrentWholeRow(look));
      look.SetActive(false);
      if (!there) {
        InsertRow(out, table, row);
        ++summary.copied;
      }
    } catch (const DatabaseError& e) {
      if (!Responds(*dst)) throw;
      ++summary.failed;
      if (events.failure) events.failure(static_cast<int32_t>(key.integer), e.what());
    }
    if (there && *there == RowDigest(row)) {
      ++summary.skipped;
    } else if (there) {
      ++summary.conflicts;
      if (events.conflict) events.conflict(static_cast<int32_t>(key.integer));
    }
    if (events.progress) events.progress(summary);
  }
  in.SetActive(false);
  return summary;
}

void CheckSourceColumns(const StoreLogin& source, const std::string& table) {
  auto db = Open(source);
  TImpQuery q(*db);
  TableColumns(q, table);
}

const char* DifferenceName(Difference d) {
  return d == Difference::kMissing ? "missing" : "different";
}

CompareSummary CompareStores(const StoreLogin& source, const StoreLogin& target,
                             const DocumentSelection& selection,
                             const std::function<void(int32_t, Difference)>& difference,
                             const std::function<void(int64_t)>& progress) {
  auto sh = Open(source), sp = Open(source), th = Open(target), tp = Open(target);
  TImpQuery qsh(*sh), qsp(*sp), qth(*th), qtp(*tp);
  DocumentReader from(qsh, qsp, selection), to(qth, qtp, selection);
  CompareSummary summary;
  bool more = to.Next();
  while (from.Next()) {
    while (more && to.id() < from.id()) more = to.Next();
    const std::string digest = ReadDigest(from);
    if (!more || to.id() != from.id()) {
      ++summary.missing;
      difference(from.id(), Difference::kMissing);
    } else if (ReadDigest(to) != digest) {
      ++summary.different;
      difference(from.id(), Difference::kDifferent);
    }
    ++summary.documents;
    progress(summary.documents);
  }
  return summary;
}

int64_t CountDocuments(DBConn& db, const DocumentSelection& selection) {
  TImpQuery q(db);
  OpenQuery(q, "select count(*) from SCAN0002 where " + SelectionCondition(selection));
  const int64_t n = q.Eof() ? 0 : q.Fields()[0].AsLargeInt();
  q.SetActive(false);
  return n;
}

}  // namespace scan
