#pragma once

// The node's HTTP router: a table of path patterns, each with a method router, merged from the
// route groups in a fixed order and wrapped in layers. Rules every route follows: a GET handler
// also answers HEAD (without the body); a matched path without the request's method answers
// 405 with an Allow header; an unmatched path answers 404 with an empty body.
//
// Patterns: literal segments, "{name}" captures one segment, "{*name}" captures the rest. A bad
// pattern or a second handler for one path and method is refused with std::invalid_argument
// when the table is built. Immutable once serving; handle() is thread-safe then.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/server/http/message.hpp"

namespace fenra::server::http {

using Handler = std::function<Response(const Request&)>;
// A wrapper around a handler: gets the request and the next step.
using Layer = std::function<Response(const Request&, const Handler& next)>;

// Where the listener runs a route's handler: on its I/O worker, or on the runtime's blocking pool
// for a handler whose work is long enough to hold the worker up (a password check).
enum class Run { kInline, kBlocking };

inline constexpr std::string_view kMethods[] = {"GET",  "HEAD", "DELETE", "OPTIONS", "PATCH",
                                                "POST", "PUT",  "TRACE",  "CONNECT"};

class Router {
 public:
  Router& route(std::string_view pattern, std::string_view method, Handler handler,
                Run run = Run::kInline);
  Router& get(std::string_view pattern, Handler handler) {
    return route(pattern, "GET", std::move(handler));
  }
  Router& post(std::string_view pattern, Handler handler, Run run = Run::kInline) {
    return route(pattern, "POST", std::move(handler), run);
  }
  Router& put(std::string_view pattern, Handler handler) {
    return route(pattern, "PUT", std::move(handler));
  }
  Router& del(std::string_view pattern, Handler handler) {
    return route(pattern, "DELETE", std::move(handler));
  }

  // Adds every route of `other` (with the layers it already carries).
  Router& merge(Router other);
  // Wraps every route present now; routes added later are not wrapped.
  Router& layer(const Layer& layer);

  Response handle(Request request) const;
  // Where the handler that handle() picks for this path and method runs (a HEAD answered by
  // the GET handler runs where the GET does; 404 and 405 answers run inline).
  Run run_of(std::string_view path, std::string_view method) const;
  bool empty() const { return paths_.empty(); }

 private:
  struct Segment {
    std::string text;
    enum class Kind { kLiteral, kParam, kRest } kind;
  };
  struct MethodRoute {
    std::string method;
    Handler handler;
    Run run = Run::kInline;
  };
  struct PathRoute {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<MethodRoute> methods;
    // The layers applied to this path so far, innermost first: its 405 answer passes them as
    // its handlers do.
    std::vector<Layer> layers;
  };

  static std::vector<Segment> parse_pattern(std::string_view pattern);
  PathRoute& path_route(std::string_view pattern);
  static bool match(const PathRoute& route, std::string_view path,
                    std::vector<std::pair<std::string, std::string>>& params);
  // The route serving `path` (most literal segments first), its captures in `params`; or null.
  const PathRoute* find(std::string_view path,
                        std::vector<std::pair<std::string, std::string>>& params) const;

  std::vector<PathRoute> paths_;
};

// 403 "setup routes are localhost-only (...)" unless the peer is 127.0.0.0/8 or ::1.
Layer require_loopback();
Router with_loopback_guard(Router router);
bool is_loopback(std::string_view peer_address);

}  // namespace fenra::server::http
