#include "dataservice/connection_cache.h"

namespace scan {
namespace {

// Compares without stopping at the first difference, so that the time
// taken tells nothing about the cached password.
bool SameSecret(const std::string& a, const std::string& b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  }
  return diff == 0;
}

bool Usable(const DBConn& conn) {
  TFDConnection* c = conn.FDCDB();
  return c != nullptr && c->Connected() && !c->Odbc().IsDead();
}

}  // namespace

DBConn* TConnectionCache::Acquire(const std::string& alias, const std::string& user,
                                  const std::string& password) {
  const auto key = std::make_pair(alias, user);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    if (SameSecret(it->second.password, password) && Usable(*it->second.conn)) {
      return it->second.conn.get();
    }
    entries_.erase(it);
  }
  auto conn = std::make_unique<DBConn>();
  TDBParameters p;
  p.Alias = alias;
  p.Username = user;
  p.Password = password;
  p.Tipo = BDFireDac;
  // A fixed component name: an alias need not be an identifier.
  if (!conn->Connect(p, "DataService")) return nullptr;
  DBConn* out = conn.get();
  entries_.emplace(key, Entry{password, std::move(conn)});
  return out;
}

void TConnectionCache::Drop(const std::string& alias, const std::string& user) {
  entries_.erase(std::make_pair(alias, user));
}

TConnectionCache& ProcessConnections() {
  static TConnectionCache cache;
  return cache;
}

}  // namespace scan
