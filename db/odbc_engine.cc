/*
 * Names the database engine behind an ODBC data source by reading ini files, without opening a
 * connection. A lookup starts from the alias's Driver value, and IsPath then decides whether that
 * value is a library path or a name to look up in the driver file. Two text tables turn what is
 * found into an engine name, one for driver names and one for library file names; the second is
 * consulted when the first gives nothing. An empty string stands for "not found" throughout, so
 * the steps chain by testing for it.
 */
#include "db/odbc_engine.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "util/iniFilesX.h"
#include "util/utf8.h"

namespace scan {
namespace {

// A variable that is set but empty counts as unset and gives the fallback.
std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

std::string HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return home;
  }
  // HOME is unset or empty here, so the account entry of the real user id is asked. With neither,
  // the result is empty and the user's file becomes "/.odbc.ini".
  const passwd* pw = getpwuid(getuid());
  return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

// A bare file name would be looked for elsewhere: it means this folder.
std::string InThisFolder(const std::string& path) {
  return path.find('/') == std::string::npos ? "./" + path : path;
}

// The "Driver" value of section `alias` in one ini file; "" when absent.
std::string DriverInFile(const std::string& path, std::string_view alias) {
  return inifilesx::get_ini(InThisFolder(path), std::string(alias), "Driver");
}

// A driver's name may hold a slash ("MariaDB Connector/ODBC"), so only an
// absolute path or a file that is there is taken for the library itself.
bool IsPath(const std::string& driver) {
  // front() needs a non-empty string: both callers return early when the driver is empty.
  if (driver.front() == '/') return true;
  struct stat st;
  return driver.find('/') != std::string::npos && stat(driver.c_str(), &st) == 0 &&
         S_ISREG(st.st_mode);
}

}  // namespace

OdbcIniFiles OdbcIniFiles::FromEnvironment() {
  OdbcIniFiles f;
  f.user = EnvOr("ODBCINI", HomeDirectory() + "/.odbc.ini");
  const char* sys = std::getenv("ODBCSYSINI");
  const bool has_sys = sys != nullptr && *sys != '\0';
  f.system = has_sys ? std::string(sys) + "/odbc.ini" : std::string("/etc/odbc.ini");
  // With ODBCSYSINI=/opt/odbc and ODBCINSTINI unset this gives "/opt/odbc/odbcinst.ini".
  f.drivers = (has_sys ? std::string(sys) : std::string("/etc")) + "/" +
              EnvOr("ODBCINSTINI", "odbcinst.ini");
  return f;
}

std::string OdbcDriverDescription(std::string_view alias,
                                  const OdbcIniFiles& files) {
  if (alias.empty()) return "";
  std::string d = DriverInFile(files.user, alias);
  if (d.empty()) d = DriverInFile(files.system, alias);
  return d;
}

std::string EngineFromDriverDescription(std::string_view description) {
  static const struct {
    const char* contains;
    const char* engine;
  } kTable[] = {
      {"ACCESS", "ACCESS"},        {"INTERBASE", "INTERBASE"},
      {"ADAPTIVE", "SYBASE"},      {"IB7", "INTERBASE"},
      {"SQL SERVER", "SQLSERVER"}, {"ORACLE", "ORACLE"},
      {"MYSQL", "MYSQL"},
      // MariaDB's driver names itself so, yet speaks MySQL's SQL, escapes
      // included.
      {"MARIADB", "MYSQL"},
      {"DBASE", "DBF"},
  };
  const std::string upper = AsciiUpper(description);
  std::string engine;
  for (const auto& row : kTable) {
    // A later row overrides an earlier one, so the order of the table is its priority and the loop
    // has to run to the end.
    if (upper.find(row.contains) != std::string::npos) engine = row.engine;
  }
  return engine;
}

std::string EngineFromDriverLibrary(std::string_view path) {
  static const struct {
    const char* contains;
    const char* engine;
  } kTable[] = {
      {"MAODBC", "MYSQL"},        // MariaDB Connector/ODBC
      {"MYODBC", "MYSQL"},        // MySQL Connector/ODBC
      {"MSODBCSQL", "SQLSERVER"}, {"SQORA", "ORACLE"},
      {"SYBDRVODB", "SYBASE"},    {"ODBCFB", "INTERBASE"},
      {"MDBODBC", "ACCESS"},
  };
  // Only the file name is searched, so a folder's name cannot decide: "/opt/maodbc/libsqora.so"
  // gives ORACLE, although "MAODBC" stands earlier in the table.
  const size_t slash = path.rfind('/');
  const std::string file =
      AsciiUpper(slash == std::string_view::npos ? path : path.substr(slash + 1));
  for (const auto& row : kTable) {
    // Here the first matching row wins, unlike in the table of descriptions.
    if (file.find(row.contains) != std::string::npos) return row.engine;
  }
  return "";
}

std::string OdbcEngineName(std::string_view alias, const OdbcIniFiles& files) {
  const std::string driver = OdbcDriverDescription(alias, files);
  if (driver.empty()) return "";
  if (!IsPath(driver)) {
    if (std::string engine = EngineFromDriverDescription(driver); !engine.empty()) {
      return engine;
    }
    // A name the driver file does not register is the library's own name.
    const std::string library =
        files.drivers.empty() ? "" : DriverInFile(files.drivers, driver);
    return EngineFromDriverLibrary(library.empty() ? driver : library);
  }
  // A path says little by itself, so the driver file is searched backwards for the sections
  // registering exactly this path. Several may do so; one whose name matches no engine is passed
  // over for the next.
  if (!files.drivers.empty()) {
    const std::string file = InThisFolder(files.drivers);
    for (const std::string& name : inifilesx::get_sections(file)) {
      if (inifilesx::get_ini(file, name, "Driver") != driver) continue;
      if (std::string engine = EngineFromDriverDescription(name); !engine.empty()) {
        return engine;
      }
    }
  }
  return EngineFromDriverLibrary(driver);
}

std::string OdbcDataSourceValue(std::string_view alias, std::string_view key,
                                const OdbcIniFiles& files) {
  if (alias.empty()) return "";
  // The driver entry picks the file for every key, so settings of the two files are not mixed: a
  // key absent from the user's section is not looked up in the system's.
  const std::string& file = DriverInFile(files.user, alias).empty() ? files.system : files.user;
  return inifilesx::get_ini(InThisFolder(file), std::string(alias), std::string(key));
}

bool IsPostgresDataSource(std::string_view alias, const OdbcIniFiles& files) {
  const std::string driver = OdbcDriverDescription(alias, files);
  if (driver.empty()) return false;
  if (AsciiUpper(driver).find("POSTGRES") != std::string::npos) return true;
  std::string library = driver;
  if (!IsPath(driver) && !files.drivers.empty()) {
    library = DriverInFile(files.drivers, driver);
  }
  const size_t slash = library.rfind('/');
  // rfind from position 0 tests for a prefix: "/usr/lib/psqlodbcw.so" passes, a name merely
  // containing the text does not.
  return AsciiUpper(slash == std::string::npos ? library : library.substr(slash + 1))
             .rfind("PSQLODBC", 0) == 0;
}

}  // namespace scan
