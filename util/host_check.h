#ifndef SCAN_UTIL_HOST_CHECK_H_
#define SCAN_UTIL_HOST_CHECK_H_

// Whether the Host of a request names the server it reached. A web page
// whose name is re-pointed at a server on a private address (DNS
// rebinding) reaches that server under its own name, so a server that
// answers any Host hands its pages to that page's script. The Host is the
// client's word; the address and port come from the socket (SERVER_ADDR,
// SERVER_PORT: never SERVER_NAME, which a web server may take from the
// Host itself).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scan {

// A host and an optional port, as a Host header or a setting writes them.
struct HostAndPort {
  // A name lowercased, one trailing dot removed; an IP address as
  // inet_ntop writes it, without brackets, an IPv4-mapped IPv6 address as
  // the IPv4 address.
  std::string host;
  bool is_address = false;
  int port = 0;  // 0: none given
};

// Parses "name", "1.2.3.4", "[v6]", each optionally followed by ":PORT"
// (1 to 65535). A name is letters, digits, '-' and '.' in labels of at most
// 63, at most 253 in all; text of digits and dots only must be a dotted
// IPv4 address. nullopt for anything else (user parts, zone ids, blanks).
std::optional<HostAndPort> ParseHostAndPort(std::string_view text);

// The address a request arrived on as a web server writes it ("127.0.0.1",
// "::1", "[::1]"), normalised as HostAndPort::host; nullopt when it is none.
std::optional<std::string> ParseServerAddress(std::string_view text);

// True for an address of 127.0.0.0/8 or ::1 (normalised as above).
bool IsLoopbackAddress(const std::string& address);

enum class HostVerdict {
  kOwn,        // the server's own: serve it
  kMissing,    // no Host at all (HTTP/1.0): 400
  kMalformed,  // not a host[:port]: 400
  kForeign,    // another name, address or port: 421
};

// The names a server answers to besides the address a request arrived on.
class HostNames {
 public:
  // `list`: entries separated by commas or blanks, each a name or an
  // address, optionally with ":PORT". Throws Error naming `setting` and the
  // entry when one does not parse.
  HostNames(std::string_view list, const char* setting);

  // Judges the Host `host` of a request that arrived on `server_address`
  // port `server_port` (as the web server tells them), over TLS when
  // `https`. A Host without a port stands for 443 over TLS, 80 otherwise.
  // Its own are:
  //  - the address the request arrived on, with the port it arrived on;
  //  - "localhost" with that port, when that address is a loopback one
  //    (browsers never ask DNS for it);
  //  - a listed entry without a port, with the port the request arrived on;
  //  - a listed entry with a port, with that port, or with none when the
  //    entry's is 80 or 443 (a proxy in front passes on the browser's Host,
  //    which leaves those out).
  HostVerdict Judge(std::string_view host, std::string_view server_address,
                    std::string_view server_port, bool https) const;

 private:
  std::vector<HostAndPort> entries_;
};

}  // namespace scan

#endif  // SCAN_UTIL_HOST_CHECK_H_
