/*
 * Turns the Host of a request, a server's own address and a list of configured names into one
 * normal spelling, so that plain string comparison can decide whether they match. The Host and the
 * list entries go through the same parser, which sorts text into bracketed IPv6, dotted IPv4 or
 * name and reports bad input as nullopt. The list is parsed once, at construction, where a bad
 * entry throws; judging a request only reads it and returns a verdict.
 */
#include "util/host_check.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <cstring>

#include "platform/errors.h"

namespace scan {

namespace {

// The address `text` (no brackets) as inet_ntop writes it, an IPv4-mapped
// IPv6 address as IPv4; nullopt when `text` is no address.
std::optional<std::string> NormalAddress(std::string_view text, bool v6) {
  if (text.empty() || text.size() > 45) return std::nullopt;
  const std::string s(text);
  char out[INET6_ADDRSTRLEN];
  if (!v6) {
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
    return std::string(inet_ntop(AF_INET, &a, out, sizeof out));
  }
  in6_addr a{};
  if (inet_pton(AF_INET6, s.c_str(), &a) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    in_addr v4{};
    std::memcpy(&v4, &a.s6_addr[12], 4);
    return std::string(inet_ntop(AF_INET, &v4, out, sizeof out));
  }
  return std::string(inet_ntop(AF_INET6, &a, out, sizeof out));
}

std::optional<std::string> NormalName(std::string_view text) {
  // Removed before the length test, so the 253 characters do not count this dot.
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return std::nullopt;
  std::string name;
  size_t label = 0;
  for (char c : text) {
    if (c == '.') {
      if (label == 0) return std::nullopt;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
      // Counts the characters since the last dot; a dot that finds the count at 0, as in ".a" or
      // "a..b", ends the parse above.
      if (++label > 63) return std::nullopt;
    } else {
      return std::nullopt;
    }
    name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return name;
}

// 1 to 65535 in at most five digits; 0 for anything else.
int PortNumber(std::string_view text) {
  if (text.empty() || text.size() > 5) return 0;
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars stops quietly at the first character that does not fit, so "80a" is caught by the
  // end test, and "-1", which it does read, by the range test.
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return 0;
  return port;
}

bool IsListSeparator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

std::optional<HostAndPort> ParseHostAndPort(std::string_view text) {
  HostAndPort out;
  std::string_view host = text, port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      // "[::1]:" must fail here: further down, an empty port means that none was given.
      if (port.empty()) return std::nullopt;
    }
    auto address = NormalAddress(host, /*v6=*/true);
    if (!address) return std::nullopt;
    out.host = *address;
    out.is_address = true;
  } else {
    const size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    // Digits and dots never fall back to being a name: "1.2.3" is refused. An empty host goes to
    // NormalName, which refuses it.
    if (!host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos) {
      auto address = NormalAddress(host, /*v6=*/false);
      if (!address) return std::nullopt;
      out.host = *address;
      out.is_address = true;
    } else {
      auto name = NormalName(host);
      if (!name) return std::nullopt;
      out.host = *name;
    }
  }
  // 0 from PortNumber means failure, while out.port left at 0 means no port was given, hence the
  // test for an empty port first.
  if (!port.empty() && (out.port = PortNumber(port)) == 0) return std::nullopt;
  return out;
}

std::optional<std::string> ParseServerAddress(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    return NormalAddress(text.substr(1, text.size() - 2), /*v6=*/true);
  }
  return NormalAddress(text, text.find(':') != std::string_view::npos);
}

// The prefix test needs a normalised address: a name such as "127.example" would pass it too.
bool IsLoopbackAddress(const std::string& address) {
  return address == "::1" || address.rfind("127.", 0) == 0;
}

HostNames::HostNames(std::string_view list, const char* setting) {
  size_t i = 0;
  while (i < list.size()) {
    if (IsListSeparator(list[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < list.size() && !IsListSeparator(list[end])) ++end;
    const std::string_view entry = list.substr(i, end - i);
    auto parsed = ParseHostAndPort(entry);
    if (!parsed) {
      throw Error(std::string(setting) + ": \"" + std::string(entry) +
                  "\" is no host name or address (with an optional :port)");
    }
    entries_.push_back(std::move(*parsed));
    i = end;
  }
}

HostVerdict HostNames::Judge(std::string_view host, std::string_view server_address,
                             std::string_view server_port, bool https) const {
  if (host.empty()) return HostVerdict::kMissing;
  const auto asked = ParseHostAndPort(host);
  if (!asked) return HostVerdict::kMalformed;
  const int port = asked->port != 0 ? asked->port : (https ? 443 : 80);
  // 0 when the text is no port; the asked port is at least 1, so nothing that relies on the
  // arrival port can then match.
  const int arrived_port = PortNumber(server_port);
  const auto arrived = ParseServerAddress(server_address);

  if (arrived && port == arrived_port) {
    if (asked->is_address && asked->host == *arrived) return HostVerdict::kOwn;
    if (!asked->is_address && asked->host == "localhost" && IsLoopbackAddress(*arrived)) {
      return HostVerdict::kOwn;
    }
  }
  for (const HostAndPort& e : entries_) {
    // A mismatch moves on to the next entry, as one host may be listed with several ports.
    if (e.host != asked->host) continue;
    // With a request arriving on 8080 and the Host "scan.example", the entry "scan.example" fails
    // (80 is not 8080) but "scan.example:443" matches, whatever `https` says, since a proxy may
    // have ended the TLS.
    if (e.port == 0 ? port == arrived_port
                    : asked->port == e.port || (asked->port == 0 && (e.port == 80 || e.port == 443))) {
      return HostVerdict::kOwn;
    }
  }
  return HostVerdict::kForeign;
}

}  // namespace scan
