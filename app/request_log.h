#ifndef SCAN_APP_REQUEST_LOG_H_
#define SCAN_APP_REQUEST_LOG_H_

// The request log: one line on standard error (which the web server keeps
// as its error log) for each request that failed, and for each stored one
// when SCAN_LOG_REQUESTS is "1". A line names what failed and gives sizes
// and times, never the password or the body.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace scan {

// What failed, as the log line names it.
inline constexpr std::string_view kFailedDecode = "decode";
inline constexpr std::string_view kFailedXml = "XML";
inline constexpr std::string_view kFailedLookup = "lookup";
inline constexpr std::string_view kFailedStore = "store";
inline constexpr std::string_view kFailedLockDeadline = "lock deadline";
inline constexpr std::string_view kFailedDuplicateKey = "duplicate key";
// The connection was lost while the upload committed and whether it was
// kept is unknown: an operator looks for the ids the line lists.
inline constexpr std::string_view kFailedCommitUnknown = "commit outcome unknown";
inline constexpr std::string_view kFailedBodyLimit = "body limit";
inline constexpr std::string_view kFailedOther = "error";

struct RequestLogEntry {
  std::string failure;  // one of the names above; empty for a stored upload
  size_t documents = 0;
  unsigned long long body_bytes = 0;
  long long milliseconds = 0;
  std::string sqlstate;      // of a store failure, when the database gave one
  std::vector<int32_t> ids;  // the ids stored
  // Ids passed over because pieces without a header use them (first, last).
  std::vector<std::pair<int32_t, int32_t>> skipped_ids;
};

// The line for `entry`, without the line end:
//   scan-cgi: request failed: store; 2 documents; 1234 bytes; 15 ms; SQLSTATE 23505
//   scan-cgi: request stored; 2 documents; 1234 bytes; 15 ms; ids 7,8
// A failed request that stored documents (a failed type lookup) also
// lists their ids, and so does one whose commit's outcome is unknown (the
// ids that may hold it). Ids passed over for pieces without a header end the
// line: "; ids 5-6 skipped: pieces without a header use them".
std::string FormatRequestLog(const RequestLogEntry& entry);

// Writes the line for `entry` to standard error when the request failed or
// passed over ids, or when SCAN_LOG_REQUESTS is "1".
void LogRequest(const RequestLogEntry& entry);

}  // namespace scan

#endif  // SCAN_APP_REQUEST_LOG_H_
