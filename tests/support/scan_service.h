#ifndef SCAN_TESTS_SUPPORT_SCAN_SERVICE_H_
#define SCAN_TESTS_SUPPORT_SCAN_SERVICE_H_

// Fixtures for tests of the whole service: a pair of databases ("dbScan"
// and "aduana") made from the schema files on one engine, registered in an
// ODBC configuration of their own, and runs of the built scan-cgi program
// as the web server would start it.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/odbc.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"

namespace scan::testing {

// The bytes of file `p` ("" when it cannot be read).
std::string ReadFile(const std::filesystem::path& p);

// What one run of a CGI program wrote: the CGI status line's code, the
// headers and the body, and the bytes as they were.
struct CgiReply {
  int status = 0;
  std::string content_type;
  std::string body;  // bytes, as sent (ANSI)
  std::string raw;
  std::string log;  // what it wrote on standard error (the server's error log)
};

// A database login and its password.
struct TestLogin {
  std::string user, password;
};

// The two databases of the service on `engine`, created empty (schema and
// the example type codes) for one test and removed afterwards. The schema
// files are read from `schema_dir` (a folder per engine in it).
class ServiceDatabases {
 public:
  explicit ServiceDatabases(
      TestEngine engine,
      const std::filesystem::path& schema_dir =
          std::filesystem::path(SCAN_SOURCE_DIR) / "schema");
  ~ServiceDatabases();
  ServiceDatabases(const ServiceDatabases&) = delete;
  ServiceDatabases& operator=(const ServiceDatabases&) = delete;

  TestEngine engine() const { return engine_; }

  // The environment scan-cgi needs to reach these databases (unixODBC
  // configuration and database login).
  std::map<std::string, std::string> Environment() const;

  // Makes data source `dsn` ("dbScan" or "aduana") point at a database
  // that cannot be reached.
  void BreakDataSource(std::string_view dsn);

  // PostgreSQL: makes data source "dbScan" reach its database through
  // 127.0.0.1:`port` (a proxy in front of the test server), without SSL.
  void RouteStoreThrough(int port);

  // A statement on the store database ("dbScan") or the reference one.
  void ExecStore(std::string_view sql);
  void ExecReference(std::string_view sql);
  // Runs the engine's schema file `name` ("upgrade-search.sql", say) on
  // the store database, a statement at a time, as the schema was applied.
  void RunStoreScript(std::string_view name);

  // A new connection of its own to the store database, open (to hold
  // locks against the program under test, say).
  std::unique_ptr<OdbcConnection> OpenStore();
  // The same as login `user` (PostgreSQL, MariaDB): one with fewer rights
  // than the service's, say.
  std::unique_ptr<OdbcConnection> OpenStoreAs(const std::string& user,
                                              const std::string& password);

  // A login that may only read the two databases (PostgreSQL: SELECT on
  // their tables, no right to create any), made at the first call and
  // dropped with the databases.
  const TestLogin& ReadOnlyLogin();

  // Rows of a query on the store database, each row's values as text
  // ("" for NULL).
  std::vector<std::vector<std::string>> StoreRows(std::string_view sql);
  // The same on the reference database.
  std::vector<std::vector<std::string>> ReferenceRows(std::string_view sql);

  // The stored image of document `id`: its SCAN0006 rows of type 0 in
  // `orden` order, the ten fields of each joined.
  std::string StoredImage(int id);

  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  void WriteOdbcIni();
  OdbcConnection& Store();

  TestEngine engine_;
  std::filesystem::path schema_folder_;  // this engine's schema files
  TempDir dir_;
  std::string scan_db_, aduana_db_;  // SQLite files or PostgreSQL databases
  std::map<std::string, std::string, std::less<>> broken_;
  int store_port_ = 0;  // RouteStoreThrough's, once given
  std::unique_ptr<OdbcConnection> store_;
  TestLogin reader_;  // ReadOnlyLogin's, once made
};

// What a program run to its end wrote, and how it ended.
struct ProgramRun {
  int exit_code = -1;  // -1 when it did not exit (killed by a signal)
  std::string out, err;
};

// Runs `argv` (the program's path first) to its end with `input` on its
// standard input and an environment of PATH, the sanitizer settings and
// `env` alone.
ProgramRun RunProgramWith(const std::vector<std::string>& argv, const std::string& input,
                          const std::map<std::string, std::string>& env);

// Runs a CGI program as a web server would for a POST to "/": `argv` (the
// program's path first), the CGI variables and the extra environment
// given, `body` on its standard input (CONTENT_LENGTH set to its size
// unless `env` sets it). Returns what it wrote.
CgiReply RunCgi(const std::vector<std::string>& argv, const std::string& body,
                const std::map<std::string, std::string>& env);

// RunCgi on the built scan-cgi.
CgiReply RunScanCgi(const std::string& body,
                    const std::map<std::string, std::string>& env);

// The built programs: scan-cgi, scan-admin, scan-viewer, scan-indexer.
std::string ScanCgiPath();
std::string ScanAdminPath();
std::string ScanViewerPath();
std::string ScanIndexerPath();

// The command line that runs the built scan-indexer as the run command
// runs it (exec_indexer in scripts/lib.sh: in an idle cgroup where one can
// be had, as the service user when root), its environment PATH and `env`
// alone, its log lines written to the file `log` ("/dev/stdout": its
// standard output).
std::vector<std::string> RunCommandIndexer(const std::map<std::string, std::string>& env,
                                           const std::string& log);

// The upload message for documents given as XML fragments of
// <Documento> elements, URL-encoded as a client sends it.
std::string UploadBody(const std::vector<std::string>& documentos);

// One <Documento> element.
std::string Documento(std::string_view tipo, std::string_view numero,
                      std::string_view fecha, int pais,
                      std::string_view observaciones, std::string_view imagen);

// A base64-looking image text of `n` characters, different per `seed`.
std::string TestImage(size_t n, int seed);

// `bytes` in standard base64 with "=" padding, as a client sends an image.
std::string Base64(std::string_view bytes);

// URL-encodes `text` (every byte outside A-Z a-z 0-9 - _ . ~ as %XX).
std::string UrlEncode(std::string_view text);

// Escapes &, <, > for XML text.
std::string XmlText(std::string_view text);

// The reply envelope with code 0 for id `id`, as bytes on the wire.
std::string EnvelopeForId(int id);

}  // namespace scan::testing

#endif  // SCAN_TESTS_SUPPORT_SCAN_SERVICE_H_
