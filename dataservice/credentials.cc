#include "dataservice/credentials.h"

#include <crypt.h>

#include <algorithm>
#include <cmath>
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

// crypt(3)'s base-64 digits, in the order of their values.
constexpr std::string_view kDigits64 =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

int Digit64(std::string_view s, size_t i) {
  if (i >= s.size()) return -1;
  const size_t d = kDigits64.find(s[i]);
  return d == std::string_view::npos ? -1 : static_cast<int>(d);
}

// A number written as `digits` base-64 digits, least significant first;
// -1 when one is missing.
double FixedNumber64(std::string_view s, size_t& i, int digits) {
  double value = 0;
  for (int k = 0; k < digits; ++k) {
    const int d = Digit64(s, i++);
    if (d < 0) return -1;
    value += std::ldexp(d, 6 * k);
  }
  return value;
}

// One of yescrypt's parameters: a number of one or more base-64 digits,
// the first telling how many follow, plus `min`; -1 when damaged.
double VariableNumber64(std::string_view s, size_t& i, double min) {
  int c = Digit64(s, i++);
  if (c < 0) return -1;
  double value = min;
  int start = 0, end = 47, more = 0, bits = 0;
  while (c > end) {
    value += std::ldexp(end + 1 - start, bits);
    start = end + 1;
    end = start + (62 - end) / 2;
    ++more;
    bits += 6;
  }
  value += std::ldexp(c - start, bits);
  for (; more > 0; --more) {
    if ((c = Digit64(s, i++)) < 0) return -1;
    bits -= 6;
    value += std::ldexp(c, bits);
  }
  return value;
}

// The decimal number at the start of `s`, or `otherwise` when there is none.
double Decimal(std::string_view s, double otherwise) {
  double value = 0;
  size_t i = 0;
  for (; i < s.size() && i < 12 && s[i] >= '0' && s[i] <= '9'; ++i) value = value * 10 + (s[i] - '0');
  return i == 0 ? otherwise : value;
}

// The rounds of "rounds=N$" at the start of `s` (SHA-crypt), within the
// bounds crypt(3) keeps them to.
double ShaCryptRounds(std::string_view s) {
  constexpr std::string_view kRounds = "rounds=";
  if (s.substr(0, kRounds.size()) != kRounds) return 5000;
  return std::clamp(Decimal(s.substr(kRounds.size()), 5000), 1000.0, 999999999.0);
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

double VerificationWork(std::string_view hash, size_t password_size) {
  // Microseconds per unit of each method's work, measured as CPU time;
  // the per-byte terms are the methods that hash the password each round.
  const double bytes = static_cast<double>(password_size);
  if (StartsWith(hash, "$y$") || StartsWith(hash, "$gy$")) {
    // Flavour, then log2(N) and r; the time grows with the memory, N * r.
    size_t i = hash.find('$', 1) + 1;
    if (VariableNumber64(hash, i, 0) < 0) return 0;
    const double n_log2 = VariableNumber64(hash, i, 1);
    const double r = VariableNumber64(hash, i, 1);
    if (n_log2 < 0 || r < 0) return 0;
    return 0.5 * std::ldexp(r, static_cast<int>(std::min(n_log2, 64.0)));
  }
  if (StartsWith(hash, "$7$")) {  // scrypt: log2(N), then r and p
    size_t i = 3;
    const int n_log2 = Digit64(hash, i++);
    const double r = FixedNumber64(hash, i, 5);
    const double p = FixedNumber64(hash, i, 5);
    if (n_log2 < 0 || r < 0 || p < 0) return 0;
    return 0.7 * std::ldexp(r * p, n_log2);
  }
  if (hash.size() > 6 && hash[0] == '$' && hash[1] == '2' && hash[3] == '$' &&
      std::string_view("abxy").find(hash[2]) != std::string_view::npos) {
    return 55 * std::ldexp(1, static_cast<int>(std::min(Decimal(hash.substr(4), 0), 40.0)));
  }
  if (StartsWith(hash, "$6$")) return ShaCryptRounds(hash.substr(3)) * (0.2 + 0.0032 * bytes);
  if (StartsWith(hash, "$5$")) return ShaCryptRounds(hash.substr(3)) * (0.26 + 0.005 * bytes);
  if (StartsWith(hash, "$1$")) return 1000 * (0.1 + 0.0028 * bytes);
  if (StartsWith(hash, "$sha1$")) return Decimal(hash.substr(6), 0) * (0.53 + 0.0012 * bytes);
  if (StartsWith(hash, "$md5,rounds=")) return (4096 + Decimal(hash.substr(12), 0)) * 1.3;
  if (StartsWith(hash, "$md5$")) return 4096 * 1.3;
  if (StartsWith(hash, "_")) {  // BSDi: 24-bit count
    size_t i = 1;
    const double count = FixedNumber64(hash, i, 4);
    return count < 0 ? 0 : 0.15 * count;
  }
  if (StartsWith(hash, "$3$")) return 2;                      // NT
  if (Digit64(hash, 0) >= 0 && Digit64(hash, 1) >= 0) return 5;  // DES
  return 0;
}

std::optional<std::string> CredentialListSetting() {
  std::optional<std::string> path = Setting("SCAN_DATASERVICE_USERS");
  if (path && path->empty()) return std::nullopt;
  return path;
}

bool TCredentialList::Verify(std::string_view password, const std::string& hash) {
  const auto start = std::chrono::steady_clock::now();
  const bool ok = Matches(password, hash);
  slowest_ = std::max(slowest_, std::chrono::steady_clock::now() - start);
  most_work_ = std::max(most_work_, VerificationWork(hash, password.size()));
  return ok;
}

bool TCredentialList::Check(const std::string& path, std::string_view user,
                            std::string_view password) {
  std::ifstream in(path);
  if (!in) throw Error("the credential list " + path + " cannot be read");
  std::string line, hash, costliest = kFallbackHash;
  double costliest_work = -1;
  bool known = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string line_hash = line.substr(colon + 1);
    const double work = VerificationWork(line_hash, password.size());
    if (work > costliest_work) {
      costliest_work = work;
      costliest = line_hash;
    }
    if (!known && line.compare(0, colon, user) == 0 && colon == user.size()) {
      hash = std::move(line_hash);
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
  const bool ok = Verify(password, known ? hash : costliest) && known;
  // Until a verification as costly as the list's costliest has been timed,
  // refusals (of this login, or later of its alias or by the database)
  // are not yet padded to it; done whatever the outcome, so that its time
  // does not tell a right password from a wrong one either.
  if (costliest_work > most_work_) Verify(password, costliest);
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
