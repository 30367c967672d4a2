/*
 * Routes HTTP requests by path and method to handlers. Patterns are parsed into segments at
 * registration, so a request only compares its path piece by piece, and find() picks the one path
 * entry whose methods are then consulted. Layers wrap the handlers already registered and are also
 * kept per path, so a 405 answer built on the fly passes through them too. The order of calls
 * therefore matters: a route added after layer() is not wrapped by it. The loopback guard at the
 * end is one such layer.
 */
#include "fenra/server/http/router.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <stdexcept>

namespace fenra::server::http {

// Splits on '/' after the leading one. "/" gives no segments, while "/a/" gives "a" and an empty
// literal, so a trailing slash is significant. "/u/{id}" gives literal "u" and parameter "id".
std::vector<Router::Segment> Router::parse_pattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route path must start with '/': " + std::string(pattern));
  }
  std::vector<Segment> segments;
  std::string_view rest = pattern.substr(1);
  if (rest.empty()) return segments;
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      std::string_view name = seg.substr(1, seg.size() - 2);
      Segment::Kind kind = Segment::Kind::kParam;
      if (!name.empty() && name.front() == '*') {
        name.remove_prefix(1);
        kind = Segment::Kind::kRest;
        // A catch-all swallows the remaining path, so a segment after it could not be reached by
        // match().
        if (slash != std::string_view::npos) {
          throw std::invalid_argument("a catch-all segment must be last: " + std::string(pattern));
        }
      }
      if (name.empty())
        throw std::invalid_argument("unnamed path parameter: " + std::string(pattern));
      segments.push_back({std::string(name), kind});
    } else {
      // Braces must enclose the whole segment: "{id}.json" is rejected rather than taken as
      // literal text.
      if (seg.find_first_of("{}") != std::string_view::npos) {
        throw std::invalid_argument("invalid path segment: " + std::string(pattern));
      }
      segments.push_back({std::string(seg), Segment::Kind::kLiteral});
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return segments;
}

// Entries are keyed by the exact pattern text. The pattern is parsed before the push, so a
// malformed one throws without leaving an entry behind. Use the returned reference at once, since
// a later call may grow paths_.
Router::PathRoute& Router::path_route(std::string_view pattern) {
  for (PathRoute& p : paths_) {
    if (p.pattern == pattern) return p;
  }
  paths_.push_back({std::string(pattern), parse_pattern(pattern), {}});
  return paths_.back();
}

Router& Router::route(std::string_view pattern, std::string_view method, Handler handler, Run run) {
  // Checked before path_route(), so an unknown method does not create an empty path entry.
  if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods)) {
    throw std::invalid_argument("unknown HTTP method " + std::string(method));
  }
  PathRoute& p = path_route(pattern);
  for (const MethodRoute& m : p.methods) {
    if (m.method == method) {
      throw std::invalid_argument("overlapping method route: " + std::string(method) + " " +
                                  std::string(pattern));
    }
  }
  p.methods.push_back({std::string(method), std::move(handler), run});
  return *this;
}

Router& Router::merge(Router other) {
  for (PathRoute& theirs : other.paths_) {
    // Must be computed before the loop below, because route() itself adds the pattern.
    const bool fresh = std::none_of(paths_.begin(), paths_.end(), [&](const PathRoute& p) {
      return p.pattern == theirs.pattern;
    });
    for (MethodRoute& m : theirs.methods) {
      // The handler arrives with the layers of the other router already wrapped around it; route()
      // adds none of this router's. A method both routers define for the same pattern throws.
      route(theirs.pattern, m.method, std::move(m.handler), m.run);
    }
    // Only a path new to this router takes over the incoming layers; an existing one keeps its own
    // list for 405 answers.
    if (fresh) path_route(theirs.pattern).layers = std::move(theirs.layers);
  }
  return *this;
}

Router& Router::layer(const Layer& layer) {
  // The list and the handlers are extended in the same order, so the layer added last is outermost
  // in both.
  for (PathRoute& p : paths_) {
    p.layers.push_back(layer);
    for (MethodRoute& m : p.methods) {
      m.handler = [layer, inner = std::move(m.handler)](const Request& request) {
        return layer(request, inner);
      };
    }
  }
  return *this;
}

// Walks the pattern and the path together, clearing params first and filling it along the way.
// After a false result params may hold captures from the part that did match.
bool Router::match(const PathRoute& route, std::string_view path,
                   std::vector<std::pair<std::string, std::string>>& params) {
  params.clear();
  if (path.empty() || path.front() != '/') return false;
  std::string_view rest = path.substr(1);
  // The pattern "/" matches only the path "/".
  if (route.segments.empty()) return rest.empty();
  for (std::size_t i = 0; i < route.segments.size(); ++i) {
    const Segment& seg = route.segments[i];
    // Takes everything left, slashes included: "/f/{*p}" on "/f/a/b" gives p = "a/b", and on "/f/"
    // an empty p. "/f" does not match, since the path ends before this segment is reached.
    if (seg.kind == Segment::Kind::kRest) {
      params.emplace_back(seg.text, std::string(rest));
      return true;
    }
    const auto slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    const bool last = i + 1 == route.segments.size();
    if (seg.kind == Segment::Kind::kLiteral) {
      if (piece != seg.text) return false;
    } else {
      if (piece.empty()) return false;
      params.emplace_back(seg.text, std::string(piece));
    }
    // The path must end with the pattern: "/a/{x}" matches "/a/b" but not "/a/b/" or "/a/b/c".
    if (last) return slash == std::string_view::npos;
    if (slash == std::string_view::npos) return false;
    rest = rest.substr(slash + 1);
  }
  return false;
}

// Chooses by path alone; the method plays no part. best_params is written only when a match is
// found.
const Router::PathRoute* Router::find(
    std::string_view path, std::vector<std::pair<std::string, std::string>>& best_params) const {
  std::vector<std::pair<std::string, std::string>> params;
  // Literal routes win over captures: try the route with the most literal segments first.
  const PathRoute* found = nullptr;
  std::size_t best_literals = 0;
  for (const PathRoute& p : paths_) {
    if (!match(p, path, params)) continue;
    std::size_t literals = 0;
    for (const Segment& s : p.segments) literals += s.kind == Segment::Kind::kLiteral;
    // Strictly greater, so a tie goes to the earlier registration: "/a/{x}" and "/{y}/b" both
    // score 1 on "/a/b".
    if (found == nullptr || literals > best_literals) {
      found = &p;
      best_literals = literals;
      best_params = params;
    }
  }
  return found;
}

// Tells how the handler for a request is to be run, without calling it. It has to select the same
// route as handle(), including the fallback from HEAD to GET. Unknown paths and unserved methods
// give kInline.
Run Router::run_of(std::string_view path, std::string_view method) const {
  std::vector<std::pair<std::string, std::string>> params;
  const PathRoute* found = find(path, params);
  if (found == nullptr) return Run::kInline;
  const std::string_view chosen =
      method == "HEAD" && std::none_of(found->methods.begin(), found->methods.end(),
                                       [](const MethodRoute& m) { return m.method == "HEAD"; })
          ? std::string_view("GET")
          : method;
  for (const MethodRoute& m : found->methods) {
    if (m.method == chosen) return m.run;
  }
  return Run::kInline;
}

Response Router::handle(Request request) const {
  std::vector<std::pair<std::string, std::string>> best_params;
  const PathRoute* found = find(request.path, best_params);
  // With no path entry there are no layers to apply, so a 404 is returned bare.
  if (found == nullptr) return Response{404, {}, {}};
  request.params = std::move(best_params);
  const bool head = request.method == "HEAD";
  const MethodRoute* chosen = nullptr;
  const MethodRoute* get = nullptr;
  for (const MethodRoute& m : found->methods) {
    if (m.method == request.method) chosen = &m;
    if (m.method == "GET") get = &m;
  }
  // An explicitly registered HEAD handler takes precedence. Otherwise the GET handler runs with
  // request.method still "HEAD".
  if (chosen == nullptr && head && get != nullptr) {
    Response response = get->handler(request);
    // The length of the body a GET would carry, which a HEAD answer announces without it. A
    // produced body announces its own length, if it has one.
    if (!response.producer) {
      response.headers.emplace_back("content-length", std::to_string(response.body.size()));
    }
    response.body.clear();
    return response;
  }
  if (chosen == nullptr) {
    std::string allow;
    // Iterating over kMethods fixes the order in the header regardless of registration order. A
    // path with only GET also lists HEAD, matching the fallback above.
    for (const std::string_view method : kMethods) {
      const bool served = std::any_of(found->methods.begin(), found->methods.end(),
                                      [&](const MethodRoute& m) { return m.method == method; }) ||
                          (method == "HEAD" && get != nullptr);
      if (!served) continue;
      if (!allow.empty()) allow += ",";
      allow += method;
    }
    Handler answer = [allow](const Request&) {
      Response response{405, {}, {}};
      response.headers.emplace_back("allow", allow);
      return response;
    };
    // Rebuilds the nesting that layer() gave the real handlers, so a guard can refuse the request
    // before the allowed methods are revealed.
    for (const Layer& layer : found->layers) {
      answer = [layer, inner = std::move(answer)](const Request& r) { return layer(r, inner); };
    }
    return answer(request);
  }
  return chosen->handler(request);
}

bool is_loopback(std::string_view peer_address) {
  std::string text(peer_address);
  if (!text.empty() && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, text.c_str(), v6) == 1) {
    static constexpr unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Exactly ::1. An IPv4-mapped address (::ffff:127.0.0.1) is refused: a dual-stack
    // listener shows remote IPv4 peers in that form too, so the form alone proves nothing.
    return std::equal(v6, v6 + 16, kLoop);
  }
  return false;
}

// Answers 403 without calling next when the peer is not loopback.
Layer require_loopback() {
  return [](const Request& request, const Handler& next) {
    if (!is_loopback(request.peer_address)) {
      Response response{
          403, {}, "setup routes are localhost-only (run the wizard on the node's own host)"};
      response.headers.emplace_back("content-type", "text/plain; charset=utf-8");
      return response;
    }
    return next(request);
  };
}

// Covers the routes present at this moment. The guard is wrapped into their handlers, so it stays
// with them when the result is merged into another router.
Router with_loopback_guard(Router router) {
  router.layer(require_loopback());
  return router;
}

}  // namespace fenra::server::http
