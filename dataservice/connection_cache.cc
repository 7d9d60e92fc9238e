/*
 * Keeps database connections in a list ordered by last use, so that reuse moves an entry to the
 * front and eviction takes the back. Acquire first expires idle entries, then either reuses a
 * match or opens a connection and stores it as used. EndRequest must follow each request: it
 * clears the used marks, which otherwise shield entries from CloseIdle. The list has no lock of
 * its own.
 */
#include "dataservice/connection_cache.h"

#include "util/settings.h"

namespace scan {
namespace {

constexpr long long kDefaultMaxConnections = 4;
constexpr long long kDefaultIdleTimeout = 300;

// Compares without stopping at the first difference, so that the time
// taken tells nothing about the cached password.
bool SameSecret(const std::string& a, const std::string& b) {
  // A length difference is recorded up front, since the loop covers only a's length: "ab" against
  // "abc" has no differing byte but still fails.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  }
  return diff == 0;
}

TDBParameters Login(const std::string& alias, const std::string& user,
                    const std::string& password) {
  TDBParameters p;
  p.Alias = alias;
  p.Username = user;
  p.Password = password;
  p.Tipo = BDFireDac;
  // Every result is read once, forward, and streamed to the client.
  p.UniDirectional = true;
  return p;
}

}  // namespace

long long DataServiceMaxConnections() {
  return SettingNumber("SCAN_DATASERVICE_MAX_CONNECTIONS", kDefaultMaxConnections, 1,
                       "connections");
}

long long DataServiceIdleTimeout() {
  return SettingNumber("SCAN_DATASERVICE_IDLE_TIMEOUT", kDefaultIdleTimeout, 1, "seconds");
}

void TConnectionCache::CloseIdle() {
  const auto limit = std::chrono::seconds(DataServiceIdleTimeout());
  const Clock::time_point now = Clock::now();
  // An entry idle for exactly the limit stays. One in use is skipped however long its request has
  // run.
  entries_.remove_if([&](const Entry& e) { return !e.used && now - e.last_used > limit; });
}

DBConn* TConnectionCache::Acquire(const std::string& alias, const std::string& user,
                                  const std::string& password) {
  // Both settings are read before the list changes, so an invalid one throws with the cache
  // intact.
  const size_t capacity = static_cast<size_t>(DataServiceMaxConnections());
  CloseIdle();
  const TDBParameters p = Login(alias, user, password);
  auto it = entries_.begin();
  while (it != entries_.end() && !(it->alias == alias && it->user == user)) ++it;
  if (it != entries_.end()) {
    if (SameSecret(it->password, password) && it->conn->Serves(p)) {
      // splice relinks the node without copying it and leaves the iterator valid, so the opening
      // branch below is skipped.
      entries_.splice(entries_.begin(), entries_, it);
    } else {
      // Tested with the entry's own password: a connection that fails even for that is closed now,
      // while a mere password mismatch leaves it until the new open succeeds.
      if (!it->conn->Serves(Login(alias, user, it->password))) entries_.erase(it);
      it = entries_.end();
    }
  }
  if (it == entries_.end()) {
    auto conn = std::make_unique<DBConn>();
    // A fixed component name: an alias need not be an identifier.
    if (!conn->Connect(p, "DataService")) return nullptr;
    // Removes the entry the new connection replaces, keeping one per login. With capacity 4, a
    // fifth entry then pushes out the back one, never the new front.
    Drop(alias, user);
    entries_.push_front(Entry{alias, user, password, std::move(conn), {}, false});
    while (entries_.size() > capacity) entries_.pop_back();
  }
  Entry& e = entries_.front();
  e.last_used = Clock::now();
  e.used = true;
  return e.conn.get();
}

void TConnectionCache::Drop(const std::string& alias, const std::string& user) {
  entries_.remove_if([&](const Entry& e) { return e.alias == alias && e.user == user; });
}

void TConnectionCache::EndRequest() {
  entries_.remove_if([](Entry& e) {
    if (!e.used) return false;
    e.used = false;
    // Idle time counts from the end of the request, so a long query does not age its connection.
    e.last_used = Clock::now();
    return !e.conn->EndRequest();
  });
  try {
    CloseIdle();
  } catch (const std::exception&) {
    // An invalid time-out setting is reported by the next request.
  }
}

TConnectionCache& ProcessConnections() {
  static TConnectionCache cache;
  return cache;
}

}  // namespace scan
