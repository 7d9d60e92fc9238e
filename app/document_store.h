#ifndef SCAN_APP_DOCUMENT_STORE_H_
#define SCAN_APP_DOCUMENT_STORE_H_

// The document store: files the documents of one upload in SCAN0002 and
// SCAN0006 (data source "dbScan") and resolves type codes in DUA00175
// (data source "aduana"). Every statement goes through a query object.

#include <cstdint>
#include <string_view>

#include "app/imagenes.h"
#include "db/impquery.h"

namespace scan {

// The internal type code for the uploaded type text, looked up in DUA00175
// through `consAduana`. No row, a failed query or an unreachable reference
// database all give 1; a failure also sets `*failed` (when given) so that
// the caller can report it.
int32_t doy_codigo_tipo(TImpQuery& consAduana, std::string_view tipo,
                        bool* failed = nullptr);

// Stores every document of `imagenes` through `cons` (a query object over
// the store's connection) and sets each one's `id`: header row, header
// values, removal of old pieces, one SCAN0006 row per piece (written in
// bulk by PieceRowWriter, the fastest way for the engine, with no
// literal for the server to parse).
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
void ingresarImagenes(TImpQuery& cons, TImagenes& imagenes);

}  // namespace scan

#endif  // SCAN_APP_DOCUMENT_STORE_H_
