#pragma once
// One HTTP exchange as route handlers see it: plain values and no Beast, so handler files
// compile without the I/O headers. The listener converts from and to the wire; handlers never
// touch a socket.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fenra::server::http {

// A request body handed to the handler while it still arrives, for the few routes that take
// bodies too large to hold (see streams_request_body). The handler pulls; the listener reads
// the socket only while the handler keeps up, so at most a few frames wait between them.
class RequestBodyStream {
 public:
  virtual ~RequestBodyStream() = default;
  // The next bytes (never empty), or nothing once the body is complete. Blocks until the
  // listener has them. Throws base::Error with the reason when the body broke off (the client
  // left, the body outgrew its limit, the connection closed).
  virtual std::optional<std::string> next() = 0;
};

// The routes whose bodies stream to the handler, with the largest body each may carry; every
// other route's body is read whole, up to 2,097,152 bytes. A streamed route must run on the
// blocking pool.
inline constexpr std::uint64_t kStreamedBodyLimit = 2'685'403'136ULL;
inline bool streams_request_body(std::string_view method, std::string_view path) {
  return method == "POST" && path == "/v1/files";
}

struct Request {
  std::string method;  // as received, upper case ("GET", "POST", ...)
  std::string target;  // path and query as received
  std::string path;    // the path alone, percent-decoded
  std::string query;   // the raw text after '?', empty when there is none
  // Header fields in arrival order; names lower-cased by the listener.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set instead of `body` on a route whose body streams: the body, as it arrives.
  std::shared_ptr<RequestBodyStream> body_stream;
  std::string peer_address;  // remote IP address text; the loopback guard reads it
  // Segments captured by the matched route's braced segments, in pattern order; set by the
  // router before the handler runs.
  std::vector<std::pair<std::string, std::string>> params;

  // The first value of the header `name` (given in lower case), or nothing.
  std::optional<std::string_view> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return std::string_view(value);
    }
    return std::nullopt;
  }

  // The captured path segment `name`, or nothing.
  std::optional<std::string_view> param(std::string_view name) const {
    for (const auto& [key, value] : params) {
      if (key == name) return std::string_view(value);
    }
    return std::nullopt;
  }
};

// A body made piece by piece after the head is sent, for answers too large to hold whole. The
// listener pulls: it asks for the next piece while the previous one is being written, never
// further ahead, so a slow client slows the producer (back-pressure) and at most one piece
// waits between them.
class BodyProducer {
 public:
  virtual ~BodyProducer() = default;
  // The next piece, or nothing at the end. Runs on the blocking pool, one call at a time, so it
  // may wait for its source. Throwing aborts the answer: the head is already sent, so the
  // listener closes the connection and the client sees a truncated body.
  virtual std::optional<std::string> next() = 0;
  // The client went away (a write failed, the server is stopping) or the request was a HEAD:
  // release what the producer holds, and wake a next() that waits for its source (it may then
  // answer the end). May come more than once and from any thread, also while next() runs.
  virtual void cancel() {}
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the answer's body comes from here and `body` is unused. A `content-length`
  // header among `headers` is sent as is and the pieces must add up to it; without one the
  // body is sent chunked.
  std::shared_ptr<BodyProducer> producer = nullptr;

  static Response json(int status, std::string body) {
    Response response;
    response.status = status;
    response.headers.emplace_back("content-type", "application/json");
    response.body = std::move(body);
    return response;
  }
};

}  // namespace fenra::server::http
