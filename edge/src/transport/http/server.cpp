// The HTTP(S) listener: Boost.Beast over Asio, one coroutine per connection on a small pool of
// threads. A request whose frame meets a full inbound channel holds its pool thread until there
// is room, so a slow receive loop slows the HTTP senders instead of losing their envelopes.

#include "transport/http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/edge/error.hpp"

namespace fenra::edge::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kTarget = "fenra_edge::transport::http";
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr int kPoolThreads = 4;

struct Route {
  std::optional<BearerSettings> bearer;
  InboundSender sender;
  std::chrono::milliseconds handshake_timeout{};
};

using Response = bhttp::response<bhttp::string_body>;

Response answer(bhttp::status status, unsigned version, std::string body = {}) {
  Response res{status, version};
  if (!body.empty()) res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response handle_edge_inbound(const Route& route,
                             bhttp::request<bhttp::vector_body<std::uint8_t>>& req) {
  const unsigned version = req.version();
  // The route is matched on the path; a query after it does not change where it goes.
  const std::string_view target(req.target().data(), req.target().size());
  if (target.substr(0, target.find('?')) != EDGE_INBOUND_PATH) {
    return answer(bhttp::status::not_found, version);
  }
  if (req.method() != bhttp::verb::post) {
    Response res = answer(bhttp::status::method_not_allowed, version);
    res.set(bhttp::field::allow, "POST");
    return res;
  }
  std::optional<std::string> peer;
  if (route.bearer) {
    auto it = req.find(bhttp::field::authorization);
    std::optional<std::string_view> header;
    if (it != req.end()) header = std::string_view(it->value().data(), it->value().size());
    BearerOutcome outcome = authorize_bearer(header, *route.bearer);
    if (!outcome.key_id) {
      base::log::warn(kTarget, "HTTPS bearer-token rejected", {{"reason", outcome.refusal}});
      return answer(bhttp::status::unauthorized, version, outcome.refusal);
    }
    peer = std::move(outcome.key_id);
  }
  InboundFrame frame;
  frame.envelope_bytes = std::move(req.body());
  frame.transport_id = std::string(kHttpTransportId);
  frame.source_key_id = std::move(peer);
  if (!route.sender.send(std::move(frame))) {
    base::log::error(kTarget, "inbound channel send failed",
                     {{"error", "inbound channel closed"}});
    return answer(bhttp::status::service_unavailable, version);
  }
  return answer(bhttp::status::accepted, version);
}

template <class Stream>
asio::awaitable<void> serve_requests(Stream& stream, beast::tcp_stream& tcp_layer,
                                     std::shared_ptr<const Route> route) {
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::vector_body<std::uint8_t>> parser;
    parser.body_limit(MAX_HTTP_BODY_BYTES);
    beast::error_code ec;
    tcp_layer.expires_after(kIdleTimeout);
    co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    std::optional<Response> res;
    bool close = false;
    if (ec == bhttp::error::body_limit) {
      res = answer(bhttp::status::payload_too_large, 11);
      close = true;
    } else if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
               ec == asio::error::operation_aborted || ec == asio::error::eof ||
               ec == asio::ssl::error::stream_truncated ||
               ec == asio::error::connection_reset) {
      co_return;
    } else if (ec) {
      // The request or its body did not arrive whole: nothing is queued.
      res = answer(bhttp::status::bad_request, 11);
      close = true;
    } else {
      auto req = parser.release();
      close = !req.keep_alive();
      res = handle_edge_inbound(*route, req);
      res->keep_alive(!close);
    }
    if (close) res->keep_alive(false);
    tcp_layer.expires_after(kIdleTimeout);
    co_await bhttp::async_write(stream, *res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || close) co_return;
  }
}

asio::awaitable<void> plain_session(tcp::socket socket, std::shared_ptr<const Route> route) {
  beast::tcp_stream stream(std::move(socket));
  co_await serve_requests(stream, stream, route);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> tls_session(tcp::socket socket, asio::ssl::context& ctx,
                                  std::shared_ptr<const Route> route) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), ctx);
  beast::error_code ec;
  beast::get_lowest_layer(stream).expires_after(route->handshake_timeout);
  co_await stream.async_handshake(asio::ssl::stream_base::server,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;  // a slow or refused handshake drops only this connection
  co_await serve_requests(stream, beast::get_lowest_layer(stream), route);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
  co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::ssl::context* ctx,
                                  std::shared_ptr<const Route> route) {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;  // e.g. out of descriptors for a moment: keep accepting
    auto executor = acceptor.get_executor();
    if (ctx != nullptr) {
      asio::co_spawn(executor, tls_session(std::move(socket), *ctx, route), asio::detached);
    } else {
      asio::co_spawn(executor, plain_session(std::move(socket), route), asio::detached);
    }
  }
}

}  // namespace

void serve_inbound(const SocketAddr& addr, const TlsServerSettings* tls,
                   std::chrono::milliseconds handshake_timeout,
                   std::optional<BearerSettings> bearer, InboundSender sender, std::stop_token stop,
                   const std::function<void()>& on_listening) {
  // Declared before the io_context: sessions still queued when it is destroyed refer to it.
  std::optional<asio::ssl::context> ctx;
  if (tls != nullptr) {
    // The context stays owned by the settings; asio's wrapper takes a reference of its own.
    SSL_CTX_up_ref(tls->native());
    ctx.emplace(tls->native());
  }
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc);
  try {
    const tcp::endpoint endpoint(asio::ip::make_address(addr.host), addr.port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const boost::system::system_error& e) {
    const std::string text = "bind " + socket_addr_text(addr) + ": " + e.code().message();
    if (tls != nullptr) throw TransportError::io("TLS server: " + text);
    throw TransportError::config(text);
  }
  on_listening();
  auto route =
      std::make_shared<const Route>(Route{std::move(bearer), std::move(sender), handshake_timeout});
  asio::co_spawn(ioc, accept_loop(acceptor, ctx ? &*ctx : nullptr, route), asio::detached);
  route.reset();  // the accept loop and its sessions hold the sender from here

  std::stop_callback on_stop(stop, [&ioc] { ioc.stop(); });
  std::vector<std::thread> pool;
  for (int i = 1; i < kPoolThreads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  try {
    ioc.run();
  } catch (const std::exception& e) {
    ioc.stop();
    for (auto& t : pool) t.join();
    throw TransportError::io(std::string(tls ? "TLS server: " : "HTTP server: ") + e.what());
  }
  for (auto& t : pool) t.join();
}

}  // namespace fenra::edge::http
