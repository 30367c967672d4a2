#pragma once

// The address a listener binds or a peer is dialled at.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fenra::server::http {

// An IP socket address: a literal IPv4 or IPv6 address and a port. Host names are never
// resolved.
struct SocketAddress {
  std::string ip;  // the address as inet_ntop writes it (no brackets)
  std::uint16_t port = 0;
  bool v6 = false;

  // "a.b.c.d:port" or "[v6]:port"; the refusal text goes to `error` when given.
  static std::optional<SocketAddress> parse(std::string_view text, std::string* error = nullptr);
  // "ip:port", an IPv6 address in brackets.
  std::string to_string() const;
  // The same address with the port plus one, saturating at 65535.
  SocketAddress next_port() const;
  bool operator==(const SocketAddress&) const = default;
};

}  // namespace fenra::server::http
