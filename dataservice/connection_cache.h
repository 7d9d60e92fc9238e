#ifndef SCAN_DATASERVICE_CONNECTION_CACHE_H_
#define SCAN_DATASERVICE_CONNECTION_CACHE_H_

// The data service's open database connections, at most one per data
// source and login. A process that serves one request (CGI) keeps them for
// that request; a process that serves many keeps them across requests, one
// set per worker process, bounded: at most
// SCAN_DATASERVICE_MAX_CONNECTIONS (default 4; the least recently used
// goes first), none idle for longer than SCAN_DATASERVICE_IDLE_TIMEOUT
// seconds (default 300; checked while the worker waits, too).
//
// A connection is never handed to a login other than the one that opened
// it: a request whose password differs from the one the connection was
// opened with gets a connection opened anew with its own password, which is
// how the database checks it; the cached one is replaced only when that
// open succeeds, so a failed login closes nobody else's connection.
// Connections are opened forward-only with rows fetched on demand, so that
// a large result is never held whole.

#include <chrono>
#include <list>
#include <memory>
#include <string>

#include "db/DBobj.h"

namespace scan {

class TConnectionCache {
 public:
  using Clock = std::chrono::steady_clock;

  TConnectionCache() = default;
  TConnectionCache(const TConnectionCache&) = delete;
  TConnectionCache& operator=(const TConnectionCache&) = delete;

  // The open connection (kind BDFireDac) to data source `alias` (as the
  // service's configuration spells it) for login `user` with `password`.
  // Reuses the cached one when it was opened with the same password and
  // Serves (db/DBobj.h); otherwise opens a new one. Returns null when the
  // open fails (the database refused the login, the data source does not
  // exist or cannot be reached); the cache is then as it was, but for a
  // cached connection of this login that could not serve, which is closed.
  // The connection stays owned by the cache: valid until Drop for the same
  // alias and user, the next Acquire or EndRequest, or the cache's end.
  // Throws Error for an invalid setting.
  DBConn* Acquire(const std::string& alias, const std::string& user,
                  const std::string& password);

  // Closes and forgets the connection of `alias` and `user`, if any: after
  // it broke, or when it must not serve.
  void Drop(const std::string& alias, const std::string& user);

  // After a request's reply went out: ends what the request left on the
  // connections it used (DBConn::EndRequest), closes those that cannot
  // serve again, and those idle past the time-out. Never raises.
  void EndRequest();

  // Closes the connections idle past the time-out (also called by Acquire
  // and EndRequest). Throws Error for an invalid time-out setting.
  void CloseIdle();

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string alias, user;
    std::string password;  // what the connection was opened with; never log it
    std::unique_ptr<DBConn> conn;
    Clock::time_point last_used;
    bool used = false;  // by the request being served
  };
  std::list<Entry> entries_;  // the most recently used first
};

// SCAN_DATASERVICE_MAX_CONNECTIONS: connections one worker keeps, at least
// 1 (default 4). SCAN_DATASERVICE_IDLE_TIMEOUT: seconds a kept connection
// may stay unused, at least 1 (default 300). Both throw Error for a value
// that is no whole number in range.
long long DataServiceMaxConnections();
long long DataServiceIdleTimeout();

// The cache of this process.
TConnectionCache& ProcessConnections();

}  // namespace scan

#endif  // SCAN_DATASERVICE_CONNECTION_CACHE_H_
