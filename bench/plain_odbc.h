#ifndef SCAN_BENCH_PLAIN_ODBC_H_
#define SCAN_BENCH_PLAIN_ODBC_H_

// What the plain ODBC floor programs share: they use no project code, so
// that they stand for the least any program must do.

#include <sql.h>
#include <sqlext.h>

#include <cstdio>
#include <cstdlib>

namespace scan::bench {

// Ends the program with the driver's first message when `rc` is a failure.
inline void CheckOdbc(const char* program, SQLRETURN rc, const char* what, SQLSMALLINT type,
                      SQLHANDLE h) {
  if (SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) return;
  SQLCHAR state[6] = {0}, message[512] = {0};
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  SQLGetDiagRec(type, h, 1, state, &native, message, sizeof message, &len);
  std::fprintf(stderr, "%s: %s failed: %s\n", program, what, reinterpret_cast<char*>(message));
  std::exit(1);
}

// The value of environment variable `name`, or null when unset or empty.
inline SQLCHAR* OdbcEnvArg(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? (SQLCHAR*)v : nullptr;
}

}  // namespace scan::bench

#endif  // SCAN_BENCH_PLAIN_ODBC_H_
