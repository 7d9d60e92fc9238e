#include "archive/search.h"

#include <algorithm>
#include <cctype>

#include "db/DBobj.h"
#include "platform/errors.h"

namespace scan {
namespace {

// Letters and digits of any script: ASCII ones and every byte of a UTF-8
// sequence (what lies beyond ASCII is taken for letters).
bool IsWordByte(unsigned char c) { return c >= 0x80 || std::isalnum(c); }

// The runs of word bytes in `text`.
std::vector<std::string> Parts(std::string_view text) {
  std::vector<std::string> parts;
  std::string part;
  for (unsigned char c : text) {
    if (IsWordByte(c)) {
      part.push_back(static_cast<char>(c));
    } else if (!part.empty()) {
      parts.push_back(std::move(part));
      part.clear();
    }
  }
  if (!part.empty()) parts.push_back(std::move(part));
  return parts;
}

enum class Engine { kSqlite, kPostgres, kMariaDb };

Engine EngineOf(TImpQuery& q) {
  if (ReadsSqlite(q)) return Engine::kSqlite;
  if (q.Connection() != nullptr && q.Connection()->TipoMotor == "MYSQL") return Engine::kMariaDb;
  return Engine::kPostgres;
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// The query in the engine's own syntax. Parts hold letters and digits
// alone, so a quoted phrase of them is never anything but a phrase.
// PostgreSQL's parser reads "2024-0815" as "2024" and "-0815": there the
// phrase is the term's text, which holds no quote, so that the query is
// parsed as the body was.
std::string EngineQuery(Engine engine, const SearchQuery& query) {
  std::string out;
  auto term = [&](const std::string& op, const SearchTerm& t) {
    out += (out.empty() ? "" : " ") + op + "\"" +
           (engine == Engine::kPostgres ? t.text : Joined(t.parts)) + "\"";
  };
  for (const auto& phrase : query.wanted) term(engine == Engine::kMariaDb ? "+" : "", phrase);
  for (const auto& phrase : query.excluded) term(engine == Engine::kSqlite ? "NOT " : "-", phrase);
  return out;
}

// ASCII letters in lower case, the accented Latin-1 letters as their base
// letter: how MariaDB's collation compares the words it matched.
std::string Folded(std::string_view word) {
  static const char* const kLatin1 =  // U+00C0 to U+00FF
      "aaaaaaaceeeeiiiidnooooo*ouuuuyts"
      "aaaaaaaceeeeiiiidnooooo/ouuuuyty";
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    const unsigned char c = word[i];
    if (c == 0xC3 && i + 1 < word.size()) {
      const unsigned char d = word[i + 1];
      if (d >= 0x80 && d <= 0xBF) {
        out.push_back(kLatin1[d - 0x80]);
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(std::tolower(c)));
  }
  return out;
}

// A stretch of `body` around the first match of `query`'s wanted terms,
// every match in it marked: for MariaDB, which has no snippet of its own.
std::string MarkedSnippet(std::string_view body, const SearchQuery& query) {
  constexpr size_t kBefore = 8, kAfter = 16;
  struct Word {
    size_t begin, end;
    std::string folded;
  };
  std::vector<Word> words;
  for (size_t i = 0; i < body.size();) {
    if (!IsWordByte(body[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < body.size() && IsWordByte(body[j])) ++j;
    words.push_back({i, j, Folded(body.substr(i, j - i))});
    i = j;
  }
  std::vector<bool> marked(words.size(), false);
  for (const SearchTerm& term : query.wanted) {
    std::vector<std::string> folded;
    for (const std::string& p : term.parts) folded.push_back(Folded(p));
    for (size_t k = 0; k + folded.size() <= words.size(); ++k) {
      bool all = true;
      for (size_t m = 0; all && m < folded.size(); ++m) all = words[k + m].folded == folded[m];
      if (all) std::fill(marked.begin() + k, marked.begin() + k + folded.size(), true);
    }
  }
  if (words.empty()) return "";
  const size_t first = std::find(marked.begin(), marked.end(), true) - marked.begin();
  const size_t from = first == words.size() || first < kBefore ? 0 : first - kBefore;
  const size_t to = std::min(words.size(), (first == words.size() ? 0 : first) + kAfter);
  std::string out = from > 0 ? "... " : "";
  for (size_t k = from; k < to; ++k) {
    if (k > from) out += body.substr(words[k - 1].end, words[k].begin - words[k - 1].end);
    const std::string_view word = body.substr(words[k].begin, words[k].end - words[k].begin);
    if (marked[k]) {
      out += kMatchStart;
      out += word;
      out += kMatchEnd;
    } else {
      out += word;
    }
  }
  if (to < words.size()) out += " ...";
  return out;
}

// The header columns every hit carries, after id and page.
constexpr const char* kHitHeader = "h.tipo, h.pais, h.numero, h.fecha";

BoundStatement SearchStatement(Engine engine, const ListFilter& filter, const std::string& text,
                               int64_t limit) {
  // The rank is the seventh column of the hits, and r of an inner query.
  const std::string limited = " limit " + std::to_string(limit);
  BoundStatement filters;
  AddHeaderConditions(filters, filter, "h");
  BoundStatement st;
  // On PostgreSQL and SQLite the matches are ranked and cut to `limit`
  // first, and only those get a snippet: a snippet parses its page's text
  // again, and a common word matches most pages. Without header filters
  // the inner query reads the text alone: joining the headers of every
  // match costs about as much as ranking them.
  switch (engine) {
    case Engine::kPostgres: {
      // Without header filters the tsquery sits in a subquery the planner
      // does not fold ("offset 0"), so that it never learns how common a
      // word is and always takes the GIN index. Knowing, it reads the
      // whole table for a common word and tests @@ on every row, a test it
      // prices as almost free but that takes longer than the index's
      // bitmap, whose rows need no test; and it plans one way before the
      // table is analyzed and another after. With filters it needs to
      // know, to weigh the word against them (a number finds one header).
      const bool filtered = !filters.sql.empty();
      st.sql = std::string("select t.id, t.page, ") + kHitHeader +
               ", top.r, ts_headline('scan_spanish'::regconfig, t.body, top.q, 'StartSel=' ||"
               " chr(1) || ', StopSel=' || chr(2) || ', MinWords=8, MaxWords=24')"
               " from (select t.id, t.page, cast(ts_rank(t.body_words, w.q) as float8) as r, w.q"
               " from SCAN_TEXT t";
      if (filtered) st.sql += " join SCAN0002 h on h.id = t.id";
      st.Add(std::string(", (select websearch_to_tsquery('scan_spanish'::regconfig,"
                         " cast(? as text)) as q") +
                 (filtered ? "" : " offset 0") + ") w",
             text);
      st.sql += " where t.body_words @@ w.q";
      st.Add(filters);
      st.sql += " order by r desc, t.id desc, t.page" + limited +
                ") top join SCAN_TEXT t on t.id = top.id and t.page = top.page"
                " join SCAN0002 h on h.id = t.id order by 7 desc, t.id desc, t.page";
      return st;
    }
    case Engine::kSqlite:
      // rank (bm25) is lower for a better match. The snippet is the outer
      // query's, whose match is the same, on the rows kept.
      st.sql = std::string("select t.id, t.page, ") + kHitHeader +
               ", top.r, snippet(SCAN_TEXT_FTS, 0, char(1), char(2), '...', 16) from ";
      if (filters.sql.empty()) {
        st.Add("(select rowid as rid, -rank as r from SCAN_TEXT_FTS where SCAN_TEXT_FTS match ?",
               text);
        st.sql += " order by rank" + limited;
      } else {
        st.sql += "(select SCAN_TEXT_FTS.rowid as rid, -rank as r"
                  " from SCAN_TEXT_FTS join SCAN_TEXT t on t.rowid = SCAN_TEXT_FTS.rowid"
                  " join SCAN0002 h on h.id = t.id";
        st.Add(" where SCAN_TEXT_FTS match ?", text);
        st.Add(filters);
        st.sql += " order by rank, t.id desc, t.page" + limited;
      }
      st.sql += ") top join SCAN_TEXT_FTS on SCAN_TEXT_FTS.rowid = top.rid"
                " join SCAN_TEXT t on t.rowid = top.rid join SCAN0002 h on h.id = t.id";
      st.Add(" where SCAN_TEXT_FTS match ?", text);
      st.sql += " order by 7 desc, t.id desc, t.page";
      return st;
    case Engine::kMariaDb:
      st.sql = std::string("select t.id, t.page, ") + kHitHeader;
      st.Add(", match(t.body) against (? in boolean mode), t.body", text);
      st.sql += " from SCAN_TEXT t join SCAN0002 h on h.id = t.id";
      st.Add(" where match(t.body) against (? in boolean mode)", text);
      st.Add(filters);
      st.sql += " order by 7 desc, t.id desc, t.page" + limited;
      return st;
  }
  throw Error("unknown engine");
}

// The SQL condition on SCAN_TEXT_DOC's indexed_at for the last `minutes`
// (a UTC time).
std::string RecentCondition(Engine engine, int minutes) {
  const std::string n = std::to_string(minutes);
  switch (engine) {
    case Engine::kPostgres:
      return "indexed_at >= (now() at time zone 'UTC') - interval '1 minute' * " + n;
    case Engine::kSqlite:
      // datetime() reads both "yyyy-mm-dd hh:mm:ss" and the ISO form with "T".
      return "datetime(indexed_at) >= datetime('now', '-" + n + " minutes')";
    case Engine::kMariaDb:
      return "indexed_at >= utc_timestamp() - interval " + n + " minute";
  }
  throw Error("unknown engine");
}

}  // namespace

SearchQuery ParseSearchQuery(std::string_view text) {
  SearchQuery query;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = text[i];
    if (std::isspace(c)) {
      ++i;
      continue;
    }
    bool excluded = false;
    if (c == '-') {
      excluded = true;
      ++i;
    }
    size_t end;
    std::string_view term;
    if (i < text.size() && text[i] == '"') {
      end = text.find('"', i + 1);
      if (end == std::string_view::npos) end = text.size();
      term = text.substr(i + 1, end - i - 1);
      i = std::min(text.size(), end + 1);
    } else {
      end = i;
      while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) &&
             text[end] != '"') {
        ++end;
      }
      term = text.substr(i, end - i);
      i = end;
    }
    SearchTerm t{std::string(term), Parts(term)};
    for (char& c : t.text) {
      if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    if (!t.parts.empty()) (excluded ? query.excluded : query.wanted).push_back(std::move(t));
  }
  return query;
}

std::vector<SnippetPart> SplitSnippet(std::string_view snippet) {
  std::vector<SnippetPart> parts;
  bool inside = false;
  std::string current;
  auto flush = [&](bool match) {
    if (!current.empty()) parts.push_back({std::move(current), match});
    current.clear();
  };
  for (char c : snippet) {
    if (c == kMatchStart && !inside) {
      flush(false);
      inside = true;
    } else if (c == kMatchEnd && inside) {
      flush(true);
      inside = false;
    } else if (c != kMatchStart && c != kMatchEnd) {
      current.push_back(c);
    }
  }
  flush(inside);
  return parts;
}

std::vector<SearchHit> Search(TImpQuery& q, const ListFilter& filter, const SearchQuery& query,
                              int64_t limit) {
  std::vector<SearchHit> hits;
  if (!query.Finds() || limit <= 0) return hits;
  const Engine engine = EngineOf(q);
  OpenQuery(q, SearchStatement(engine, filter, EngineQuery(engine, query), limit));
  for (; !q.Eof(); q.Next()) {
    TFields& f = q.Fields();
    SearchHit hit;
    hit.id = f[0].AsInteger();
    hit.page = f[1].AsInteger();
    hit.tipo = f[2].AsInteger();
    hit.pais = f[3].AsInteger();
    hit.numero = f[4].AsString();
    hit.fecha = f[5].AsString();
    hit.rank = f[6].AsFloat();
    hit.snippet = engine == Engine::kMariaDb ? MarkedSnippet(f[7].AsString(), query)
                                             : f[7].AsString();
    hits.push_back(std::move(hit));
  }
  q.SetActive(false);
  return hits;
}

const char* TextStateName(TextState state) {
  switch (state) {
    case TextState::kNotYetRead: return "sin leer";
    case TextState::kRead: return "leido";
    case TextState::kFailed: return "fallido";
  }
  return "";
}

DocumentText ReadDocumentText(TImpQuery& q, int32_t id) {
  OpenQuery(q, "select pages, state, reason, indexed_at from SCAN_TEXT_DOC where id = " +
                   std::to_string(id));
  DocumentText text;
  if (!q.Eof()) {
    TFields& f = q.Fields();
    text.pages = f[0].AsInteger();
    text.state = f[1].AsString() == "read" ? TextState::kRead : TextState::kFailed;
    text.reason = f[2].AsString();
    text.indexed_at = f[3].AsString();
  }
  q.SetActive(false);
  return text;
}

std::vector<PageText> ReadPageTexts(TImpQuery& q, int32_t id) {
  OpenQuery(q, "select page, state, source, reason, body from SCAN_TEXT where id = " +
                   std::to_string(id) + " order by page");
  std::vector<PageText> pages;
  for (; !q.Eof(); q.Next()) {
    TFields& f = q.Fields();
    pages.push_back(PageText{f[0].AsInteger(), f[1].AsString() == "read", f[2].AsString(),
                             f[3].AsString(), f[4].AsString()});
  }
  q.SetActive(false);
  return pages;
}

IndexProgress ReadIndexProgress(TImpQuery& q, int minutes) {
  IndexProgress progress;
  progress.minutes = minutes;
  OpenQuery(q, "select count(*) from SCAN0002 h where not exists"
               " (select 1 from SCAN_TEXT_DOC d where d.id = h.id)");
  if (!q.Eof()) progress.backlog = q.Fields()[0].AsLargeInt();
  q.SetActive(false);
  OpenQuery(q, "select sum(pages) from SCAN_TEXT_DOC where " +
                   RecentCondition(EngineOf(q), minutes));
  if (!q.Eof() && minutes > 0) {
    progress.pages_per_minute = static_cast<double>(q.Fields()[0].AsLargeInt()) / minutes;
  }
  q.SetActive(false);
  return progress;
}

std::vector<FailedText> ReadFailedTexts(TImpQuery& q, int64_t limit) {
  OpenQuery(q, "select id, pages, reason, indexed_at from SCAN_TEXT_DOC where state <> 'read'"
               " order by indexed_at desc, id desc limit " + std::to_string(limit));
  std::vector<FailedText> failed;
  for (; !q.Eof(); q.Next()) {
    TFields& f = q.Fields();
    failed.push_back({f[0].AsInteger(), f[1].AsInteger(), f[2].AsString(), f[3].AsString()});
  }
  q.SetActive(false);
  return failed;
}

}  // namespace scan
