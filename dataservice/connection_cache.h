#ifndef SCAN_DATASERVICE_CONNECTION_CACHE_H_
#define SCAN_DATASERVICE_CONNECTION_CACHE_H_

// The data service's open database connections, at most one per data
// source and login. A process that serves one request (CGI) keeps them for
// that request; a process that serves many keeps them across requests, one
// set per worker process. A connection is never handed to a login other
// than the one that opened it: a request whose password differs from the
// one the connection was opened with gets a connection opened anew with
// its own password, which is how the database checks it.

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "db/DBobj.h"

namespace scan {

class TConnectionCache {
 public:
  TConnectionCache() = default;
  TConnectionCache(const TConnectionCache&) = delete;
  TConnectionCache& operator=(const TConnectionCache&) = delete;

  // The open connection (kind BDFireDac) to data source `alias` for login
  // `user` with `password`. Reuses the cached one when it was opened with
  // the same password and the driver does not report it lost; otherwise
  // drops it and opens a new one. Returns null when the open fails (the
  // database refused the login, the data source does not exist or cannot
  // be reached); nothing is kept then. The connection stays owned by the
  // cache: valid until Drop for the same alias and user, or the cache's
  // end. The caller checks `alias` against what it serves first.
  DBConn* Acquire(const std::string& alias, const std::string& user,
                  const std::string& password);

  // Closes and forgets the connection of `alias` and `user`, if any: after
  // it broke, so that the next Acquire opens a fresh one.
  void Drop(const std::string& alias, const std::string& user);

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string password;  // what the connection was opened with; never log it
    std::unique_ptr<DBConn> conn;
  };
  std::map<std::pair<std::string, std::string>, Entry> entries_;
};

// The cache of this process.
TConnectionCache& ProcessConnections();

}  // namespace scan

#endif  // SCAN_DATASERVICE_CONNECTION_CACHE_H_
