#include "dataservice/credentials.h"

#include <crypt.h>

#include <fstream>
#include <memory>

#include "platform/errors.h"
#include "util/settings.h"

namespace scan {
namespace {

// Hashed for an unknown user when the list holds no hash to borrow the
// method and cost from: yescrypt at libcrypt's default cost.
constexpr char kFallbackHash[] =
    "$y$j9T$x54VzfZ9F3YDMC1EwDdxN.$owTYPHMcRnTcmzZzd0UFivtjEFZTZSqcjLL6Dl2no36";
// The passed logins remembered; the oldest goes first.
constexpr size_t kRemembered = 64;

// Compares without stopping at the first difference.
bool SameBytes(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// Whether `password` hashes to `hash`. A hash crypt(3) cannot read (a
// method it lacks, a damaged line) matches nothing.
bool Matches(std::string_view password, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();
  const std::string phrase(password);
  const char* out = crypt_rn(phrase.c_str(), hash.c_str(), data.get(), sizeof *data);
  // A failure gives null or a text that begins with "*".
  if (out == nullptr || out[0] == '*') return false;
  return SameBytes(out, hash);
}

}  // namespace

std::optional<std::string> CredentialListSetting() {
  std::optional<std::string> path = Setting("SCAN_DATASERVICE_USERS");
  if (path && path->empty()) return std::nullopt;
  return path;
}

bool TCredentialList::Check(const std::string& path, std::string_view user,
                            std::string_view password) {
  std::ifstream in(path);
  if (!in) throw Error("the credential list " + path + " cannot be read");
  std::string line, first_hash, hash;
  bool known = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (first_hash.empty()) first_hash = line.substr(colon + 1);
    if (!known && line.compare(0, colon, user) == 0 && colon == user.size()) {
      hash = line.substr(colon + 1);
      known = true;
    }
  }
  if (in.bad()) throw Error("the credential list " + path + " cannot be read");

  for (auto it = passed_.begin(); it != passed_.end(); ++it) {
    if (it->user != user) continue;
    if (known && it->hash == hash && SameBytes(it->password, password)) return true;
    passed_.erase(it);  // its line changed, or another password is tried
    break;
  }
  const bool ok = Matches(password, known ? hash : first_hash.empty() ? kFallbackHash
                                                                      : first_hash) &&
                  known;
  if (ok) {
    if (passed_.size() >= kRemembered) passed_.erase(passed_.begin());
    passed_.push_back({std::string(user), std::string(password), hash});
  }
  return ok;
}

TCredentialList& ProcessCredentials() {
  static TCredentialList list;
  return list;
}

}  // namespace scan
