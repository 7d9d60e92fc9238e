#ifndef SCAN_VIEWER_ARCHIVE_H_
#define SCAN_VIEWER_ARCHIVE_H_

// The viewer's reading of the store, beside the readers scan-admin shares
// (admin/store.h): a filtered list of headers a page at a time, keyset
// paged on `id` so that a page deep in the store costs what the first
// does; the type names of the reference database; the figures of the
// archive at a glance. Everything here only reads.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive/checks.h"
#include "archive/store.h"
#include "db/impquery.h"

namespace scan {

// What a list page shows; unset filters select everything. Dates are
// "yyyyMMdd" texts compared as text with `fecha`.
struct ArchiveFilter {
  std::optional<int32_t> id;
  std::optional<std::string> numero;
  bool numero_prefix = false;  // numero starts with the text, not equals it
  std::optional<int32_t> tipo;
  std::optional<int32_t> pais;
  std::optional<std::string> from, to;
};

// Where a page starts: the newest documents, those just older than an id,
// or those just newer than one.
struct PageStart {
  enum Kind { kNewest, kOlderThan, kNewerThan } kind = kNewest;
  int32_t id = 0;
};

struct HeaderSummary {
  int32_t id = 0;
  int32_t tipo = 0;
  int32_t pais = 0;
  std::string numero, fecha, observaciones, nom_img_dna;
  int64_t characters = 0;  // of the image text
};

struct ArchivePage {
  std::vector<HeaderSummary> rows;  // newest first
  bool has_older = false, has_newer = false;
};

// The statement reading `limit` headers that `filter` selects, beginning
// at `start`, each with its image's characters; newest first for kNewest
// and kOlderThan, oldest first for kNewerThan. Its texts are bound.
BoundStatement ArchivePageStatement(const ArchiveFilter& filter, const PageStart& start,
                                    int limit);

// One page of at most `size` headers, newest first, and whether there are
// more on either side (one more row is read in the page's direction, and
// one beyond its other end is looked up by id).
ArchivePage ReadArchivePage(TImpQuery& q, const ArchiveFilter& filter,
                            const PageStart& start, int size);

// A document type of the reference table DUA00175.
struct DocumentType {
  std::string code;  // codigo_dna
  std::string name;  // descripcion
};
// Every type by its internal code `codigo`.
std::map<int32_t, DocumentType> ReadDocumentTypes(TImpQuery& q);

struct TypeFigures {
  int64_t documents = 0;
  int64_t characters = 0;
};
struct ArchiveFigures {
  std::vector<std::pair<std::string, int64_t>> per_day;  // "yyyyMMdd", count; every day
  std::map<int32_t, TypeFigures> per_type;
  int64_t documents = 0;
  int64_t characters = 0;
  std::optional<int32_t> newest_id;
  std::string newest_fecha;
};

// The figures of /health: documents per `fecha` day for the `days` days
// ending on `today` ("yyyyMMdd", days without documents included), counts
// and image characters by type, and the newest document (highest id).
ArchiveFigures ReadArchiveFigures(TImpQuery& q, const std::string& today, int days);

// The database server a connection reads, as /health shows it: which one
// of a data source's servers it landed on, and on a standby how far behind
// the primary it is. Nothing of the login.
struct ServerStatus {
  std::optional<std::string> address;  // inet_server_addr(); none over a Unix socket
  int port = 0;                        // inet_server_port()
  bool standby = false;                // pg_is_in_recovery()
  // On a standby: seconds since the last transaction it replayed was
  // committed on the primary (now() - pg_last_xact_replay_timestamp();
  // it grows while the primary commits nothing), none before it replayed
  // one; and the bytes of WAL it received but has not replayed yet, none
  // when it receives no stream.
  std::optional<double> replay_lag_seconds;
  std::optional<int64_t> replay_pending_bytes;
};

// The server `q`'s connection reads; nullopt unless its data source leads
// to PostgreSQL (another engine has one server to a data source).
std::optional<ServerStatus> ReadServerStatus(TImpQuery& q);


// The calendar day `days` before `day`, both "yyyyMMdd".
std::string DayBefore(const std::string& day, int days);

}  // namespace scan

#endif  // SCAN_VIEWER_ARCHIVE_H_
