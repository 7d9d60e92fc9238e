/*
 * Reads a request body by plain text search, passing one position forward from value to value so
 * that each search starts after the previous closing tag. Fields are thus accepted only in the
 * expected order, and text between them is ignored. The envelope is filled only once every part
 * has been found.
 */
#include "dataservice/envelope.h"

#include <array>

namespace scan {
namespace {

// The value of element `tag` starting the search at `pos`, which is moved
// past its closing tag. `next` is the element the client writes after it.
std::optional<std::string> TakeValue(std::string_view body, size_t& pos,
                                     std::string_view tag, std::string_view next) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const size_t start = body.find(open, pos);
  if (start == std::string_view::npos) return std::nullopt;
  const size_t from = start + open.size();
  // For the password "a</Password>b" the inner tag is followed by "b", not by a line end and
  // "<Action>", so the search passes it and the whole value is kept.
  size_t end = body.find(close + "\r\n<" + std::string(next) + ">", from);
  if (end == std::string_view::npos) end = body.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  pos = end + close.size();
  return std::string(body.substr(from, end - from));
}

}  // namespace

std::optional<TDataEnvelope> ParseEnvelope(std::string_view body) {
  const size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || body.substr(first, 5) != "<xml>") {
    return std::nullopt;
  }
  size_t pos = first + 5;
  auto alias = TakeValue(body, pos, "Alias", "Username");
  if (!alias) return std::nullopt;
  auto user = TakeValue(body, pos, "Username", "Password");
  if (!user) return std::nullopt;
  auto password = TakeValue(body, pos, "Password", "Action");
  if (!password) return std::nullopt;
  auto action = TakeValue(body, pos, "Action", "Query");
  if (!action) return std::nullopt;

  TDataEnvelope env;
  constexpr std::array<TDBAction, 3> kActions = {DbConnect, DbActive, DbExecSql};
  bool known = false;
  for (TDBAction a : kActions) {
    // The match is exact: a blank or a different letter case around the word makes the envelope
    // invalid.
    if (*action == ActionWord(a)) {
      env.Action = a;
      known = true;
    }
  }
  if (!known) return std::nullopt;

  constexpr std::string_view kOpen = "<Query>", kClose = "</Query>";
  const size_t qstart = body.find(kOpen, pos);
  const size_t qend = body.rfind(kClose);
  // The last test keeps the length below from wrapping around. With the opening tag at 100 the
  // text starts at 107: a closing tag at 109 gives 2 characters, one at 107 an empty query, which
  // is accepted.
  if (qstart == std::string_view::npos || qend == std::string_view::npos ||
      qend < qstart + kOpen.size()) {
    return std::nullopt;
  }
  env.Alias = std::move(*alias);
  env.UserName = std::move(*user);
  env.Password = std::move(*password);
  env.Query = std::string(body.substr(qstart + kOpen.size(), qend - qstart - kOpen.size()));
  return env;
}

}  // namespace scan
