/*
 * Turns declared prefix and URL pairs into routers that pass requests on to an HTTP upstream.
 * proxy_routers parses each URL once and gives the result to a handler, and each request then runs
 * forward, which opens a fresh connection, relays one exchange and closes it. The calling thread
 * is held until the exchange ends, and a failed step is logged and answered with 502.
 */
#include "routes/agent/proxy_routes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "fenra/base/log.hpp"

namespace fenra::server::adapter {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUpstreamLimit = std::chrono::seconds(60);

// Names are compared as lower-case text, so callers must pass them in that form. "host" and
// "content-length" are in the list because forward sets both anew for the upstream.
bool hop_by_hop(std::string_view name) {
  for (const char* h : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "te",
                        "trailer", "upgrade", "host", "content-length"}) {
    if (name == h) return true;
  }
  return false;
}

// Runs one exchange with the upstream on a private io_context of the calling thread.
http::Response forward(const Upstream& upstream, const http::Request& request) {
  asio::io_context io;
  std::optional<http::Response> answer;
  std::string failure = "upstream did not answer";
  // The coroutine captures this frame by reference, which holds because io.run() below returns
  // only when its work is done. It leaves either an answer or a failure text behind.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::resolver resolver(io);
        auto [rec, endpoints] = co_await resolver.async_resolve(
            upstream.host, upstream.port, asio::as_tuple(asio::use_awaitable));
        if (rec) {
          failure = rec.message();
          co_return;
        }
        beast::tcp_stream stream(io);
        // Set once and not renewed, so connecting, writing and reading share a single 60 second
        // limit. Name resolution comes before it and is not covered.
        stream.expires_after(kUpstreamLimit);
        auto [cec, ep] =
            co_await stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
        if (cec) {
          failure = cec.message();
          co_return;
        }
        bhttp::request<bhttp::string_body> out;
        out.method_string(request.method);
        // The declared prefix is kept in the target: with a base of "/api", a request for
        // "/v1/agent/x" goes out as "/api/v1/agent/x".
        out.target(upstream.base_path + request.target);
        out.version(11);
        for (const auto& [name, value] : request.headers) {
          if (!hop_by_hop(name)) out.set(name, value);
        }
        out.set(bhttp::field::host, upstream.host + ":" + upstream.port);
        out.body() = request.body;
        // Derives Content-Length from the body just set, so it has to follow the body.
        out.prepare_payload();
        out.keep_alive(false);
        auto [wec, wn] =
            co_await bhttp::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
        if (wec) {
          failure = wec.message();
          co_return;
        }
        beast::flat_buffer buffer;
        bhttp::response<bhttp::string_body> in;
        auto [iec, in_n] =
            co_await bhttp::async_read(stream, buffer, in, asio::as_tuple(asio::use_awaitable));
        if (iec) {
          failure = iec.message();
          co_return;
        }
        http::Response response;
        response.status = static_cast<int>(in.result_int());
        for (const auto& field : in) {
          std::string name(field.name_string());
          // Upstreams may send names in any case, while hop_by_hop knows only lower-case ones.
          for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          if (!hop_by_hop(name))
            response.headers.emplace_back(std::move(name), std::string(field.value()));
        }
        response.body = std::move(in.body());
        answer = std::move(response);
      },
      asio::detached);
  io.run();
  if (answer) return std::move(*answer);
  base::log::warn("fenra_server::adapter", "proxy route upstream failed",
                  {{"upstream", upstream.host + ":" + upstream.port}, {"error", failure}});
  return http::Response::json(502, R"({"error":"upstream unavailable"})");
}

}  // namespace

Upstream parse_upstream(const std::string& url) {
  constexpr std::string_view kScheme = "http://";
  // Only plain HTTP is accepted, since forward speaks over a bare TCP stream without TLS.
  if (url.rfind(kScheme, 0) != 0)
    throw std::invalid_argument("proxy upstream must be http://: " + url);
  std::string rest = url.substr(kScheme.size());
  const auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string base = slash == std::string::npos ? "" : rest.substr(slash);
  while (!base.empty() && base.back() == '/') base.pop_back();
  Upstream upstream;
  // Brackets hold an IPv6 literal, whose own colons must not be read as the port separator.
  // "[::1]:8080" has its closing bracket at 4, giving host "::1" and port "8080".
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) throw std::invalid_argument("proxy upstream host: " + url);
    upstream.host = authority.substr(1, close - 1);
    // The size test comes first so that a literal ending at the bracket is not indexed past its
    // end; it gets port 80.
    upstream.port = close + 2 <= authority.size() && authority[close + 1] == ':'
                        ? authority.substr(close + 2)
                        : "80";
  } else {
    const auto colon = authority.rfind(':');
    upstream.host = authority.substr(0, colon);
    upstream.port = colon == std::string::npos ? "80" : authority.substr(colon + 1);
  }
  if (upstream.host.empty() || upstream.port.empty())
    throw std::invalid_argument("proxy upstream host: " + url);
  upstream.base_path = base;
  return upstream;
}

std::vector<http::Router> proxy_routers(
    const std::vector<std::pair<std::string, std::string>>& routes) {
  std::vector<http::Router> routers;
  for (const auto& [prefix, url] : routes) {
    http::Router router;
    try {
      const Upstream upstream = parse_upstream(url);
      std::string base = prefix;
      while (base.size() > 1 && base.back() == '/') base.pop_back();
      // The upstream is captured by value because the handler outlives this loop pass.
      const http::Handler handler = [upstream](const http::Request& r) {
        return forward(upstream, r);
      };
      for (const std::string_view method : http::kMethods) {
        if (method == "HEAD") continue;  // answered by the GET route
        router.route(base, method, handler);
        // The bare prefix and the paths below it need separate patterns. The root is a special
        // case because appending to "/" would give "//{*rest}".
        router.route(base == "/" ? "/{*rest}" : base + "/{*rest}", method, handler);
      }
    } catch (const std::invalid_argument& e) {
      // A bad URL costs only its own route; the remaining ones are still built.
      base::log::error("fenra_server::adapter", "proxy route refused",
                       {{"prefix", prefix}, {"error", e.what()}});
      continue;
    }
    routers.push_back(std::move(router));
  }
  return routers;
}

}  // namespace fenra::server::adapter
