#include "app/document_store.h"

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "db/pg_session.h"
#include "db/piece_rows.h"
#include "platform/connection.h"
#include "platform/errors.h"
#include "platform/write_transaction.h"
#include "util/settings.h"

namespace scan {
namespace {

// Ids are 32-bit signed integers in every schema and in the reply.
constexpr int64_t kLargestId = std::numeric_limits<int32_t>::max();

// The new id's header row met a duplicate key: another upload took the id.
class IdTakenError : public DatabaseError {
 public:
  explicit IdTakenError(const DatabaseError& e)
      : DatabaseError(e.what(), e.sqlstate(), e.native()) {}
};

bool IsDuplicateKey(const DatabaseError& e);

// The connection was lost while the upload's transaction `xid`
// (txid_current) committed: whether it was kept is unknown.
class CommitLostError : public DatabaseError {
 public:
  CommitLostError(const DatabaseError& e, int64_t xid)
      : DatabaseError(e.what(), e.sqlstate(), e.native()), xid_(xid) {}
  int64_t xid() const { return xid_; }

 private:
  int64_t xid_;
};

void Prepare(TImpQuery& q) {
  q.SetActive(false);
  q.SQL().Clear();
}

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds Remaining(Clock::time_point deadline) {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
}

// A value of a statement: a number goes in as written, a text as text.
struct SqlValue {
  std::string text;
  bool is_text = true;
};

// The statements of one attempt's transaction, on the connection that
// carries the upload. The transaction begins when the object is made and
// is rolled back when it goes, unless Commit ran.
class StoreTransaction {
 public:
  virtual ~StoreTransaction() = default;
  // The columns of the first row of `sql`, numbers; nullopt for NULL.
  virtual std::vector<std::optional<int64_t>> Numbers(const std::string& sql) = 0;
  // The first of them.
  std::optional<int64_t> Number(const std::string& sql) { return Numbers(sql).at(0); }
  // Runs `sql`, each "?" in it standing for the next of `values` (the
  // statement's own text holds no other "?").
  virtual void Exec(const std::string& sql, const std::vector<SqlValue>& values = {}) = 0;
  // Writes the pieces of `doc`, under its id, type 0.
  virtual void Pieces(const TImagen& doc) = 0;
  // See TWriteTransaction::LimitLockWait.
  virtual void LimitLockWait(std::chrono::milliseconds lock_wait) = 0;
  // The id of the upload's next document: the largest present plus one,
  // past ids that pieces without a header use (added to `skipped`).
  virtual int64_t NewId(std::vector<IdRange>& skipped);
  // Commits the upload's documents `docs`, whose ids NewId gave; may still
  // change them, and `skipped` with them.
  virtual void Commit(TImagenes& docs, std::vector<IdRange>& skipped) = 0;
};

// The smallest id above `id` (an SQL expression) that type-0 pieces use;
// NULL for none. One scalar subquery, read with the largest id so that
// filing a document costs no statement of its own for it.
std::string FirstPieceAbove(const std::string& id) {
  return "(select min(p.id) from SCAN0006 p where p.tipo = 0 and p.id > " + id + ")";
}

// What FirstPieceAbove gave, for ids from `next` on: nullopt when it no
// longer tells (`next` is past it); kLargestId + 1 for none.
std::optional<int64_t> FirstPieceFrom(int64_t next, std::optional<int64_t> first_piece) {
  const int64_t first = first_piece.value_or(kLargestId + 1);
  return next <= first ? std::optional<int64_t>(first) : std::nullopt;
}

// The first id from `from` on that no type-0 piece uses (the caller knows
// no header uses any of them). Pieces left without their header (a header
// deleted by hand, a restore gone wrong) keep their id: they are never
// deleted, and are not mixed with a new document's pieces. `first_piece`,
// when the caller read it: the smallest id from `from` on that type-0
// pieces use (kLargestId + 1 for none).
int64_t FirstIdWithoutPieces(StoreTransaction& tx, int64_t from,
                             std::optional<int64_t> first_piece = std::nullopt) {
  const std::string at = std::to_string(from);
  const bool used =
      first_piece ? *first_piece == from
                  : tx.Number("select min(orden) from SCAN0006 where id = " + at + " and tipo = 0")
                        .has_value();
  if (!used) return from;
  // The end of the run of used ids that begins at `from`; none below the
  // largest id means the run reaches it.
  const std::optional<int64_t> last = tx.Number(
      "select min(a.id) from SCAN0006 a where a.tipo = 0 and a.id >= " + at +
      " and a.id < " + std::to_string(kLargestId) +
      " and not exists (select 1 from SCAN0006 b where b.tipo = 0 and b.id = a.id + 1)");
  return last ? *last + 1 : kLargestId + 1;
}

// `next`, or the first id past it that no piece uses; ids passed over go to
// `skipped`. An id past the largest raises DatabaseError.
int64_t FreeIdFrom(StoreTransaction& tx, int64_t next, std::vector<IdRange>& skipped,
                   std::optional<int64_t> first_piece = std::nullopt) {
  const int64_t free_id = next > kLargestId ? next : FirstIdWithoutPieces(tx, next, first_piece);
  if (free_id > kLargestId) {
    throw DatabaseError("no document id left: ids end at " + std::to_string(kLargestId) +
                        ", and " + std::to_string(free_id - 1) + " is taken");
  }
  if (free_id != next) {
    skipped.push_back({static_cast<int32_t>(next), static_cast<int32_t>(free_id - 1)});
  }
  return free_id;
}

int64_t StoreTransaction::NewId(std::vector<IdRange>& skipped) {
  // An empty table gives null, read as 0.
  const auto row = Numbers("select t.m, " + FirstPieceAbove("t.m") +
                           " from (select coalesce(max(id), 0) as m from SCAN0002) t");
  const int64_t next = *row.at(0) + 1;
  return FreeIdFrom(*this, next, skipped, FirstPieceFrom(next, row.at(1)));
}

// `sql` for libpq: each "?" as $1, $2, ..., `values` as its parameters
// (pointing into `values`).
std::string PgStatement(const std::string& sql, const std::vector<SqlValue>& values,
                        std::vector<PgParam>& params) {
  for (const SqlValue& v : values) params.emplace_back(v.text);
  return PgMarkers(sql);
}

// PostgreSQL's lock wait limit for the rest of the transaction: at least
// 1 ms (0 would mean no limit).
std::string LockTimeout(std::chrono::milliseconds lock_wait) {
  return "set local lock_timeout = " + std::to_string(std::max<long long>(lock_wait.count(), 1));
}

// Writes the pieces of `doc` into `rows`, under its id, type 0, in order.
void WritePieces(PieceRows& rows, const TImagen& doc) {
  PieceFields datos;
  for (size_t j = 0; j < doc.imagen.Count(); ++j) {
    const TImagen64& p = doc.imagen.get_Item(j);
    for (int k = 1; k <= kDatosPorPieza; ++k) datos[k - 1] = p.dato(k);
    rows.Add(doc.id, 0, static_cast<int32_t>(j), datos);
  }
  rows.Flush();
}

// Over the query object and its ODBC connection: the values go as bound
// parameters, the pieces in bulk by PieceRowWriter. Every statement is
// kept prepared with the connection, for the next upload to run again.
class OdbcStoreTransaction : public StoreTransaction {
 public:
  OdbcStoreTransaction(TImpQuery& cons, TCustomConnection& connection,
                       std::chrono::milliseconds lock_wait)
      : cons_(cons), tx_(connection, lock_wait) {}
  ~OdbcStoreTransaction() override { cons_.Close(); }

  std::vector<std::optional<int64_t>> Numbers(const std::string& sql) override {
    Prepare(sql);
    OdbcParams none{std::vector<OdbcParams::Kind>{}};
    none.AddRow();
    cons_.OpenBound(none);
    std::vector<std::optional<int64_t>> row;
    for (size_t i = 0; i < cons_.Fields().Count(); ++i) {
      const TField& f = cons_.Fields()[i];
      row.push_back(f.IsNull() ? std::nullopt : std::optional<int64_t>(f.AsLargeInt()));
    }
    return row;
  }
  void Exec(const std::string& sql, const std::vector<SqlValue>& values) override {
    std::vector<OdbcParams::Kind> kinds;
    for (const SqlValue& v : values) {
      kinds.push_back(v.is_text ? OdbcParams::Kind::kText : OdbcParams::Kind::kInteger);
    }
    OdbcParams params(std::move(kinds));
    params.AddRow();
    for (size_t i = 0; i < values.size(); ++i) {
      if (values[i].is_text) {
        params.SetText(i, values[i].text);
      } else {
        params.SetInt(i, std::stoll(values[i].text));
      }
    }
    Prepare(sql);
    cons_.ExecBound(params);
  }
  void Pieces(const TImagen& doc) override {
    PieceRowWriter pieces(cons_);
    WritePieces(pieces, doc);
  }
  void LimitLockWait(std::chrono::milliseconds lock_wait) override {
    tx_.LimitLockWait(lock_wait);
  }
  void Commit(TImagenes&, std::vector<IdRange>&) override {
    cons_.Close();
    tx_.Commit();
  }

 private:
  void Prepare(const std::string& sql) {
    scan::Prepare(cons_);
    cons_.SQL().Add(sql);
  }

  TImpQuery& cons_;
  TWriteTransaction tx_;
};

// Over a libpq session: the values go as parameters, the pieces as one
// COPY stream, which the server takes without parsing a statement per row.
//
// Concurrent uploads write their pieces side by side, yet their ids stay
// the largest plus one, in order, with no gap. Each upload takes its ids
// at its start, all at once, past those of the uploads still running, and
// holds the highest of them (an id lock; no other upload takes an id
// inside its range, so one lock stands for all, however many documents)
// to its end; it commits only after every upload with lower ids has
// ended. When one of those failed, its ids were never used: the upload
// moves its documents down into them before it commits. Taking ids and
// committing happen one upload at a time (the order lock), which is short.
//
// Any login that may connect can take any advisory lock, so none of them
// may order uploads or stop them:
// - The order lock is the table lock of SCAN_ID_LOCK in EXCLUSIVE mode,
//   which only a login that may change the table can take; a reader's
//   ACCESS SHARE does not conflict with it.
// - Only uploads' id locks count: those held by a session of the same
//   login that names itself an upload (kUploadName). A lock of another
//   login, or of a session of this login that is no upload, whatever its
//   key, neither ends the id range nor is waited for.
// - An id lock's key is the id and a random part, so that no session can
//   hold it before the upload takes it.
// - A wait for another upload's end goes in short slices, and between them
//   the upload looks again whether an upload still holds the key: a
//   session that queued for the same key is granted it first when that
//   upload ends.
class PgStoreTransaction : public StoreTransaction {
 public:
  // The transaction begins with TakeIds's message, the first of an upload.
  PgStoreTransaction(PgSession& session, std::chrono::milliseconds lock_wait, size_t documents)
      : session_(session),
        documents_(documents),
        lock_wait_(lock_wait),
        deadline_(Clock::now() + lock_wait) {}
  ~PgStoreTransaction() override {
    session_.Rollback();  // ends the order lock and the id lock too
    ReleaseSessionKey();
  }

  std::vector<std::optional<int64_t>> Numbers(const std::string& sql) override {
    std::vector<std::optional<int64_t>> row;
    for (const std::optional<std::string>& v : session_.Row(sql)) {
      row.push_back(v ? std::optional<int64_t>(std::stoll(*v)) : std::nullopt);
    }
    return row;
  }
  void Exec(const std::string& sql, const std::vector<SqlValue>& values) override {
    std::vector<PgParam> params;
    session_.Exec(PgStatement(sql, values, params), params);
  }
  void Pieces(const TImagen& doc) override {
    PieceRowCopy pieces(session_);
    WritePieces(pieces, doc);
  }
  void LimitLockWait(std::chrono::milliseconds lock_wait) override {
    session_.Exec(LockTimeout(lock_wait));
    deadline_ = Clock::now() + lock_wait;
  }
  int64_t NewId(std::vector<IdRange>& skipped) override {
    if (ids_.empty()) TakeIds(skipped);
    return ids_.at(next_++);
  }
  void Commit(TImagenes& docs, std::vector<IdRange>& skipped) override {
    if (ids_.empty()) return;  // no document: no transaction began
    // The order lock to the end of the transaction, so that no upload takes
    // ids between its reading of the ids present and of those held while
    // this one commits.
    const std::string order_lock = "lock table " + std::string(kOrderTable) + " in exclusive mode";
    if (!lower_held_ || ids_.front() < 1) {
      // No upload ran with lower ids when this one took its own: none can
      // have left a gap below them.
      CommitTellingXid(order_lock);
      return;
    }
    WaitForLowerIds(ids_.front());
    // The order lock, and the largest id below this upload's.
    const std::optional<std::string> below = session_.Value(
        order_lock + "; select max(id) from SCAN0002 where id < " + std::to_string(ids_.front()));
    MoveDownIntoUnusedIds(below ? std::stoll(*below) : 0, docs, skipped);
    CommitTellingXid({});
  }

 private:
  // What an upload's session names itself (application_name) for its
  // transaction.
  static constexpr const char* kUploadName = "scan upload";
  // The table whose lock is the order lock (schema/postgresql/scan.sql).
  static constexpr const char* kOrderTable = "SCAN_ID_LOCK";
  // The longest a wait for another upload's end lasts before the upload
  // looks again whether it still runs.
  static constexpr std::chrono::milliseconds kWaitSlice{100};

  // From pg_locks (as l), the id locks of the other uploads in this
  // database: exclusive advisory locks with a key of two parts (the id,
  // the random part), held by a session of this session's login that
  // names itself an upload. The sessions are read only when such locks
  // are found, so that with no other upload running the statement costs
  // no more than the locks' look-up; and through the function under
  // pg_stat_activity, whose view (like pg_roles') costs planning time
  // while the order lock is held.
  static std::string OtherUploadsIdLocks() {
    const std::string largest = std::to_string(kLargestId);
    return " from pg_locks l where l.locktype = 'advisory' and l.objsubid = 2"
           " and l.mode = 'ExclusiveLock' and l.granted and l.pid <> pg_backend_pid()"
           " and l.database = (select oid from pg_database where datname = current_database())"
           " and l.classid::bigint <= " + largest + " and l.objid::bigint <= " + largest +
           " and l.pid in (select a.pid from pg_stat_get_activity(null) a,"
           " pg_stat_get_activity(pg_backend_pid()) me where a.usesysid = me.usesysid"
           " and a.application_name = '" + std::string(kUploadName) + "')";
  }

  // The random part of an id lock's key, 0 to 2^31 - 1; from the system's
  // source, whose values no earlier key tells.
  static int64_t RandomKeyPart() {
    static std::random_device source;
    return source() & 0x7fffffff;
  }

  // session_.Commit(first); a connection lost meanwhile raises
  // CommitLostError with the transaction's id.
  void CommitTellingXid(std::string_view first) {
    try {
      session_.Commit(first);
    } catch (const DatabaseError& e) {
      if (e.sqlstate() == kCommitOutcomeUnknown) throw CommitLostError(e, xid_);
      throw;
    }
  }

  // The key TakeIds took at session level, if it is still held (a failure
  // in the statement that hands it to the transaction).
  void ReleaseSessionKey() {
    if (session_key_.empty()) return;
    const std::string key = std::move(session_key_);
    session_key_.clear();
    try {
      session_.Exec("select pg_advisory_unlock(" + key + ")");
    } catch (const DatabaseError&) {
      // A session that is gone holds no lock.
    }
  }

  // Begins the transaction and takes the ids of every document, past the
  // largest present and past those other uploads hold, under the order
  // lock. A savepoint confines the order lock to this step; the highest
  // id's lock is taken before it goes.
  void TakeIds(std::vector<IdRange>& skipped) {
    std::vector<std::optional<int64_t>> row;
    try {
      // One message; the last statement reads what the lock waited for,
      // and the transaction's id, which tells after a lost commit whether
      // it was kept.
      row = Numbers("begin; " + LockTimeout(lock_wait_) + "; set local application_name = '" +
                    std::string(kUploadName) + "'; savepoint take_ids; lock table " +
                    std::string(kOrderTable) + " in exclusive mode; select t.m, t.h, " +
                    FirstPieceAbove("greatest(t.m, coalesce(t.h, t.m))") +
                    ", txid_current() from (select coalesce(max(id), 0) as m," +
                    " (select max(l.classid::bigint)" + OtherUploadsIdLocks() +
                    ") as h from SCAN0002) t");
    } catch (const DatabaseError& e) {
      if (e.sqlstate() == "42P01" &&
          std::string_view(e.what()).find("scan_id_lock") != std::string_view::npos) {
        throw DatabaseError(std::string(e.what()) +
                                "; a store made before uploads took their ids under it: create"
                                " the table with schema/postgresql/upgrade-id-lock.sql",
                            e.sqlstate(), e.native());
      }
      throw;
    }
    const int64_t present = *row.at(0);
    lower_held_ = row.at(1).has_value();
    xid_ = *row.at(3);
    int64_t next = 1 + std::max(present, row[1].value_or(present));
    for (size_t i = 0; i < std::max<size_t>(documents_, 1); ++i) {
      ids_.push_back(FreeIdFrom(*this, next, skipped, FirstPieceFrom(next, row.at(2))));
      next = ids_.back() + 1;
    }
    const std::string end_step = "rollback to savepoint take_ids; release savepoint take_ids";
    if (ids_.back() < 1) {
      session_.Exec(end_step);
      return;
    }
    // The key at session level first, which the savepoint's rollback
    // leaves, then for the transaction; one message.
    session_key_ = std::to_string(ids_.back()) + ", " + std::to_string(RandomKeyPart());
    session_.Exec("select pg_advisory_lock(" + session_key_ + "); " + end_step +
                  "; select pg_advisory_xact_lock(" + session_key_ + "), pg_advisory_unlock(" +
                  session_key_ + ")");
    session_key_.clear();
  }

  // Returns once no other upload holds an id below `first`. New ones are
  // never taken there, so each wait is for one that was running.
  void WaitForLowerIds(int64_t first) {
    for (;;) {
      // The server keeps what a transaction first read of the sessions:
      // a fresh look.
      const std::vector<std::optional<std::string>> held = session_.Row(
          "select pg_stat_clear_snapshot(); select l.classid, l.objid" + OtherUploadsIdLocks() +
          " and l.classid::bigint < " + std::to_string(first) + " order by l.classid desc limit 1");
      if (held.empty()) return;
      const std::string key = *held.at(0) + ", " + *held.at(1);
      const std::chrono::milliseconds left = Remaining(deadline_);
      const bool last = left <= kWaitSlice;
      const std::string end_wait = "rollback to savepoint wait_id; release savepoint wait_id";
      try {
        session_.Exec("savepoint wait_id; " + LockTimeout(std::min(left, kWaitSlice)) +
                      "; select pg_advisory_lock_shared(" + key + "), pg_advisory_unlock_shared(" +
                      key + "); " + end_wait);
      } catch (const DatabaseError& e) {
        // The slice is over: look again, unless the deadline is reached.
        if (e.sqlstate() != "55P03" || last) throw;
        session_.Exec(end_wait);
      }
    }
  }

  // Every upload with lower ids has ended; one that failed left its ids
  // unused, and the documents move down into them, in order.
  // `last` is the largest id below the upload's.
  void MoveDownIntoUnusedIds(int64_t last, TImagenes& docs, std::vector<IdRange>& skipped) {
    std::vector<IdRange> passed_over;
    bool moved = false;
    for (size_t i = 0; i < docs.Count(); ++i) {
      TImagen& doc = docs.get_Item(i);
      int64_t id = doc.id;
      if (last + 1 < id) {
        // Pieces without a header that reach up to the document's own
        // pieces mean that it is right where it is.
        std::vector<IdRange> ignored;
        id = std::min<int64_t>(FreeIdFrom(*this, last + 1, ignored), doc.id);
        if (id != last + 1) {
          passed_over.push_back({static_cast<int32_t>(last + 1), static_cast<int32_t>(id - 1)});
        }
      }
      if (id != doc.id) {
        Move(doc.id, id);
        doc.id = static_cast<int32_t>(id);
        moved = true;
      }
      last = id;
    }
    if (moved) skipped = passed_over;
  }

  void Move(int64_t from, int64_t to) {
    const std::string f = std::to_string(from), t = std::to_string(to);
    try {
      session_.Exec("update SCAN0002 set id = " + t + " where id = " + f);
      session_.Exec("delete from SCAN0006 where id = " + t + " and tipo = 1");
      session_.Exec("update SCAN0006 set id = " + t + " where id = " + f + " and tipo = 0");
    } catch (const DatabaseError& e) {
      // A writer that takes no id lock filed under the id meanwhile.
      if (IsDuplicateKey(e)) throw IdTakenError(e);
      throw;
    }
  }

  PgSession& session_;
  size_t documents_;
  std::chrono::milliseconds lock_wait_;  // for the transaction's lock waits
  Clock::time_point deadline_;           // the end of the last of them
  std::vector<int64_t> ids_;
  size_t next_ = 0;
  std::string session_key_;  // "id, random part", while TakeIds holds it at session level
  bool lower_held_ = false;  // other uploads held ids when TakeIds ran
  int64_t xid_ = 0;          // the transaction's id (txid_current)
};

// The header's columns past its id and DNA, and the values an upload
// writes there for `doc`, in the same order.
constexpr const char* kHeaderColumns[] = {"tipo",     "pais",       "numero",    "declarante",
                                          "fecha",    "observaciones", "Enviado", "Recibido",
                                          "MsgError", "numero_img", "NomImgDNA", "Importe"};

SqlValue Integer(long long n) { return SqlValue{std::to_string(n), false}; }

std::vector<SqlValue> HeaderValues(const TImagen& doc) {
  return {Integer(doc.tipo), Integer(doc.pais), {doc.numero},        Integer(1),
          {doc.fecha},       {doc.observaciones}, {"19000101"},       {"19000101"},
          {""},              {""},                {doc.nomImgDna},    Integer(0)};
}

// "column = ?" for each of the header's columns, joined by `separator`.
std::string HeaderColumnsEqual(std::string_view separator) {
  std::string text;
  for (const char* column : kHeaderColumns) {
    if (!text.empty()) text += separator;
    text += std::string(column) + " = ?";
  }
  return text;
}

// Writes one document; sets its id. Ids passed over for pieces without a
// header go to `skipped`.
void StoreDocument(StoreTransaction& tx, TImagen& doc, std::vector<IdRange>& skipped) {
  doc.id = static_cast<int32_t>(tx.NewId(skipped));

  try {
    tx.Exec("insert into SCAN0002 (id, DNA) values (?,0)", {Integer(doc.id)});
  } catch (const DatabaseError& e) {
    // Only here can a duplicate key mean that a concurrent upload took the
    // id first, which a rerun cures.
    if (IsDuplicateKey(e)) throw IdTakenError(e);
    throw;
  }

  static const std::string kHeaderUpdate =
      "update SCAN0002 set " + HeaderColumnsEqual(", ") + " where id = ?";
  std::vector<SqlValue> header = HeaderValues(doc);
  header.push_back(Integer(doc.id));
  tx.Exec(kHeaderUpdate, header);

  // Pieces of an earlier filing under type 1; the rows written below carry
  // type 0 and are not covered.
  tx.Exec("delete from SCAN0006 where id = ? and tipo = 1", {Integer(doc.id)});

  // The pieces, in bulk: no literal for the server to parse.
  tx.Pieces(doc);
}

// A duplicate key: SQLSTATE 23505 (PostgreSQL), or the message the SQLite
// and MariaDB drivers give for it (their SQLSTATEs are less precise).
bool IsDuplicateKey(const DatabaseError& e) {
  if (e.sqlstate() == "23505") return true;
  const std::string msg = e.what();
  return msg.find("UNIQUE constraint failed") != std::string::npos ||
         msg.find("Duplicate entry") != std::string::npos;
}

// A failure that a rerun of the transaction may not meet: the new id taken
// first by a concurrent upload, a serialization failure or deadlock, a lock
// that was not granted in time. A duplicate key anywhere else is no
// contention: a rerun would meet it again.
bool IsContention(const DatabaseError& e) {
  if (dynamic_cast<const IdTakenError*>(&e)) return true;
  if (IsDuplicateKey(e)) return false;
  const std::string& state = e.sqlstate();
  if (state == "40001" || state == "40P01" || state == "55P03") return true;
  const std::string msg = e.what();
  for (const char* text : {"database is locked", "database table is locked",
                           "Lock wait timeout exceeded"}) {
    if (msg.find(text) != std::string::npos) return true;
  }
  return false;
}

// The platform connection under a query object of a local kind.
TCustomConnection& LocalConnection(TImpQuery& cons) {
  TOdbcQuery* q = cons.LocalQuery();
  if (!q || !q->Connection()) {
    throw DatabaseError("the document store has no database connection");
  }
  return *q->Connection();
}

// Sleeps a random while before attempt `attempt` + 1, never past `deadline`.
void PauseBeforeRetry(int attempt, Clock::time_point deadline) {
  static std::minstd_rand rng(std::random_device{}());
  const int cap_ms = std::min(5 << std::min(attempt, 5), 100);
  std::uniform_int_distribution<int> dist(1, cap_ms);
  std::this_thread::sleep_until(
      std::min(Clock::now() + std::chrono::milliseconds(dist(rng)), deadline));
}

// Whether the header rows with the ids of `docs` are those an upload of
// `docs` wrote in transaction `xid`: the values it wrote, their xmin the
// xid's low 32 bits (a physical standby keeps the xids of what it
// replays), as many type-0 pieces as each document has.
bool HoldsTheUpload(PgSession& session, int64_t xid, const TImagenes& docs) {
  const std::string sql =
      "select h.xmin::text, (select count(*) from SCAN0006 p where p.id = h.id and p.tipo = 0)"
      " from SCAN0002 h where h.DNA = 0 and " + HeaderColumnsEqual(" and ") + " and h.id = ?";
  const std::string xmin = std::to_string(static_cast<uint64_t>(xid) & 0xffffffffu);
  for (size_t i = 0; i < docs.Count(); ++i) {
    const TImagen& doc = docs.get_Item(i);
    std::vector<SqlValue> values = HeaderValues(doc);
    values.push_back(Integer(doc.id));
    std::vector<PgParam> params;
    const auto row = session.Row(PgStatement(sql, values, params), params);
    if (row.size() != 2 || row[0] != xmin || row[1] != std::to_string(doc.imagen.Count())) {
      return false;
    }
  }
  return true;
}

void ClearIds(TImagenes& docs) {
  for (size_t i = 0; i < docs.Count(); ++i) docs.get_Item(i).id = 0;
}

// The ids of `docs`, for a message: "7,8".
std::string IdList(const TImagenes& docs) {
  std::string text;
  for (size_t i = 0; i < docs.Count(); ++i) {
    text += (i > 0 ? "," : "") + std::to_string(docs.get_Item(i).id);
  }
  return text;
}

[[noreturn]] void ThrowLockDeadline(const DatabaseError* last) {
  throw LockDeadlineError(
      "lock deadline passed: the store stayed locked by other work; nothing was stored",
      last ? last->sqlstate() : "", last ? last->native() : 0);
}

}  // namespace

int32_t doy_codigo_tipo(TImpQuery& consAduana, std::string_view tipo, bool* failed,
                        const std::function<bool(const std::exception&)>& raises) {
  int32_t result = 1;
  Prepare(consAduana);
  // Bound where the query runs on a local connection, and so kept
  // prepared for the next lookup.
  const bool bound = consAduana.LocalQuery() != nullptr;
  consAduana.SQL().Add("select codigo from DUA00175 where codigo_dna = " +
                       (bound ? std::string("?") : consAduana.StrQuoted(tipo)));
  try {
    if (bound) {
      OdbcParams value({OdbcParams::Kind::kText});
      value.AddRow();
      value.SetText(0, tipo);
      consAduana.OpenBound(value);
    } else {
      consAduana.SetActive(true);
    }
    if (!consAduana.Eof()) result = consAduana.FieldByName("codigo").AsInteger();
  } catch (const std::exception& e) {
    if (raises && raises(e)) throw;
    if (failed) *failed = true;
  }
  return result;
}

CommitOutcome ResolveCommitOutcome(PgSession& session, int64_t xid, const TImagenes& docs,
                                   std::chrono::steady_clock::time_point deadline) {
  // How long a transaction still in progress is left before it is asked
  // about again, and the pauses between logins (a failover takes seconds).
  constexpr std::chrono::milliseconds kStatusSlice{100}, kLongestPause{2000};
  // PostgreSQL's SQLSTATE for an xid in the server's future.
  constexpr char kInvalidParameterValue[] = "22023";
  const std::string id = std::to_string(xid);
  std::chrono::milliseconds pause(250);
  while (Remaining(deadline).count() > 0) {
    try {
      // Always a new login: the old connection is gone, and its server may
      // take no writes any more.
      session.Reopen(Remaining(deadline));
      for (;;) {
        std::optional<std::string> status;
        try {
          // A commit is in the commit log before other sessions see its
          // rows (while it waits for a synchronous standby, say): until
          // they do, it counts as in progress.
          status = session.Value(
              "select case when txid_status($1::bigint) = 'committed' and not"
              " txid_visible_in_snapshot($1::bigint, txid_current_snapshot())"
              " then 'in progress' else txid_status($1::bigint) end",
              {id});
        } catch (const DatabaseError& e) {
          // A server that never got as far as the transaction (a standby
          // promoted before it was replayed) knows no such xid yet.
          if (e.sqlstate() != kInvalidParameterValue) throw;
          status = "future";
        }
        if (status == "in progress") {
          // The old session still runs on this server; it ends soon.
          if (Remaining(deadline).count() <= 0) return CommitOutcome::kUnknown;
          std::this_thread::sleep_until(std::min(Clock::now() + kStatusSlice, deadline));
          continue;
        }
        if (status == "aborted") return CommitOutcome::kNotCommitted;
        // After a failover the xid may be another transaction's: only the
        // rows tell.
        const bool ours = HoldsTheUpload(session, xid, docs);
        if (status == "committed") {
          return ours ? CommitOutcome::kCommitted : CommitOutcome::kNotCommitted;
        }
        // Too old to be known, or unknown yet.
        return ours ? CommitOutcome::kUnknown : CommitOutcome::kNotCommitted;
      }
    } catch (const DatabaseError&) {
      // No server to ask, or it went away while asked: a new login.
    }
    std::this_thread::sleep_until(std::min(Clock::now() + pause, deadline));
    pause = std::min(pause * 2, kLongestPause);
  }
  return CommitOutcome::kUnknown;
}

void ingresarImagenes(TImpQuery& cons, TImagenes& imagenes, std::vector<IdRange>* skipped) {
  if (imagenes.Count() == 0) return;
  // One deadline for every lock wait and rerun of this upload, so that the
  // client and the web server's worker are not held for minutes.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::seconds(LockWaitSetting());
  // PostgreSQL's own session when the connection object holds one: the
  // whole transaction runs there, so that COPY can carry the pieces.
  PgSession* pg = cons.Connection() ? cons.Connection()->PgDirect() : nullptr;
  // Never the ODBC connection in place of a session whose login failed
  // (a failover under way, say): its commits' outcomes cannot be told when
  // the connection is lost. A lost connection, which the request may run
  // again on new ones.
  if (!pg && cons.Connection() && cons.Connection()->WantsPgDirect()) {
    throw DatabaseError(
        "no session with a PostgreSQL server that takes writes: its login failed; nothing was"
        " stored",
        "08001");
  }
  TCustomConnection* connection = pg ? nullptr : &LocalConnection(cons);
  // The ids passed over by the attempt that decides the outcome.
  std::vector<IdRange> passed_over;
  auto note_skipped = [&] {
    if (skipped) skipped->insert(skipped->end(), passed_over.begin(), passed_over.end());
  };
  for (int attempt = 1;; ++attempt) {
    const std::chrono::milliseconds remaining = Remaining(deadline);
    if (remaining.count() <= 0) ThrowLockDeadline(nullptr);
    passed_over.clear();
    try {
      std::unique_ptr<StoreTransaction> tx;
      if (pg) {
        tx = std::make_unique<PgStoreTransaction>(*pg, remaining, imagenes.Count());
      } else {
        tx = std::make_unique<OdbcStoreTransaction>(cons, *connection, remaining);
      }
      for (size_t i = 0; i < imagenes.Count(); ++i) {
        // A document's lock waits (its header's id, held by a concurrent
        // upload) get what is left of the deadline, not the whole of it
        // again.
        if (i > 0) {
          const std::chrono::milliseconds left = Remaining(deadline);
          if (left.count() <= 0) ThrowLockDeadline(nullptr);
          tx->LimitLockWait(left);
        }
        StoreDocument(*tx, imagenes.get_Item(i), passed_over);
      }
      tx->Commit(imagenes, passed_over);
      note_skipped();
      return;
    } catch (const CommitLostError& e) {
      // Neither answered as stored nor stored again blindly: asked.
      const CommitOutcome outcome = ResolveCommitOutcome(*pg, e.xid(), imagenes, deadline);
      if (outcome == CommitOutcome::kCommitted) {
        note_skipped();
        return;
      }
      if (outcome == CommitOutcome::kUnknown) {
        // The ids stay set, for the log: an operator looks there.
        note_skipped();
        throw CommitOutcomeUnknownError(
            "the connection was lost while the upload committed, and no server told by the"
            " deadline whether it was kept: ids " + IdList(imagenes) + " may hold it",
            kCommitOutcomeUnknown, e.native());
      }
      // Nothing of it is stored: stored afresh, under new ids.
      ClearIds(imagenes);
      if (Remaining(deadline).count() <= 0) {
        throw LockDeadlineError(
            "lock deadline passed: the connection was lost while the upload committed, and it"
            " was not kept; no time was left to store it again",
            e.sqlstate(), e.native());
      }
    } catch (const DatabaseError& e) {
      // A commit's outcome unknown keeps the ids, for the log.
      if (e.sqlstate() != kCommitOutcomeUnknown) ClearIds(imagenes);
      const bool rerun = IsContention(e);
      if (!rerun || Remaining(deadline).count() <= 0) note_skipped();
      if (!rerun && IsDuplicateKey(e)) {
        throw DuplicateKeyError(std::string("duplicate key, not cured by a rerun: ") + e.what(),
                                e.sqlstate(), e.native());
      }
      if (!rerun) throw;
      if (Remaining(deadline).count() <= 0) ThrowLockDeadline(&e);
    }
    PauseBeforeRetry(attempt, deadline);
  }
}

}  // namespace scan
