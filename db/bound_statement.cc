/*
 * Assembles SQL with its texts kept apart and opens it with those texts bound by position, so
 * pieces must be added in marker order.
 */
#include "db/bound_statement.h"

#include <utility>

namespace scan {

void BoundStatement::Add(std::string_view sql_part, std::string text) {
  sql += sql_part;
  texts.push_back(std::move(text));
}

void BoundStatement::Add(const BoundStatement& more) {
  sql += more.sql;
  texts.insert(texts.end(), more.texts.begin(), more.texts.end());
}

void OpenQuery(TImpQuery& q, const BoundStatement& statement) {
  q.SetActive(false);
  q.SQL().Clear();
  q.SQL().Add(statement.sql);
  // One text parameter per marker; the single row must exist before its values are set.
  OdbcParams params(
      std::vector<OdbcParams::Kind>(statement.texts.size(), OdbcParams::Kind::kText));
  params.AddRow();
  for (size_t i = 0; i < statement.texts.size(); ++i) params.SetText(i, statement.texts[i]);
  q.OpenBound(params);
}

}  // namespace scan
