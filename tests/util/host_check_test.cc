/*
 * Checks how a Host value is split into host, kind and port, how the address a web server reports
 * is normalised, and how HostNames judges whether a request names this server. The first two tests
 * pin the parsers on their own. The verdict table then puts a Host beside the list of names and
 * the address, port and scheme of the request, where both spelling and port count. The last test
 * covers lists that are refused when the object is built. Each test works from literals and shares
 * no state with the others, so they can run in any order.
 */
#include "util/host_check.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace scan {
namespace {

TEST(HostCheckTest, ParsesHostsAndPorts) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    bool is_address;
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:8081", true, "127.0.0.1", true, 8081},
      {"127.0.0.1", true, "127.0.0.1", true, 0},
      {"[::1]:8081", true, "::1", true, 8081},
      {"[0:0:0:0:0:0:0:1]", true, "::1", true, 0},
      {"[::ffff:127.0.0.1]:80", true, "127.0.0.1", true, 80},
      {"Archive.Example.:443", true, "archive.example", false, 443},
      {"localhost", true, "localhost", false, 0},
      {"", false, "", false, 0},
      {":8081", false, "", false, 0},
      {"a:", false, "", false, 0},
      {"a:0", false, "", false, 0},
      {"a:65536", false, "", false, 0},
      {"a:+80", false, "", false, 0},
      {"a:080808", false, "", false, 0},
      {"user@host", false, "", false, 0},
      {"a_b", false, "", false, 0},
      {"a..b", false, "", false, 0},
      {"a b", false, "", false, 0},
      {"127.000.0.1", false, "", false, 0},  // digits and dots: an address or nothing
      {"2130706433", false, "", false, 0},
      {"::1", false, "", false, 0},           // IPv6 only in brackets
      {"[::1", false, "", false, 0},
      {"[::1]x", false, "", false, 0},
      {"[fe80::1%25eth0]", false, "", false, 0},
      {"[127.0.0.1]", false, "", false, 0},
      {"a:80:80", false, "", false, 0},
      {"evil.example\r\nX: y", false, "", false, 0},
  };
  for (const Case& c : cases) {
    const auto parsed = ParseHostAndPort(c.text);
    // Has to be an ASSERT: the lines below dereference the optional, which is undefined when it is
    // empty.
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(parsed->host, c.host) << c.text;
    EXPECT_EQ(parsed->is_address, c.is_address) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
  }
  // A DNS label holds at most 63 characters, so these two sit on either side of the limit.
  EXPECT_FALSE(ParseHostAndPort(std::string(64, 'a') + ".example"));
  EXPECT_TRUE(ParseHostAndPort(std::string(63, 'a') + ".example"));
}

// Unlike a Host, a server's address may be IPv6 with or without brackets, and both spellings must
// give the same text for later comparisons to work.
TEST(HostCheckTest, ServerAddressesAsWebServersWriteThem) {
  EXPECT_EQ(ParseServerAddress("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(ParseServerAddress("[::1]"), "::1");
  EXPECT_EQ(ParseServerAddress("::1"), "::1");
  EXPECT_EQ(ParseServerAddress("::ffff:192.0.2.2"), "192.0.2.2");
  EXPECT_EQ(ParseServerAddress(""), std::nullopt);
  EXPECT_EQ(ParseServerAddress("localhost"), std::nullopt);
  EXPECT_TRUE(IsLoopbackAddress("127.0.0.2"));
  EXPECT_TRUE(IsLoopbackAddress("::1"));
  EXPECT_FALSE(IsLoopbackAddress("192.0.2.2"));
  EXPECT_FALSE(IsLoopbackAddress("::2"));
}

TEST(HostCheckTest, OnlyTheServersOwnNamesAddressesAndPortsAreItsOwn) {
  using V = HostVerdict;
  // names is the configured list and host the header as sent; address and port are what the server
  // says the request arrived on. https matters where the Host has no port, as it selects the
  // default of 80 or 443.
  struct Case {
    const char* names;
    const char* host;
    const char* address;
    const char* port;
    bool https;
    V verdict;
  };
  const Case cases[] = {
      // The address and port the request arrived on.
      {"", "127.0.0.1:8081", "127.0.0.1", "8081", false, V::kOwn},
      {"", "[::1]:8081", "[::1]", "8081", false, V::kOwn},
      {"", "[::1]:8081", "::1", "8081", false, V::kOwn},
      {"", "[::ffff:127.0.0.1]:8081", "127.0.0.1", "8081", false, V::kOwn},
      {"", "192.0.2.2", "192.0.2.2", "80", false, V::kOwn},
      {"", "192.0.2.2", "192.0.2.2", "443", true, V::kOwn},
      {"", "192.0.2.2", "192.0.2.2", "443", false, V::kForeign},
      {"", "127.0.0.1:8082", "127.0.0.1", "8081", false, V::kForeign},
      {"", "127.0.0.1", "127.0.0.1", "8081", false, V::kForeign},
      {"", "127.0.0.2:8081", "127.0.0.1", "8081", false, V::kForeign},
      {"", "0.0.0.0:8081", "127.0.0.1", "8081", false, V::kForeign},
      {"", "[::1]:8081", "127.0.0.1", "8081", false, V::kForeign},
      {"", "127.0.0.1:8081", "", "8081", false, V::kForeign},   // the server told nothing
      {"", "127.0.0.1:8081", "127.0.0.1", "", false, V::kForeign},
      // localhost on a loopback address only.
      {"", "localhost:8081", "127.0.0.1", "8081", false, V::kOwn},
      {"", "LOCALHOST.:8081", "[::1]", "8081", false, V::kOwn},
      {"", "localhost:8081", "192.0.2.2", "8081", false, V::kForeign},
      {"", "localhost:8082", "127.0.0.1", "8081", false, V::kForeign},
      {"", "foo.localhost:8081", "127.0.0.1", "8081", false, V::kForeign},
      // A name re-pointed at the server (DNS rebinding).
      {"", "evil.example:8081", "127.0.0.1", "8081", false, V::kForeign},
      {"archive.example", "evil.example:8081", "127.0.0.1", "8081", false, V::kForeign},
      {"archive.example", "archive.example.evil.example:8081", "127.0.0.1", "8081", false,
       V::kForeign},
      // Listed names, with the port the request arrived on...
      {"archive.example", "archive.example:8081", "192.0.2.2", "8081", false, V::kOwn},
      {"scan, Archive.Example", "ARCHIVE.example.:8081", "192.0.2.2", "8081", false, V::kOwn},
      {"archive.example", "archive.example", "192.0.2.2", "80", false, V::kOwn},
      {"archive.example", "archive.example", "192.0.2.2", "8081", false, V::kForeign},
      {"archive.example", "archive.example:8082", "192.0.2.2", "8081", false, V::kForeign},
      // ...or with their own (a proxy in front).
      {"archive.example:443", "archive.example", "127.0.0.1", "8081", false, V::kOwn},
      {"archive.example:443", "archive.example:443", "127.0.0.1", "8081", false, V::kOwn},
      {"archive.example:8443", "archive.example:8443", "127.0.0.1", "8081", false, V::kOwn},
      {"archive.example:8443", "archive.example", "127.0.0.1", "8081", false, V::kForeign},
      {"archive.example:443", "archive.example:8081", "127.0.0.1", "8081", false, V::kForeign},
      {"10.1.2.3:80", "10.1.2.3", "127.0.0.1", "8081", false, V::kOwn},
      {"[2001:db8::1]", "[2001:db8:0::1]:8081", "127.0.0.1", "8081", false, V::kOwn},
      // No Host, or none that parses.
      {"", "", "127.0.0.1", "8081", false, V::kMissing},
      {"", "127.0.0.1:8081:1", "127.0.0.1", "8081", false, V::kMalformed},
      {"", "a b", "127.0.0.1", "8081", false, V::kMalformed},
  };
  for (const Case& c : cases) {
    const HostNames names(c.names, "NAMES");
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the streamed text
    // tells which row failed.
    EXPECT_EQ(names.Judge(c.host, c.address, c.port, c.https), c.verdict)
        << "names \"" << c.names << "\", Host \"" << c.host << "\" on " << c.address << " port "
        << c.port;
  }
}

TEST(HostCheckTest, AnEntryThatIsNoHostIsRefusedByName) {
  // One bad entry refuses the whole list, even after a good one as in "archive.example,a_b".
  for (const char* list : {"archive.example,a_b", "http://archive.example", "a:0", "[::1"}) {
    try {
      HostNames names(list, "SCAN_VIEWER_NAMES");
      // Reached only when the constructor did not throw. It records the failure without leaving
      // the loop, so the other lists are still tried.
      ADD_FAILURE() << list << " was taken";
    } catch (const Error& e) {
      // The message must carry the setting's name passed as second argument, so that whoever reads
      // it knows which setting to correct.
      EXPECT_NE(std::string(e.what()).find("SCAN_VIEWER_NAMES"), std::string::npos) << e.what();
    }
  }
  // Commas, spaces and tabs all separate entries, and the empty pieces between them are skipped
  // rather than refused.
  EXPECT_NO_THROW(HostNames(" , a.example\tb.example:8443 ,", "X"));
}

}  // namespace
}  // namespace scan
