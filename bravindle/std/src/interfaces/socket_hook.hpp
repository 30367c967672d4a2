#pragma once

// Outgoing TCP connections of the TCP client and the I2P SAM bridge: each new socket is handed
// to the host's optional hook before it connects, so the hook can act on it before any traffic
// flows (it cannot veto the connection). The socket is closed on every failure.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string_view>
#include <variant>

#include "bravindle/std/net_routines.hpp"
#include "bravindle/std/tcp.hpp"

namespace bravindle::interfaces::detail {

// Opens `socket` (closed) for the address's family, hands it to the hook, connects it; on a
// failure the socket is closed again. For a caller that keeps the socket in its own frame.
boost::asio::awaitable<std::optional<IoFailure>> open_and_connect(
    boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp::endpoint& address,
    const SocketHook& hook);

boost::asio::awaitable<std::variant<boost::asio::ip::tcp::socket, IoFailure>>
connect_with_socket_hook(const boost::asio::ip::tcp::endpoint& address, const SocketHook& hook);

// `host` is a host name or numeric address (an IPv6 one in brackets), a colon and the port. Only
// the first resolved address is tried; "no addresses for {host}" when there is none.
boost::asio::awaitable<std::variant<boost::asio::ip::tcp::socket, IoFailure>>
connect_host_with_socket_hook(std::string_view host, const SocketHook& hook);

}  // namespace bravindle::interfaces::detail
