#ifndef SCAN_DB_ODBC_ENGINE_H_
#define SCAN_DB_ODBC_ENGINE_H_

// Which database engine lies behind an ODBC data source, read from the
// driver manager's own data source files. The SQL the system writes
// differs by engine; a connection knows only its data source name.

#include <string>
#include <string_view>

namespace scan {

// The two files unixODBC reads data sources from, the user's first, and
// the file it registers drivers in.
struct OdbcIniFiles {
  std::string user;    // $ODBCINI, else ~/.odbc.ini
  std::string system;  // $ODBCSYSINI/odbc.ini, else /etc/odbc.ini
  std::string drivers = "";  // $ODBCSYSINI/$ODBCINSTINI (odbcinst.ini), else /etc/odbcinst.ini

  // The files the driver manager itself would read in this process.
  static OdbcIniFiles FromEnvironment();
};

// The description of the driver of data source `alias` (its "Driver="
// value): the user's file first, the system's when the user's has no
// non-empty value. Section names match without regard to ASCII case.
// Empty when neither file names a driver, or `alias` is empty. Missing or
// unreadable files count as empty.
std::string OdbcDriverDescription(std::string_view alias,
                                  const OdbcIniFiles& files);

// The engine name for a driver description: "ACCESS", "INTERBASE",
// "SYBASE", "SQLSERVER", "ORACLE", "MYSQL" or "DBF" by the text the
// description contains (ASCII case ignored; when several match, the last
// in that table wins, so the MS Access dBASE driver gives "DBF"); empty
// when none matches.
std::string EngineFromDriverDescription(std::string_view description);

// The engine name for a driver library's file name ("libmaodbc.so",
// "/usr/lib/odbc/libmyodbc8w.so"): MariaDB's and MySQL's give "MYSQL", and
// the libraries of the other engines' usual drivers their engine; empty
// when none matches.
std::string EngineFromDriverLibrary(std::string_view path);

// The engine behind data source `alias`. Its "Driver=" value is either a
// driver's name (a section of the driver file, which may hold a slash, as
// "MariaDB Connector/ODBC" does) or, as unixODBC also allows, the path of
// the driver library: a value that begins with "/", or names a file that
// exists. The engine is the first found
// of: the name, or the names of the driver file's sections whose
// "Driver=" is that path, through EngineFromDriverDescription; then the
// library (the path, or the named section's "Driver=", or the name itself
// when the driver file has no such section, as the driver manager then
// loads it by that name), through EngineFromDriverLibrary.
std::string OdbcEngineName(std::string_view alias, const OdbcIniFiles& files);

// The value of `key` in the section of data source `alias`, read from the
// file that defines it as the driver manager does: the user's when it
// names a driver for `alias`, else the system's. "" when absent.
std::string OdbcDataSourceValue(std::string_view alias, std::string_view key,
                                const OdbcIniFiles& files);

// Whether data source `alias` leads to PostgreSQL's driver (psqlODBC): its
// driver's name says "PostgreSQL", or its library is psqlodbc*.
bool IsPostgresDataSource(std::string_view alias, const OdbcIniFiles& files);

}  // namespace scan

#endif  // SCAN_DB_ODBC_ENGINE_H_
