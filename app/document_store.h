#ifndef SCAN_APP_DOCUMENT_STORE_H_
#define SCAN_APP_DOCUMENT_STORE_H_

// The document store: files the documents of one upload in SCAN0002 and
// SCAN0006 (data source "dbScan") and resolves type codes in DUA00175
// (data source "aduana"). Every statement goes through a query object.

#include <cstdint>
#include <exception>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/imagenes.h"
#include "db/impquery.h"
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
// A new id is the largest header id plus one, unless type-0 pieces are
// already filed under it (pieces whose header is gone): then the first id
// past them that no piece uses. Those pieces are left alone, and the ids
// passed over are added to `*skipped` (when given) for the log. An id
// past 2^31-1 raises DatabaseError. A duplicate key other than the new
// header's raises DuplicateKeyError at once.
void ingresarImagenes(TImpQuery& cons, TImagenes& imagenes,
                      std::vector<IdRange>* skipped = nullptr);

}  // namespace scan

#endif  // SCAN_APP_DOCUMENT_STORE_H_
