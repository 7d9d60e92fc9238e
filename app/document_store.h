#ifndef SCAN_APP_DOCUMENT_STORE_H_
#define SCAN_APP_DOCUMENT_STORE_H_

// The document store: files the documents of one upload in SCAN0002 and
// SCAN0006 (data source "dbScan") and resolves type codes in DUA00175
// (data source "aduana"). Every statement goes through a query object.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/imagenes.h"
#include "db/impquery.h"
#include "db/pg_session.h"
#include "platform/errors.h"

namespace scan {

// The internal type code for the uploaded type text, looked up in DUA00175
// through `consAduana`. No row, a failed query or an unreachable reference
// database all give 1; a failure also sets `*failed` (when given) so that
// the caller can report it. A failure for which `raises` (when given) is
// true is raised instead: one the caller cures by running the request
// again, such as a connection found lost.
int32_t doy_codigo_tipo(TImpQuery& consAduana, std::string_view tipo,
                        bool* failed = nullptr,
                        const std::function<bool(const std::exception&)>& raises = nullptr);

// The ids `first` to `second`, both included.
using IdRange = std::pair<int32_t, int32_t>;

// A duplicate key that a rerun would meet again (not the new id taken by a
// concurrent upload): the upload fails at once.
class DuplicateKeyError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// The connection was lost while the upload committed, and no server told
// by the upload's deadline whether it was kept: it may or may not be
// stored, under the ids the documents still hold. SQLSTATE
// kCommitOutcomeUnknown.
class CommitOutcomeUnknownError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// Stores every document of `imagenes` through `cons` (a query object over
// the store's connection) and sets each one's `id`: header row, header
// values, removal of old pieces, one SCAN0006 row per piece (written in
// bulk by PieceRowWriter, the fastest way for the engine, with no
// literal for the server to parse). When the connection object holds a
// libpq session (DBConn::PgDirect), the whole transaction runs there
// instead: the header's values as parameters, the pieces as one COPY.
//
// The whole upload is one transaction: either every document is stored
// whole, or nothing is and the failure is raised (the caller answers with
// the server-error reply). Concurrent uploads are kept apart: on SQLite the
// write lock is taken when the transaction begins; a duplicate id from a
// concurrent upload, a lock time-out or a serialization failure reruns the
// whole transaction.
//
// Lock waits and reruns share one deadline, LockWaitSetting() seconds from
// the call: no lock wait runs past it and no rerun starts after it. A
// failure of that kind met at the deadline raises LockDeadlineError, and
// nothing of the upload is stored.
//
// A connection lost while the transaction commits on the libpq session
// leaves its outcome to ResolveCommitOutcome, within the same deadline:
// committed, the upload is answered as stored; not committed, it is stored
// afresh under new ids while the deadline allows (else LockDeadlineError);
// undecided, CommitOutcomeUnknownError. Over ODBC such a loss raises
// DatabaseError with SQLSTATE kCommitOutcomeUnknown. Both keep the ids set.
//
// A new id is the largest header id plus one, unless type-0 pieces are
// already filed under it (pieces whose header is gone): then the first id
// past them that no piece uses. Those pieces are left alone, and the ids
// passed over are added to `*skipped` (when given) for the log. An id
// past 2^31-1 raises DatabaseError. A duplicate key other than the new
// header's raises DuplicateKeyError at once.
void ingresarImagenes(TImpQuery& cons, TImagenes& imagenes,
                      std::vector<IdRange>* skipped = nullptr);

// What became of a transaction whose connection was lost while it
// committed.
enum class CommitOutcome { kCommitted, kNotCommitted, kUnknown };

// Finds out whether the upload of `docs` (their ids set), which wrote in
// transaction `xid` (txid_current) and lost its connection while it
// committed, was kept: on `session`, logged in again (to the server that
// takes writes now, when several are listed), with back-off between
// logins until `deadline`. The server's txid_status decides, "in
// progress" asked again in short slices; but after a failover the xid may
// be another transaction's, so the header rows under the documents' ids
// confirm: the values the upload wrote, xmin the xid's low 32 bits, as many
// type-0 pieces as each document has.
//   kCommitted: committed, and the rows are the upload's.
//   kNotCommitted: aborted; or committed, too old or not yet known to the
//     server (a promoted standby that never saw it) and the rows are not
//     the upload's: nothing of it is stored.
//   kUnknown: no server answered by `deadline`, or it no longer knows the
//     xid while the rows look like the upload's.
// A database failure is not raised: it means another login.
CommitOutcome ResolveCommitOutcome(PgSession& session, int64_t xid, const TImagenes& docs,
                                   std::chrono::steady_clock::time_point deadline);

}  // namespace scan

#endif  // SCAN_APP_DOCUMENT_STORE_H_
