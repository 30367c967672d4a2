/*
 * Translates socket addresses in both directions, with the IPv6 scope id and flowinfo kept as
 * numbers in host byte order beside a plain textual IP. The two readers give the same form,
 * whether they start from an Asio endpoint or a system sockaddr, so the result of either can be
 * passed to to_endpoint.
 */
#pragma once

// Conversions between SocketAddress and Asio endpoints or system socket addresses.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <optional>

#include "bravindle/std/udp.hpp"

namespace bravindle::interfaces::detail {

template <class Protocol>
typename Protocol::endpoint to_endpoint(const SocketAddress& a) {
  // The v6 flag picks the parser and must match the text: make_address_v4 and make_address_v6
  // throw on text of the other family.
  if (!a.v6) {
    return typename Protocol::endpoint(boost::asio::ip::make_address_v4(a.ip), a.port);
  }
  auto v6 = boost::asio::ip::make_address_v6(a.ip);
  v6.scope_id(a.scope_id);
  typename Protocol::endpoint ep(v6, a.port);
  // Asio endpoints have no setter for flowinfo, so it is written into the underlying sockaddr, in
  // network byte order.
  if (a.flowinfo != 0) {
    reinterpret_cast<sockaddr_in6*>(ep.data())->sin6_flowinfo = htonl(a.flowinfo);
  }
  return ep;
}

template <class Endpoint>
SocketAddress from_endpoint(const Endpoint& ep) {
  SocketAddress out;
  out.v6 = ep.address().is_v6();
  out.port = ep.port();
  if (out.v6) {
    const auto v6 = ep.address().to_v6();
    out.scope_id = static_cast<std::uint32_t>(v6.scope_id());
    out.flowinfo = ntohl(reinterpret_cast<const sockaddr_in6*>(ep.data())->sin6_flowinfo);
    // to_string appends a nonzero scope to the text, as in "fe80::1%2"; clearing it on a copy
    // leaves "fe80::1".
    auto plain = v6;
    plain.scope_id(0);
    out.ip = plain.to_string();
  } else {
    out.ip = ep.address().to_string();
  }
  return out;
}

inline std::optional<SocketAddress> from_sockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  std::array<char, INET6_ADDRSTRLEN> buf{};
  SocketAddress out;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf.data(), buf.size());
    out.port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf.data(), buf.size());
    out.v6 = true;
    out.port = ntohs(in6->sin6_port);
    out.scope_id = in6->sin6_scope_id;
    out.flowinfo = ntohl(in6->sin6_flowinfo);
  } else {
    return std::nullopt;
  }
  out.ip = buf.data();
  return out;
}

}  // namespace bravindle::interfaces::detail
