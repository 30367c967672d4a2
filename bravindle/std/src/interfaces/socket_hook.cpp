/*
 * Makes outgoing TCP connections in separate open, hook and connect steps, so that the hook
 * receives a native handle that exists but is not yet connected. A host string is first reduced to
 * one endpoint, which then takes the same path as a caller's own endpoint. Socket and resolver
 * errors come back as IoFailure values through error codes.
 */
#include "socket_hook.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

namespace bravindle::interfaces::detail {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
IoFailure failure(const boost::system::error_code& ec) {
  return IoFailure{std::error_code(ec.value(), std::system_category()), ec.message()};
}
}  // namespace

asio::awaitable<std::optional<IoFailure>> open_and_connect(tcp::socket& socket,
                                                          const tcp::endpoint& address,
                                                          const SocketHook& hook) {
  boost::system::error_code ec;
  // async_connect would open a closed socket by itself, but then there would be no handle to give
  // the hook beforehand.
  socket.open(address.protocol(), ec);
  if (ec) co_return failure(ec);
  if (hook) hook(socket.native_handle());
  co_await socket.async_connect(address, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // A separate code for the close keeps the connect error in ec for the result.
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return failure(ec);
  }
  co_return std::nullopt;
}

asio::awaitable<std::variant<tcp::socket, IoFailure>> connect_with_socket_hook(
    const tcp::endpoint& address, const SocketHook& hook) {
  tcp::socket socket(co_await asio::this_coro::executor);
  if (auto failed = co_await open_and_connect(socket, address, hook)) co_return std::move(*failed);
  co_return std::move(socket);
}

asio::awaitable<std::variant<tcp::socket, IoFailure>> connect_host_with_socket_hook(
    std::string_view host, const SocketHook& hook) {
  // The last colon separates the port, so "[::1]:4242" gives "[::1]" and "4242", and the brackets
  // are stripped below.
  const auto colon = host.rfind(':');
  std::string name(colon == std::string_view::npos ? host : host.substr(0, colon));
  const std::string port(colon == std::string_view::npos ? "" : host.substr(colon + 1));
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  boost::system::error_code ec;
  tcp::endpoint first;
  const auto literal = asio::ip::make_address(name, ec);
  // The digit and length checks come before std::stoul, which throws on empty or non-numeric text.
  // A port such as 70000 fails the range check and goes to the resolver instead.
  if (!ec && !port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
      port.size() <= 5 && std::stoul(port) <= 65535) {
    first = tcp::endpoint(literal, static_cast<std::uint16_t>(std::stoul(port)));
  } else {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    ec.clear();
    auto found =
        co_await resolver.async_resolve(name, port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return failure(ec);
    if (found.empty()) {
      co_return IoFailure{std::make_error_code(std::errc::invalid_argument),
                          "no addresses for " + std::string(host)};
    }
    first = found.begin()->endpoint();
  }
  co_return co_await connect_with_socket_hook(first, hook);
}

}  // namespace bravindle::interfaces::detail
