#ifndef SCAN_DATASERVICE_CREDENTIALS_H_
#define SCAN_DATASERVICE_CREDENTIALS_H_

// The data service's own list of logins: the file SCAN_DATASERVICE_USERS
// names, one "user:hash" line each, the hash as crypt(3) writes it
// (yescrypt "$y$...", bcrypt "$2b$...", SHA-512 "$6$..."; Debian's
// `mkpasswd -m yescrypt` makes one). Blank lines and lines that begin with
// "#" are skipped. The service checks it for every request when it is set,
// and a data source whose engine checks no logins of its own (SQLite) is
// served only when it is set.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scan {

// SCAN_DATASERVICE_USERS: the path of the credential list; nullopt when
// unset or empty.
std::optional<std::string> CredentialListSetting();

class TCredentialList {
 public:
  // Whether `user` with `password` is a login of the list in file `path`,
  // read anew at every call so that a change applies at once. How long it
  // takes does not tell an unknown user from a wrong password: the
  // password of an unknown user is hashed too, against the list's first
  // hash, and hashes are compared in constant time. A login that passed
  // is remembered with its hash, so that the same login passes again
  // without hashing while its line stays the same. Throws Error when the
  // file cannot be read.
  bool Check(const std::string& path, std::string_view user, std::string_view password);

 private:
  struct Passed {
    std::string user, password, hash;  // never log the password
  };
  std::vector<Passed> passed_;
};

// The list of this process.
TCredentialList& ProcessCredentials();

}  // namespace scan

#endif  // SCAN_DATASERVICE_CREDENTIALS_H_
