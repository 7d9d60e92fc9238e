#ifndef SCAN_TESTS_SUPPORT_TEMP_DIR_H_
#define SCAN_TESTS_SUPPORT_TEMP_DIR_H_

// A fresh directory for one test, under $SCAN_TEST_TMP when scripts/test.sh
// set it (else the system's temporary directory), removed with everything in
// it when the object goes away. Others may pass through it (mode 0711) but
// not list it: the servers the tests start run their programs as the
// service user, which must reach what a test puts there.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace scan::testing {

// Makes `path` and everything in it the service user's (SCAN_SERVICE_USER,
// default www-data, as scripts/lib.sh has it) when the tests run as root,
// so that the programs the tests' servers start may write there (SQLite
// files and the folder SQLite writes their journals in). Throws when that
// fails.
void GiveToServiceUser(const std::filesystem::path& path);

// The service user's ids when the tests run as root (for a server the tests
// start themselves to switch to before it runs the program); none
// otherwise. Throws when the user does not exist.
struct ServiceUserIds {
  uid_t uid;
  gid_t gid;
};
std::optional<ServiceUserIds> ServiceUserWhenRoot();

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `bytes` to the file `name` in the directory (replacing it) and
  // returns the file's full path.
  std::string Write(std::string_view name, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

}  // namespace scan::testing

#endif  // SCAN_TESTS_SUPPORT_TEMP_DIR_H_
