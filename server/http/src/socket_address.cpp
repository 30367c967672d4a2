/*
 * Converts between "host:port" text and a numeric IP address with a port. Host names are not
 * resolved, and IPv6 needs brackets in both directions, so the output of to_string() can be parsed
 * again.
 */
#include "fenra/server/http/socket_address.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace fenra::server::http {

// Writes to error only on failure, and error may be null.
std::optional<SocketAddress> SocketAddress::parse(std::string_view text, std::string* error) {
  auto fail = [&](const char* why) -> std::optional<SocketAddress> {
    if (error != nullptr) *error = why;
    return std::nullopt;
  };
  std::string_view host;
  std::string_view port_text;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return fail("invalid socket address syntax");
    host = text.substr(1, close - 1);
    // The size test comes first so that text ending in ']' is not indexed past its end.
    if (close + 1 >= text.size() || text[close + 1] != ':') {
      return fail("invalid socket address syntax");
    }
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    // An unbracketed "::1:80" splits into "::1" and "80", then fails because the host is parsed as
    // IPv4.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("invalid socket address syntax");
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  // Wider than 16 bits so that 65536 is seen and rejected instead of wrapping to 0.
  unsigned port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Comparing end rejects trailing characters, as in "80a".
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return fail("invalid socket address syntax");
  }
  const std::string host_text(host);
  unsigned char buf[16];
  if (inet_pton(v6 ? AF_INET6 : AF_INET, host_text.c_str(), buf) != 1) {
    return fail("invalid socket address syntax");
  }
  char out[INET6_ADDRSTRLEN];
  // Printing the parsed bytes normalises the spelling: "0:0:0:0:0:0:0:1" is stored as "::1".
  inet_ntop(v6 ? AF_INET6 : AF_INET, buf, out, sizeof out);
  return SocketAddress{out, static_cast<std::uint16_t>(port), v6};
}

std::string SocketAddress::to_string() const {
  return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

SocketAddress SocketAddress::next_port() const {
  SocketAddress next = *this;
  // Stays at 65535 instead of wrapping to 0, so a caller stepping through ports needs its own stop
  // condition.
  if (next.port < 65535) ++next.port;
  return next;
}

}  // namespace fenra::server::http
