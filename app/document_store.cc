#include "app/document_store.h"

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <limits>
#include <random>
#include <string>
#include <thread>

#include "db/piece_rows.h"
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

void Prepare(TImpQuery& q) {
  q.SetActive(false);
  q.SQL().Clear();
}

// The first id from `from` on that no type-0 piece uses (the caller knows
// no header uses any of them). Pieces left without their header (a header
// deleted by hand, a restore gone wrong) keep their id: they are never
// deleted, and are not mixed with a new document's pieces.
int64_t FirstIdWithoutPieces(TImpQuery& cons, int64_t from) {
  const std::string at = std::to_string(from);
  Prepare(cons);
  cons.SQL().Add("select min(orden) from SCAN0006 where id = " + at + " and tipo = 0");
  cons.SetActive(true);
  if (cons.Fields()[0].IsNull()) return from;
  // The end of the run of used ids that begins at `from`; none below the
  // largest id means the run reaches it.
  Prepare(cons);
  cons.SQL().Add("select min(a.id) from SCAN0006 a where a.tipo = 0 and a.id >= " + at +
                 " and a.id < " + std::to_string(kLargestId));
  cons.SQL().Add("and not exists (select 1 from SCAN0006 b where b.tipo = 0 and b.id = a.id + 1)");
  cons.SetActive(true);
  const TField& last = cons.Fields()[0];
  return last.IsNull() ? kLargestId + 1 : last.AsLargeInt() + 1;
}

// Writes one document; sets its id. Ids passed over for pieces without a
// header go to `skipped`.
void StoreDocument(TImpQuery& cons, TImagen& doc, std::vector<IdRange>& skipped) {
  // New id: the largest present plus one (an empty table gives null, read
  // as 0), past any pieces already filed under it.
  Prepare(cons);
  cons.SQL().Add("select max(id) from SCAN0002");
  cons.SetActive(true);
  const int64_t next = cons.Fields()[0].AsLargeInt() + 1;
  const int64_t free_id = next > kLargestId ? next : FirstIdWithoutPieces(cons, next);
  if (free_id > kLargestId) {
    throw DatabaseError("no document id left: ids end at " + std::to_string(kLargestId) +
                        ", and " + std::to_string(free_id - 1) + " is taken");
  }
  if (free_id != next) {
    skipped.push_back({static_cast<int32_t>(next), static_cast<int32_t>(free_id - 1)});
  }
  doc.id = static_cast<int32_t>(free_id);
  const std::string id = std::to_string(doc.id);

  Prepare(cons);
  cons.SQL().Add("insert into SCAN0002 (id, DNA) values (" + id + ",0)");
  try {
    cons.ExecSQL();
  } catch (const DatabaseError& e) {
    // Only here can a duplicate key mean that a concurrent upload took the
    // id first, which a rerun cures.
    if (IsDuplicateKey(e)) throw IdTakenError(e);
    throw;
  }

  Prepare(cons);
  TStringList& sql = cons.SQL();
  sql.Add("update SCAN0002 set ");
  sql.Add("tipo = " + std::to_string(doc.tipo) + ",");
  sql.Add("pais = " + std::to_string(doc.pais) + ",");
  sql.Add("numero = " + cons.StrQuoted(doc.numero) + ",");
  sql.Add("declarante=" + std::to_string(1) + ",");
  sql.Add("fecha = " + cons.StrQuoted(doc.fecha) + ",");
  sql.Add("observaciones = " + cons.StrQuoted(doc.observaciones) + ",");
  sql.Add("Enviado = " + cons.StrQuoted("19000101") + ",");
  sql.Add("Recibido = " + cons.StrQuoted("19000101") + ",");
  sql.Add("MsgError = " + cons.StrQuoted("") + ",");
  sql.Add("numero_img = " + cons.StrQuoted("") + ",");
  sql.Add("NomImgDNA = " + cons.StrQuoted(doc.nomImgDna) + ",");
  sql.Add("Importe = " + std::to_string(0));
  sql.Add("where id=" + id);
  cons.ExecSQL();

  // Pieces of an earlier filing under type 1; the rows written below carry
  // type 0 and are not covered.
  Prepare(cons);
  cons.SQL().Add("delete from SCAN0006");
  cons.SQL().Add("where id = " + id);
  cons.SQL().Add("and tipo = " + std::to_string(1));
  cons.ExecSQL();

  // The pieces, in bulk: no literal for the server to parse.
  PieceRowWriter pieces(cons);
  PieceFields datos;
  for (size_t j = 0; j < doc.imagen.Count(); ++j) {
    const TImagen64& p = doc.imagen.get_Item(j);
    for (int k = 1; k <= kDatosPorPieza; ++k) datos[k - 1] = p.dato(k);
    pieces.Add(doc.id, 0, static_cast<int32_t>(j), datos);
  }
  pieces.Flush();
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

using Clock = std::chrono::steady_clock;

// Sleeps a random while before attempt `attempt` + 1, never past `deadline`.
void PauseBeforeRetry(int attempt, Clock::time_point deadline) {
  static std::minstd_rand rng(std::random_device{}());
  const int cap_ms = std::min(5 << std::min(attempt, 5), 100);
  std::uniform_int_distribution<int> dist(1, cap_ms);
  std::this_thread::sleep_until(
      std::min(Clock::now() + std::chrono::milliseconds(dist(rng)), deadline));
}

std::chrono::milliseconds Remaining(Clock::time_point deadline) {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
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
  consAduana.SQL().Add("select codigo from DUA00175 where codigo_dna = " +
                       consAduana.StrQuoted(tipo));
  try {
    consAduana.SetActive(true);
    if (!consAduana.Eof()) result = consAduana.FieldByName("codigo").AsInteger();
  } catch (const std::exception& e) {
    if (raises && raises(e)) throw;
    if (failed) *failed = true;
  }
  return result;
}

void ingresarImagenes(TImpQuery& cons, TImagenes& imagenes, std::vector<IdRange>* skipped) {
  if (imagenes.Count() == 0) return;
  // One deadline for every lock wait and rerun of this upload, so that the
  // client and the web server's worker are not held for minutes.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::seconds(LockWaitSetting());
  TCustomConnection& connection = LocalConnection(cons);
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
      TWriteTransaction tx(connection, remaining);
      for (size_t i = 0; i < imagenes.Count(); ++i) {
        // A document's lock waits (its header's id, held by a concurrent
        // upload) get what is left of the deadline, not the whole of it
        // again.
        if (i > 0) {
          const std::chrono::milliseconds left = Remaining(deadline);
          if (left.count() <= 0) ThrowLockDeadline(nullptr);
          tx.LimitLockWait(left);
        }
        StoreDocument(cons, imagenes.get_Item(i), passed_over);
      }
      cons.Close();
      tx.Commit();
      note_skipped();
      return;
    } catch (const DatabaseError& e) {
      cons.Close();
      for (size_t i = 0; i < imagenes.Count(); ++i) imagenes.get_Item(i).id = 0;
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
