#ifndef SCAN_DATASERVICE_CREDENTIALS_H_
#define SCAN_DATASERVICE_CREDENTIALS_H_

// The data service's own list of logins: the file SCAN_DATASERVICE_USERS
// names, one "user:hash" line each, the hash as crypt(3) writes it
// (yescrypt "$y$...", bcrypt "$2b$...", SHA-512 "$6$..."; Debian's
// `mkpasswd -m yescrypt` makes one). Blank lines and lines that begin with
// "#" are skipped. The service checks it for every request when it is set,
// and a data source whose engine checks no logins of its own (SQLite) is
// served only when it is set.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scan {

// SCAN_DATASERVICE_USERS: the path of the credential list; nullopt when
// unset or empty.
std::optional<std::string> CredentialListSetting();

// The CPU time, in microseconds on a current x86-64 core, that crypt(3)
// takes to check a password of `password_size` bytes against `hash`, as
// the hash's method and cost parameters set it: bcrypt's cost, the rounds
// of SHA-crypt, MD5-crypt, SHA1-crypt and SunMD5, the memory (N and r) of
// yescrypt and scrypt, DES's fixed work. The methods that hash the
// password at every round (SHA-crypt, MD5-crypt, SHA1-crypt) cost more for
// a longer one. A hash crypt(3) cannot read costs nothing. Only the order
// of the estimates matters: it picks the costliest hash of a list.
double VerificationWork(std::string_view hash, size_t password_size);

class TCredentialList {
 public:
  // Whether `user` with `password` is a login of the list in file `path`,
  // read anew at every call so that a change applies at once. The work
  // done does not tell an unknown user from a listed one: the password of
  // an unknown user is hashed against the costliest hash on the list (see
  // VerificationWork); a listed user's against its own and, until this
  // object has done a verification as costly as the costliest, against
  // that one too, so that SlowestVerification covers every line from the
  // first check on. Hashes are compared in constant time. A login that
  // passed is remembered with its hash, so that the same login passes again
  // without hashing while its line stays the same. Throws Error when the
  // file cannot be read.
  bool Check(const std::string& path, std::string_view user, std::string_view password);

  // The longest one verification has taken (wall clock) in this object's
  // life; zero before the first. A refusal waits at least this long, so
  // that the costliest line's time does not stand out.
  std::chrono::steady_clock::duration SlowestVerification() const { return slowest_; }

 private:
  struct Passed {
    std::string user, password, hash;  // never log the password
  };
  // Checks `password` against `hash`, keeping the time it took and the
  // work it stood for.
  bool Verify(std::string_view password, const std::string& hash);

  std::vector<Passed> passed_;
  std::chrono::steady_clock::duration slowest_{};
  double most_work_ = -1;  // the costliest verification done, by its estimate
};

// The list of this process.
TCredentialList& ProcessCredentials();

}  // namespace scan

#endif  // SCAN_DATASERVICE_CREDENTIALS_H_
