// The connect operations of the TCP client and the SAM bridge: the hook is handed every new
// socket before it connects, also one whose connection then fails; a host text is a literal
// address or a name for the resolver, whose refusal comes back without a socket made.

#include "interfaces/socket_hook.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <optional>
#include <thread>

namespace bravindle::interfaces {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Connected = std::variant<tcp::socket, IoFailure>;

struct Seen {
  int calls = 0;
  bool connected_when_seen = true;
};

SocketHook watching(Seen& seen) {
  return [&seen](int fd) {
    ++seen.calls;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    seen.connected_when_seen = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
  };
}

// Runs one connect on a runtime of its own and hands back its result.
template <class Connect>
Connected run(Connect connect) {
  asio::io_context io;
  std::optional<Connected> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result.emplace(co_await connect(io)); }, asio::detached);
  io.run();
  return std::move(*result);
}

TEST(SocketHook, SeesEverySocketBeforeItConnects) {
  asio::io_context server;
  tcp::acceptor listening(server, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // A bound socket that does not listen: connecting to it is refused.
  tcp::acceptor deaf(server);
  deaf.open(tcp::v4());
  deaf.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto open_port = listening.local_endpoint().port();
  const auto deaf_port = deaf.local_endpoint().port();

  struct Case {
    const char* name;
    std::string host;  // empty: connect to `address` directly
    tcp::endpoint address;
    bool connects;
  };
  const Case cases[] = {
      {"an address that listens", "", listening.local_endpoint(), true},
      {"an address that refuses", "", deaf.local_endpoint(), false},
      {"a literal host text", "127.0.0.1:" + std::to_string(open_port), {}, true},
      {"a literal host text that refuses", "127.0.0.1:" + std::to_string(deaf_port), {}, false},
  };
  for (const auto& c : cases) {
    Seen seen;
    const SocketHook hook = watching(seen);
    auto got = run([&](asio::io_context&) {
      return c.host.empty() ? detail::connect_with_socket_hook(c.address, hook)
                            : detail::connect_host_with_socket_hook(c.host, hook);
    });
    EXPECT_EQ(std::holds_alternative<tcp::socket>(got), c.connects) << c.name;
    if (!c.connects) {
      EXPECT_TRUE(std::get<IoFailure>(got).code == std::errc::connection_refused) << c.name;
    }
    EXPECT_EQ(seen.calls, 1) << c.name;
    EXPECT_FALSE(seen.connected_when_seen) << c.name << ": the hook came after the connect";
  }
}

TEST(SocketHook, AResolverRefusalMakesNoSocket) {
  Seen seen;
  const SocketHook hook = watching(seen);
  auto got = run([&](asio::io_context&) {
    return detail::connect_host_with_socket_hook("no-such-host.invalid:4242", hook);
  });
  ASSERT_TRUE(std::holds_alternative<IoFailure>(got));
  EXPECT_FALSE(std::get<IoFailure>(got).text.empty());
  EXPECT_EQ(seen.calls, 0);
}

}  // namespace
}  // namespace bravindle::interfaces
