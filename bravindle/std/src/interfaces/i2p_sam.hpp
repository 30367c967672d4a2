#pragma once

// The SAM bridge's command exchange on a control socket: one line written, one reply line read
// byte by byte (the socket may turn into the data stream right after the line feed).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <variant>

#include "bravindle/std/i2p.hpp"

namespace bravindle::interfaces::detail {

boost::asio::awaitable<std::variant<std::string, SamError>> read_sam_line(
    boost::asio::ip::tcp::socket& socket);
boost::asio::awaitable<std::variant<SamLine, SamError>> sam_command(
    boost::asio::ip::tcp::socket& socket, std::string line, std::chrono::nanoseconds timeout);
// HELLO VERSION MIN=3.1 MAX=3.1; success only on RESULT=OK.
boost::asio::awaitable<std::optional<SamError>> sam_hello(boost::asio::ip::tcp::socket& socket,
                                                          std::chrono::nanoseconds timeout);

}  // namespace bravindle::interfaces::detail
