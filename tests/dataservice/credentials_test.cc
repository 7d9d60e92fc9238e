// The service's credential list: the hashes of crypt(3) that Debian makes,
// unknown users, changes to the file, and files that cannot be read.

#include "dataservice/credentials.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/errors.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace scan {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// One line per method: yescrypt, bcrypt and SHA-512, as libcrypt makes them.
const char kList[] =
    "# the service's logins\n"
    "\n"
    "ana:$y$j9T$OIxB56YagBhAKG2urWQOq0$WBFlb3lFCVsyd/De.EVBWIt5JcTqOoHuJ6sgQDmBN9/\n"
    "bruno:$2b$05$RKlM0JXOpyTZPlr53K3siuf9OQde8qw8VMC2C5CbIp2z0U/tAG9Bu\r\n"
    "carla:$6$MqtuRB1NsIeRpn52$Q4.XZBygkkG7qQouPI4c0PCgRLi925nizaAAlNU.0pJxQix.A.E/"
    "CevPqcbCXRHS5qXCoKI2n1Gb/T9H6ADNk0\n"
    "dario:not-a-hash\n"
    "no colon on this line\n";

TEST(CredentialListTest, ChecksEachMethodAndRefusesTheRest) {
  TempDir dir;
  const std::string path = dir.Write("users", kList);
  const struct {
    const char* user;
    const char* password;
    bool ok;
  } cases[] = {
      {"ana", "clave y", true},       {"bruno", "clave 2b", true},
      {"carla", "clave 6", true},     {"ana", "clave 2b", false},
      {"bruno", "Clave 2b", false},   {"carla", "", false},
      {"dario", "not-a-hash", false},  // a damaged line matches nothing
      {"eva", "clave y", false},       // not on the list
      {"", "", false},
      {"# the service's logins", "", false},
      {"ANA", "clave y", false},       // user names are exact
  };
  TCredentialList list;
  for (int round = 0; round < 2; ++round) {  // the second from memory
    for (const auto& c : cases) {
      EXPECT_EQ(list.Check(path, c.user, c.password), c.ok) << c.user << " " << c.password;
    }
  }
}

TEST(CredentialListTest, AChangedLineAppliesAtOnce) {
  TempDir dir;
  const std::string path = dir.Write("users", kList);
  TCredentialList list;
  ASSERT_TRUE(list.Check(path, "carla", "clave 6"));
  // Carla's line now holds Bruno's hash: her old password no longer passes,
  // though it passed a moment ago.
  dir.Write("users", "carla:$2b$05$RKlM0JXOpyTZPlr53K3siuf9OQde8qw8VMC2C5CbIp2z0U/tAG9Bu\n");
  EXPECT_FALSE(list.Check(path, "carla", "clave 6"));
  EXPECT_TRUE(list.Check(path, "carla", "clave 2b"));
  dir.Write("users", "");
  EXPECT_FALSE(list.Check(path, "carla", "clave 2b"));
}

TEST(CredentialListTest, AFileThatCannotBeReadRaises) {
  TempDir dir;
  TCredentialList list;
  EXPECT_THROW(list.Check((dir.path() / "missing").string(), "ana", "clave y"), Error);
}

TEST(CredentialListTest, SettingNamesTheFile) {
  {
    ScopedEnv unset("SCAN_DATASERVICE_USERS", nullptr);
    EXPECT_EQ(CredentialListSetting(), std::nullopt);
  }
  {
    ScopedEnv empty("SCAN_DATASERVICE_USERS", "");
    EXPECT_EQ(CredentialListSetting(), std::nullopt);
  }
  ScopedEnv set("SCAN_DATASERVICE_USERS", "/etc/scan/users");
  EXPECT_EQ(CredentialListSetting(), "/etc/scan/users");
}

}  // namespace
}  // namespace scan
