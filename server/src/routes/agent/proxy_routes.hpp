#pragma once

// The routes a Python host declares: each prefix and every path below it, forwarded to the
// route's upstream with the request's method, target, headers and body. The upstream's answer
// comes back as it is; an upstream that cannot be reached answers 502.

#include <string>
#include <utility>
#include <vector>

#include "fenra/server/http/router.hpp"

namespace fenra::server::adapter {

struct Upstream {
  std::string host;
  std::string port;
  std::string base_path;  // without a trailing slash
};

// "http://host[:port][/base]"; throws std::invalid_argument for anything else.
Upstream parse_upstream(const std::string& url);

// One router per declared route, in order.
std::vector<http::Router> proxy_routers(
    const std::vector<std::pair<std::string, std::string>>& routes);

}  // namespace fenra::server::adapter
