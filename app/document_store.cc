#include "app/document_store.h"

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "db/piece_rows.h"
#include "platform/errors.h"
#include "platform/write_transaction.h"
#include "util/settings.h"

namespace scan {
namespace {

void Prepare(TImpQuery& q) {
  q.SetActive(false);
  q.SQL().Clear();
}

// Writes one document; sets its id.
void StoreDocument(TImpQuery& cons, TImagen& doc) {
  // New id: the largest present plus one (an empty table gives null, read
  // as 0).
  Prepare(cons);
  cons.SQL().Add("select max(id) from SCAN0002");
  cons.SetActive(true);
  doc.id = cons.Fields()[0].AsInteger() + 1;
  const std::string id = std::to_string(doc.id);

  Prepare(cons);
  cons.SQL().Add("insert into SCAN0002 (id, DNA) values (" + id + ",0)");
  cons.ExecSQL();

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

// A failure that a rerun of the transaction may not meet: a duplicate key
// (another upload took the id first), a serialization failure or deadlock,
// a lock that was not granted in time.
bool IsContention(const DatabaseError& e) {
  const std::string& state = e.sqlstate();
  if (state == "23505" || state == "40001" || state == "40P01" || state == "55P03") {
    return true;
  }
  const std::string msg = e.what();
  for (const char* text : {"database is locked", "database table is locked",
                           "UNIQUE constraint failed", "Lock wait timeout exceeded",
                           "Duplicate entry"}) {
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

int32_t doy_codigo_tipo(TImpQuery& consAduana, std::string_view tipo, bool* failed) {
  int32_t result = 1;
  Prepare(consAduana);
  consAduana.SQL().Add("select codigo from DUA00175 where codigo_dna = " +
                       consAduana.StrQuoted(tipo));
  try {
    consAduana.SetActive(true);
    if (!consAduana.Eof()) result = consAduana.FieldByName("codigo").AsInteger();
  } catch (const std::exception&) {
    if (failed) *failed = true;
  }
  return result;
}

void ingresarImagenes(TImpQuery& cons, TImagenes& imagenes) {
  if (imagenes.Count() == 0) return;
  // One deadline for every lock wait and rerun of this upload, so that the
  // client and the web server's worker are not held for minutes.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::seconds(LockWaitSetting());
  TCustomConnection& connection = LocalConnection(cons);
  for (int attempt = 1;; ++attempt) {
    const std::chrono::milliseconds remaining = Remaining(deadline);
    if (remaining.count() <= 0) ThrowLockDeadline(nullptr);
    try {
      TWriteTransaction tx(connection, remaining);
      for (size_t i = 0; i < imagenes.Count(); ++i) {
        StoreDocument(cons, imagenes.get_Item(i));
      }
      cons.Close();
      tx.Commit();
      return;
    } catch (const DatabaseError& e) {
      cons.Close();
      for (size_t i = 0; i < imagenes.Count(); ++i) imagenes.get_Item(i).id = 0;
      if (!IsContention(e)) throw;
      if (Remaining(deadline).count() <= 0) ThrowLockDeadline(&e);
    }
    PauseBeforeRetry(attempt, deadline);
  }
}

}  // namespace scan
