/*
 * Maps an open database to its SQL schema files and runs them. The name SchemaEngine returns is
 * that of a folder under SchemaDir; the two joined give the folder SchemaFileFor searches, and the
 * file it finds is what CreateTables reads. HasTables only probes, so a caller can tell beforehand
 * whether tables are missing. No state is kept between calls.
 */
#include "admin/schema.h"

#include <unistd.h>

#include <fstream>

#include "archive/store.h"
#include "platform/errors.h"

namespace scan {
namespace {

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

std::string SchemaEngine(DBConn& db) {
  if (db.TipoMotor == "MYSQL") return "mariadb";
  TCustomConnection* c = db.FDCDB();
  // A null or closed connection leaves the name empty, which matches no engine below and ends in
  // the Error.
  const std::string dbms = c != nullptr && c->Connected() ? c->Odbc().DbmsName() : "";
  const std::string upper = Upper(dbms);
  if (Contains(upper, "SQLITE")) return "sqlite";
  if (Contains(upper, "POSTGRES")) return "postgresql";
  if (Contains(upper, "MARIADB") || Contains(upper, "MYSQL")) return "mariadb";
  throw Error("no schema for the engine \"" + dbms + "\" (SQLite, PostgreSQL and MariaDB have one)");
}

std::filesystem::path SchemaDir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // Two levels up from the program: /opt/x/bin/prog gives /opt/x.
    const std::filesystem::path installed =
        exe.parent_path().parent_path() / SCAN_ADMIN_DATADIR / "scan" / "schema";
    if (std::filesystem::is_directory(installed, ec)) return installed;
  }
  return SCAN_ADMIN_SOURCE_SCHEMA_DIR;
}

std::filesystem::path SchemaFileFor(const std::filesystem::path& dir, const std::string& table) {
  // The closing space keeps SCAN0002 from matching a line that creates SCAN00021.
  const std::string wanted = "CREATE TABLE IF NOT EXISTS " + Upper(table) + " ";
  std::error_code ec;
  // With `ec`, a folder that cannot be opened gives an empty loop, and so the Error below.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() != ".sql") continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (Upper(line).rfind(wanted, 0) == 0) return entry.path();
    }
  }
  throw Error("no schema file in " + dir.string() + " creates the table " + table);
}

bool HasTables(DBConn& db, const std::vector<std::string>& tables) {
  TImpQuery q(db);
  for (const std::string& table : tables) {
    try {
      // The false condition fetches no rows; a missing table shows as the DatabaseError.
      OpenQuery(q, "select 1 from " + table + " where 1 = 0");
      q.SetActive(false);
    } catch (const DatabaseError&) {
      return false;
    }
  }
  return true;
}

void CreateTables(DBConn& db, const std::filesystem::path& file, bool with_rows) {
  std::ifstream in(file);
  if (!in) throw Error("cannot read the schema " + file.string());
  TImpQuery q(db);
  std::string statement, line;
  while (std::getline(in, line)) {
    if (line.rfind("--", 0) == 0) continue;
    statement += line + "\n";
    const size_t end = line.find_last_not_of(" \t\r");
    // A ";" inside a line ends nothing; blank lines just join the statement.
    if (end == std::string::npos || line[end] != ';') continue;
    const size_t start = statement.find_first_not_of(" \t\r\n");
    statement.erase(statement.rfind(';'));
    // ALTER: the settings and columns a table gets after its creation; DO:
    // a block that creates what has no IF NOT EXISTS (PostgreSQL's text
    // search configuration).
    const std::string kind = Upper(statement.substr(start == std::string::npos ? 0 : start, 6));
    // Six characters are compared, hence the space in "ALTER "; other kinds are dropped unrun.
    if (start != std::string::npos &&
        (kind == "CREATE" || kind == "ALTER " || kind.substr(0, 3) == "DO " ||
         (with_rows && kind == "INSERT"))) {
      ExecStatement(q, statement.substr(start));
    }
    statement.clear();
  }
}

}  // namespace scan
