// The baselines the node's HTTP load test is measured against, on the same machine in the same
// run:
//   fenra_bare_http serve <port> <body-file> <threads>
//     a bare Boost.Beast server on 127.0.0.1:<port> that answers every request with the file's
//     bytes as application/json: the same coroutine-per-connection shape and keep-alive as the
//     node's read API, without router, layers or logs;
//   fenra_bare_http pbkdf2 <threads> <seconds>
//     prints how many 100000-round PBKDF2-HMAC-SHA256 checks <threads> threads finish per second
//     (the work one password sign-in does).
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fenra/crypto/kdf.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Owns its socket and a share of the body for as long as the coroutine lives. Returning destroys
// the stream, which closes the connection.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const std::string> body) {
  beast::tcp_stream stream(std::move(socket));
  // Kept across requests because a read may take in bytes of the next request, which the following
  // read must find here.
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::string_body> request;
    // Errors come back as values instead of exceptions, so a client that hangs up simply ends the
    // coroutine.
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, request,
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    bhttp::response<bhttp::string_body> response{bhttp::status::ok, request.version()};
    response.set(bhttp::field::content_type, "application/json");
    response.body() = *body;
    // Derives Content-Length from the body, so it must follow the assignment above. Without the
    // length, a keep-alive client could not tell where the response ends.
    response.prepare_payload();
    response.keep_alive(request.keep_alive());
    auto [wec, wn] = co_await bhttp::async_write(stream, response,
                                                 asio::as_tuple(asio::use_awaitable));
    if (wec || !request.keep_alive()) co_return;
  }
}

// Holds the acceptor by reference, so the caller must keep it alive while the loop can run.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const std::string> body) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Detached, so the loop accepts the next client without waiting for this one. A connection has
    // at most one operation pending, so it runs without a strand even when its steps move between
    // threads.
    asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), body),
                   asio::detached);
  }
}

// Reads the file once up front and shares its bytes among the connections, so later changes to the
// file are not served. An unreadable file gives exit code 2.
int serve(unsigned short port, const char* body_path, unsigned threads) {
  std::ifstream in(body_path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", body_path);
    return 2;
  }
  auto body = std::make_shared<const std::string>(std::istreambuf_iterator<char>(in),
                                                  std::istreambuf_iterator<char>());
  asio::io_context io(static_cast<int>(threads));
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), port});
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // The accept loop always has work pending, so run() would not return by itself. Stopping the
  // context releases the pool and the calling thread, abandoning open connections.
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  asio::co_spawn(io, accept_loop(acceptor, body), asio::detached);
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread runs the context too: a count of 4 makes three pool
  // threads.
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}

// Each thread derives keys back to back until told to stop, and the printed rate is the total over
// all threads.
int pbkdf2_rate(unsigned threads, double seconds) {
  const std::string password = "a password that is wrong";
  const std::vector<std::uint8_t> salt(32, 0x5a);
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  const auto start = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        // 32 bytes is one SHA-256 output, so a call costs a single chain of 100000 rounds. A
        // longer key would need further chains.
        auto key = fenra::crypto::pbkdf2_hmac_sha256(
            {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()}, salt,
            100000, 32);
        // Relaxed order is enough, since the total is read after the joins.
        if (key.size() == 32) done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : pool) t.join();
  // Measured after the joins because derivations under way at the stop still finish and count. For
  // example, 400 keys in 5.02 seconds print 79.68, where dividing by the requested 5 would
  // overstate the rate.
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.2f\n", static_cast<double>(done.load()) / took);
  return 0;
}

}  // namespace

// The counts include the program name and the mode, so serve takes three operands and pbkdf2 two.
// Any other shape prints the usage and returns 2.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 5) {
    return serve(static_cast<unsigned short>(std::stoi(argv[2])), argv[3],
                 static_cast<unsigned>(std::stoi(argv[4])));
  }
  if (mode == "pbkdf2" && argc == 4) {
    return pbkdf2_rate(static_cast<unsigned>(std::stoi(argv[2])), std::stod(argv[3]));
  }
  std::fprintf(stderr,
               "usage: fenra_bare_http serve <port> <body-file> <threads>\n"
               "       fenra_bare_http pbkdf2 <threads> <seconds>\n");
  return 2;
}
