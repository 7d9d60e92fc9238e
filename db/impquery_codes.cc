// The query object's code allocation: the next free code of a code table,
// reserved by inserting it, or a code the caller claims.
//
// Allocation is optimistic: processes that allocate from one table at once
// are kept apart only by the key column refusing a duplicate, so a failed
// insert is retried rather than prevented by a lock.

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>

#include "db/impquery.h"
#include "platform/connection.h"
#include "platform/errors.h"

namespace scan {
namespace {

// Runs `lines` as one statement on the query, closed and emptied first.
void RunStatement(TOdbcQuery& q, std::initializer_list<std::string> lines) {
  q.Close();
  q.SQL().Clear();
  for (const std::string& line : lines) q.SQL().Add(line);
  q.ExecSQL();
}

// The largest code in the table; 0 when the table is empty.
int64_t LargestCode(TOdbcQuery& q, const std::string& table, const std::string& key) {
  q.Close();
  q.SQL().Clear();
  q.SQL().Add("SELECT MAX(" + key + ") AS MaxCodigo From " + table);
  q.Open();
  const int64_t largest = q.Eof() ? 0 : q.FieldByName("MaxCodigo").AsInteger();
  // Let go of the result (on SQLite, of the read lock) before inserting.
  q.Close();
  return largest;
}

// `code`, which must fit the 32-bit range of codes.
int32_t CheckedCode(int64_t code, const std::string& table) {
  if (code > std::numeric_limits<int32_t>::max()) {
    throw DatabaseError("table " + table + " has no code left above " +
                        std::to_string(std::numeric_limits<int32_t>::max()));
  }
  return static_cast<int32_t>(code);
}

void Reserve(TOdbcQuery& q, const std::string& table, const std::string& key,
             int32_t code) {
  RunStatement(q, {"INSERT INTO " + table + " (" + key + ") Values (",
                   std::to_string(code) + ")"});
}

// Replaces whatever row holds `code` with a row holding only the key, in
// one transaction unless the caller runs one already.
void Claim(TOdbcQuery& q, const std::string& table, const std::string& key,
           int32_t code) {
  TCustomConnection* c = q.Connection();
  const bool own = c != nullptr && !c->InTransaction();
  if (own) c->StartTransaction();
  try {
    RunStatement(q, {"delete from " + table, "where " + key + " = " + std::to_string(code)});
    Reserve(q, table, key, code);
    if (own) c->Commit();
  } catch (...) {
    if (own) {
      try {
        c->Rollback();
      } catch (const Error&) {
        // The statement's failure is the one the caller needs to see; a
        // connection that cannot roll back has lost the work anyway.
      }
    }
    throw;
  }
  q.Close();
  q.SQL().Clear();
}

// Both allocation operations. `reread`: every attempt for a new code reads
// the largest code anew; otherwise it is read once, before anything else,
// and the attempts try the following codes one by one.
int32_t Allocate(TOdbcQuery& q, const std::string& table, const std::string& key,
                 int32_t ValorID, bool reread) {
  if (ValorID != 0) {
    Claim(q, table, key, ValorID);
    return ValorID;
  }
  // Read only when a new code is wanted: in a caller's transaction on
  // SQLite, a read before the claim's writes would pin a snapshot that
  // another connection's commit makes too old to write from.
  int64_t vCodigo = reread ? 0 : LargestCode(q, table, key) + 1;
  std::optional<DatabaseError> last;
  for (int attempt = 0; attempt < TImpQuery::kMaxCodeAttempts; ++attempt) {
    if (reread) {
      vCodigo = LargestCode(q, table, key) + 1;
    } else if (attempt > 0) {
      ++vCodigo;
    }
    const int32_t code = CheckedCode(vCodigo, table);
    try {
      Reserve(q, table, key, code);
      return code;
    } catch (const DatabaseError& e) {
      last = e;  // taken meanwhile, or refused: try again
    }
  }
  throw DatabaseError("no new code could be reserved in table " + table + " in " +
                          std::to_string(TImpQuery::kMaxCodeAttempts) +
                          " attempts; the last failure: " + last->what(),
                      last->sqlstate(), last->native());
}

}  // namespace

int32_t TImpQuery::ProximoCodigo(std::string_view Tabla, int32_t ValorID,
                                 std::string_view nombre_clave) {
  if (Tipo == BdWebData) return 0;
  if (local_ == nullptr) NoDataset();
  return Allocate(*local_, std::string(Tabla), std::string(nombre_clave), ValorID,
                  Tipo != BDFireDac);
}

int32_t TImpQuery::ProximoCodigoNombre(std::string_view Tabla, std::string_view campo,
                                       int32_t ValorID) {
  if (Tipo == BdWebData) return 0;
  if (local_ == nullptr) NoDataset();
  return Allocate(*local_, std::string(Tabla), std::string(campo), ValorID, true);
}

}  // namespace scan
