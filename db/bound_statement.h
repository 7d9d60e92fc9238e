#ifndef SCAN_DB_BOUND_STATEMENT_H_
#define SCAN_DB_BOUND_STATEMENT_H_

// A statement built from pieces of SQL and the texts they compare with,
// which travel as bound parameters, never inside the SQL.

#include <string>
#include <string_view>
#include <vector>

#include "db/impquery.h"

namespace scan {

// A statement with "?" markers and the texts they stand for, in order. The
// texts travel as bound parameters, so none can change the statement on
// any engine (MariaDB's backslashes included).
struct BoundStatement {
  std::string sql;
  std::vector<std::string> texts;
  // Appends `sql_part`, whose one "?" stands for `text`.
  void Add(std::string_view sql_part, std::string text);
  // Appends `more`: its SQL, then its texts.
  void Add(const BoundStatement& more);
};

// Replaces `q`'s statement with `statement` and opens it, its texts bound.
// Only for a query of a local kind (one that binds parameters).
void OpenQuery(TImpQuery& q, const BoundStatement& statement);

}  // namespace scan

#endif  // SCAN_DB_BOUND_STATEMENT_H_
