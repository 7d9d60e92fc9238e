// The service's credential list: the hashes of crypt(3) that Debian makes,
// unknown users, changes to the file, and files that cannot be read.

#include "dataservice/credentials.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <time.h>

#include <stdexcept>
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

// A crypt(3) hash of `password` by the method of `prefix` at cost `count`.
std::string HashOf(const char* prefix, unsigned long count, const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(prefix, count, nullptr, 0, setting, sizeof setting) == nullptr) {
    throw std::runtime_error("crypt_gensalt_rn failed");
  }
  crypt_data data{};
  return crypt_rn(password.c_str(), setting, &data, sizeof data);
}

TEST(CredentialListTest, VerificationWorkOrdersHashesByTheirCost) {
  const struct {
    std::string costlier, cheaper;
    size_t password_size;
  } cases[] = {
      {"$2b$10$RKlM0JXOpyTZPlr53K3siu", "$2b$05$RKlM0JXOpyTZPlr53K3siu", 8},
      {"$2b$12$RKlM0JXOpyTZPlr53K3siu", "$y$j9T$OIxB56YagBhAKG2urWQOq0", 8},
      {"$y$j9T$OIxB56YagBhAKG2urWQOq0", "$y$j75$OIxB56YagBhAKG2urWQOq0", 8},
      {"$y$jCT$OIxB56YagBhAKG2urWQOq0", "$2b$10$RKlM0JXOpyTZPlr53K3siu", 8},
      {"$y$j9T$OIxB56YagBhAKG2urWQOq0", "$6$MqtuRB1NsIeRpn52", 8},
      {"$6$rounds=100000$MqtuRB1NsIeRpn52", "$6$MqtuRB1NsIeRpn52", 8},
      {"$6$MqtuRB1NsIeRpn52", "$1$AVWFRH4b", 8},
      // SHA-crypt hashes the password at every round: a long one costs more.
      {"$2b$05$RKlM0JXOpyTZPlr53K3siu", "$6$MqtuRB1NsIeRpn52", 8},
      {"$6$MqtuRB1NsIeRpn52", "$2b$05$RKlM0JXOpyTZPlr53K3siu", 400},
      {"$7$CU..../....zWPDpkNBo2ePcV5qi2vXf0", "$y$j9T$OIxB56YagBhAKG2urWQOq0", 8},
      {"$md5,rounds=70842$ocKE9VLN$", "$md5$ocKE9VLN$", 8},
      {"$sha1$208684$SkeUyFO3rf56KZx2.TIV$", "$1$AVWFRH4b", 8},
      {"_J9..nqnD", "SVKrJ9H0gRkLU", 8},
      {"SVKrJ9H0gRkLU", "$x$an unknown method", 8},
      {"$2b$05$RKlM0JXOpyTZPlr53K3siu", "!locked", 8},
  };
  for (const auto& c : cases) {
    EXPECT_GT(VerificationWork(c.costlier, c.password_size),
              VerificationWork(c.cheaper, c.password_size))
        << c.costlier << " / " << c.cheaper << " / " << c.password_size;
  }
  EXPECT_EQ(VerificationWork("$6$rounds=5000$MqtuRB1NsIeRpn52", 8),
            VerificationWork("$6$MqtuRB1NsIeRpn52", 8));  // the default rounds
  EXPECT_GT(VerificationWork("$6$MqtuRB1NsIeRpn52", 400), VerificationWork("$6$MqtuRB1NsIeRpn52", 8));
  EXPECT_EQ(VerificationWork("$2b$05$RKlM0JXOpyTZPlr53K3siu", 400),
            VerificationWork("$2b$05$RKlM0JXOpyTZPlr53K3siu", 8));
  EXPECT_EQ(VerificationWork("", 8), 0);
  EXPECT_EQ(VerificationWork("$y$", 8), 0);  // damaged parameters
}

// The CPU time this thread has used, in milliseconds: the work it did,
// whatever else the machine runs.
double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// With a cheap hash first on the list and a costly one after it, an
// unknown user costs the costly one's work, and so does the first check of
// a listed user with the cheap hash, whether it passes or not (the worker
// must know the costly one's time before it pads a refusal); later checks
// of that user cost only their own hash.
TEST(CredentialListTest, EveryRefusalCoversTheCostliestHashOnTheList) {
  TempDir dir;
  const std::string path =
      dir.Write("users", "cheap:" + HashOf("$6$", 1000, "clave barata") + "\n" +
                             "costly:" + HashOf("$2b$", 10, "clave cara") + "\n");
  auto cpu_ms = [&](TCredentialList& list, const char* user, const char* password, bool ok) {
    const double start = ThreadCpuMs();
    EXPECT_EQ(list.Check(path, user, password), ok) << user;
    return ThreadCpuMs() - start;
  };
  TCredentialList reference;
  EXPECT_EQ(reference.SlowestVerification(), std::chrono::steady_clock::duration::zero());
  const double costly = cpu_ms(reference, "costly", "wrong", false);
  EXPECT_GT(reference.SlowestVerification(), std::chrono::steady_clock::duration::zero());

  TCredentialList unknown;
  EXPECT_GE(cpu_ms(unknown, "nobody", "wrong", false), costly / 2);

  TCredentialList refused;
  EXPECT_GE(cpu_ms(refused, "cheap", "wrong", false), costly / 2);
  EXPECT_LT(cpu_ms(refused, "cheap", "wrong again", false), costly / 2);

  TCredentialList passed;
  EXPECT_GE(cpu_ms(passed, "cheap", "clave barata", true), costly / 2);
  EXPECT_LT(cpu_ms(passed, "cheap", "wrong", false), costly / 2);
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
