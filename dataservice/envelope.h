#ifndef SCAN_DATASERVICE_ENVELOPE_H_
#define SCAN_DATASERVICE_ENVELOPE_H_

// The request envelope of the remote data service, read the way the client
// writes it (see TDBRequest in db/DBobj.h): seven lines, values written
// as they are, neither escaped nor trimmed, so the body need not be
// well-formed XML and is never handed to an XML parser.

#include <optional>
#include <string>
#include <string_view>

#include "db/DBobj.h"

namespace scan {

struct TDataEnvelope {
  std::string Alias;
  std::string UserName;
  std::string Password;  // never log or show it
  TDBAction Action = DbConnect;
  std::string Query;     // the statement text, line ends included
};

// Reads `body` (text, already decoded from the ANSI code page). Alias,
// Username, Password and Action are each taken, in that order, from just
// after their opening tag up to their closing tag followed by the line end
// and the next element's opening tag as the client writes them (so a value
// may even hold its own closing tag), or, when no such sequence follows,
// up to the first closing tag. The query runs from the first "<Query>" to
// the last "</Query>". Returns nullopt when the body is no envelope: "<xml>"
// does not come first (blanks aside), a value or the query lacks an
// opening or closing tag, or the action is none of "CONNECT", "ACTIVE" and
// "EXECSQL".
std::optional<TDataEnvelope> ParseEnvelope(std::string_view body);

}  // namespace scan

#endif  // SCAN_DATASERVICE_ENVELOPE_H_
