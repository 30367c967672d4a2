// The accord's outbound client: one POST of JSON to a plain-HTTP peer, 3 s to connect and 5 s
// for the whole exchange. Host names are resolved; the body of the answer is not read beyond
// what HTTP framing needs.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <stdexcept>

#include "routes/accord/accord_state.hpp"

namespace fenra::server::routes::accord {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// Returns the peer's HTTP status whatever it is, so a 404 or 500 comes back as a number; a bad URL
// or a failed resolve, connect, write or read throws instead. A caller needs both a status check
// and a catch.
int http_post_json(const std::string& url, const std::string& body) {
  constexpr std::string_view kScheme = "http://";
  if (!std::string_view(url).starts_with(kScheme)) {
    throw std::runtime_error("builder error: URL scheme is not allowed: " + url);
  }
  const std::string rest = url.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  const std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string host = authority;
  std::string port = "80";
  // An IPv6 literal has colons of its own, so its brackets are handled before the plain colon
  // split: "[::1]:9000" gives host "::1" and port "9000", while "[::1]" keeps port 80.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) throw std::runtime_error("builder error: invalid URL " + url);
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      port = authority.substr(close + 2);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) throw std::runtime_error("builder error: empty host in " + url);
  asio::io_context io;
  tcp::resolver resolver(io);
  beast::tcp_stream stream(io);
  const auto endpoints = resolver.resolve(host, port);
  stream.expires_after(std::chrono::seconds(3));
  stream.connect(endpoints);
  stream.expires_after(std::chrono::seconds(5));
  bhttp::request<bhttp::string_body> request{bhttp::verb::post, target, 11};
  // The Host header carries the authority as written, port and brackets included, not the bare
  // host used for resolving.
  request.set(bhttp::field::host, authority);
  request.set(bhttp::field::content_type, "application/json");
  request.body() = body;
  // Sets Content-Length from the body, so it must follow the body assignment.
  request.prepare_payload();
  bhttp::write(stream, request);
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> response;
  bhttp::read(stream, buffer, response);
  // The answer is already read, so a failed shutdown goes into ec and is ignored rather than
  // thrown.
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return static_cast<int>(response.result_int());
}

}  // namespace fenra::server::routes::accord
