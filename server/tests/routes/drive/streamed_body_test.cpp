// Produced response bodies through the real listener: sent chunked or at a declared length,
// pulled one piece at a time (so a client that stops reading stops the producer), cancelled
// when the client goes away, and a failing producer cuts the body short.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "fenra/testing/eventually.hpp"
#include "fenra/server/http/listener.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::server::compose {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using test_support::eventually;

engine::RuntimeOptions two_workers() {
  engine::RuntimeOptions options;
  options.worker_threads = 2;
  return options;
}

// Gives `pieces` pieces of `size` bytes (byte i of the body is 'a' + i % 26), then the end, or
// throws after `fail_after` pieces.
class Counting final : public http::BodyProducer {
 public:
  Counting(int pieces, std::size_t size, int fail_after = -1)
      : pieces_(pieces), size_(size), fail_after_(fail_after) {}
  std::optional<std::string> next() override {
    if (produced == fail_after_) throw std::runtime_error("source went away");
    if (produced == pieces_) return std::nullopt;
    std::string piece(size_, '\0');
    for (std::size_t i = 0; i < size_; ++i) {
      piece[i] = static_cast<char>('a' + (offset_ + i) % 26);
    }
    offset_ += size_;
    ++produced;
    return piece;
  }
  void cancel() override { cancelled = true; }

  std::atomic<int> produced{0};
  std::atomic<bool> cancelled{false};

 private:
  int pieces_;
  std::size_t size_;
  int fail_after_;
  std::size_t offset_ = 0;
};

std::string expected_body(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

struct Served {
  explicit Served(std::shared_ptr<http::Router> router)
      : runtime(two_workers()), port(free_port()) {
    api = http::Listener::start(runtime, std::move(router), http::SocketAddress{"127.0.0.1", port});
  }
  ~Served() { api->drain(std::chrono::milliseconds(500)); }
  engine::Runtime runtime;
  std::uint16_t port;
  std::unique_ptr<http::Listener> api;
};

struct Fetched {
  bhttp::response<bhttp::string_body> response;
  beast::error_code ec;
};

Fetched fetch(std::uint16_t port, std::string_view method, std::string_view path) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  bhttp::request<bhttp::empty_body> req{bhttp::string_to_verb(method), path, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  bhttp::write(socket, req);
  beast::flat_buffer buffer;
  Fetched out;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 << 20);
  if (method == "HEAD") parser.skip(true);
  bhttp::read(socket, buffer, parser, out.ec);
  out.response = parser.release();
  return out;
}

TEST(ProducedBody, ChunkedDeclaredAndHead) {
  auto router = std::make_shared<http::Router>();
  std::shared_ptr<Counting> last;
  router->get("/chunked", [&](const http::Request&) {
    http::Response r;
    r.status = 200;
    r.headers.emplace_back("content-type", "application/octet-stream");
    r.producer = last = std::make_shared<Counting>(40, 10000);
    return r;
  });
  router->get("/declared", [&](const http::Request&) {
    http::Response r;
    r.status = 206;
    r.headers.emplace_back("content-length", "400000");
    r.producer = last = std::make_shared<Counting>(40, 10000);
    return r;
  });
  router->get("/short", [&](const http::Request&) {
    http::Response r;
    r.headers.emplace_back("content-length", "400001");
    r.producer = last = std::make_shared<Counting>(40, 10000);
    return r;
  });
  router->get("/plain", [](const http::Request&) { return http::Response::json(200, "{}"); });
  Served served(router);

  auto chunked = fetch(served.port, "GET", "/chunked");
  ASSERT_FALSE(chunked.ec) << chunked.ec.message();
  EXPECT_TRUE(chunked.response.chunked());
  EXPECT_EQ(chunked.response.body(), expected_body(400000));
  EXPECT_FALSE(last->cancelled);

  auto declared = fetch(served.port, "GET", "/declared");
  ASSERT_FALSE(declared.ec) << declared.ec.message();
  EXPECT_EQ(declared.response.result_int(), 206);
  EXPECT_FALSE(declared.response.chunked());
  EXPECT_EQ(declared.response.body(), expected_body(400000));

  // A producer that comes up short of its declared length: the connection closes early, so
  // the client can tell the body is incomplete.
  auto short_body = fetch(served.port, "GET", "/short");
  EXPECT_TRUE(short_body.ec);

  // HEAD sends the head alone and releases the producer without pulling it.
  auto head = fetch(served.port, "HEAD", "/declared");
  ASSERT_FALSE(head.ec) << head.ec.message();
  EXPECT_EQ(head.response[bhttp::field::content_length], "400000");
  EXPECT_EQ(last->produced, 0);
  EXPECT_TRUE(last->cancelled);

  // Whole bodies are as before, on the same listener.
  auto plain = fetch(served.port, "GET", "/plain");
  ASSERT_FALSE(plain.ec);
  EXPECT_EQ(plain.response.body(), "{}");
  EXPECT_EQ(plain.response[bhttp::field::content_length], "2");
}

TEST(ProducedBody, AFailingProducerCutsTheBodyShort) {
  auto router = std::make_shared<http::Router>();
  router->get("/fails", [](const http::Request&) {
    http::Response r;
    r.producer = std::make_shared<Counting>(10, 1000, 3);
    return r;
  });
  Served served(router);
  auto got = fetch(served.port, "GET", "/fails");
  // The chunked body never gets its last chunk: the read fails rather than ending cleanly.
  EXPECT_TRUE(got.ec);
}

// The listener's end of the connection whose client end is `client`, both in this process; -1
// while the listener has not accepted it.
int listener_end(tcp::socket& client) {
  const std::uint16_t client_port = client.local_endpoint().port();
  std::error_code failed;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", failed)) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (fd == client.native_handle() ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != client_port) {
      continue;
    }
    return fd;
  }
  return -1;
}

// Whether the listener can put nothing more on the connection until the client reads: its send
// buffer takes no more, and of what it holds nothing is in flight and some is unsent, which
// only the client's shut window explains.
bool cannot_send(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  int unsent = 0;
  pollfd writable{fd, POLLOUT, 0};
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      ::ioctl(fd, SIOCOUTQNSD, &unsent) != 0 || ::poll(&writable, 1, 0) < 0) {
    return false;
  }
  return info.tcpi_unacked == 0 && unsent > 0 && (writable.revents & POLLOUT) == 0;
}

TEST(ProducedBody, AClientThatStopsReadingStopsTheProducerAndLeavingCancelsIt) {
  auto router = std::make_shared<http::Router>();
  std::shared_ptr<Counting> producer = std::make_shared<Counting>(1 << 30, 65536);
  router->get("/endless", [&](const http::Request&) {
    http::Response r;
    r.producer = producer;
    return r;
  });
  Served served(router);
  {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), served.port));
    socket.set_option(asio::socket_base::receive_buffer_size(65536));
    const std::string req = "GET /endless HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::write(socket, asio::buffer(req));
    char some[1024];
    asio::read(socket, asio::buffer(some));
    // Not reading further: the socket buffers fill and the listener stops pulling. Once it can
    // send nothing more and nothing else of this process runs, no piece is being pulled and
    // none will be until the client reads; a listener that went on pulling never gets there.
    const int server_end = [&] {
      int fd = -1;
      eventually([&] { return (fd = listener_end(socket)) >= 0; });
      return fd;
    }();
    ASSERT_GE(server_end, 0);
    // The client's kernel may still open its window a little after the first stall (a late
    // window update lets one more piece through), so the stall counts once two looks at a
    // quiet process in a row see the same number of pieces.
    int stalled = -1;
    ASSERT_TRUE(eventually([&] {
      if (!cannot_send(server_end) || !test_support::other_threads_sleep()) return false;
      const int now = producer->produced;
      const bool same = now == stalled;
      stalled = now;
      return same;
    }));
    EXPECT_LT(stalled, 200);  // at most the socket buffers' worth, nowhere near 2^30 pieces
    EXPECT_TRUE(cannot_send(server_end) && test_support::other_threads_sleep());
    EXPECT_EQ(producer->produced, stalled);
    EXPECT_FALSE(producer->cancelled);
    socket.close();
  }
  EXPECT_TRUE(eventually([&] { return producer->cancelled.load(); }));
}

// Gives one piece, then waits for its source until cancelled.
class Stalled final : public http::BodyProducer {
 public:
  std::optional<std::string> next() override {
    std::unique_lock lock(mutex_);
    if (!first_sent_) {
      first_sent_ = true;
      return std::string("first");
    }
    waiting = true;
    changed_.wait(lock, [&] { return cancelled_; });
    returned = true;
    return std::nullopt;
  }
  void cancel() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
  }
  std::atomic<bool> waiting{false};  // for its source, after the first piece
  std::atomic<bool> returned{false};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool first_sent_ = false;
  bool cancelled_ = false;
};

TEST(ProducedBody, DrainStopsAProducerWaitingForItsSource) {
  auto router = std::make_shared<http::Router>();
  auto producer = std::make_shared<Stalled>();
  router->get("/stalled", [&](const http::Request&) {
    http::Response r;
    r.producer = producer;
    return r;
  });
  Served served(router);
  std::thread client([&] { fetch(served.port, "GET", "/stalled"); });
  EXPECT_TRUE(eventually([&] { return producer->waiting.load(); }));
  const auto began = std::chrono::steady_clock::now();
  served.api->drain(std::chrono::milliseconds(100));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  EXPECT_TRUE(eventually([&] { return producer->returned.load(); }));
  client.join();
}

}  // namespace
}  // namespace fenra::server::compose
