#pragma once

// The node router: the route groups merged in their fixed order under the request-log layer.
// Another group joins by merging its sub-router at its place in build_node_router.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node/context.hpp"
#include "routes/health/health.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::server::node::sign_in {
class WaCertStore;
}  // namespace fenra::server::node::sign_in

namespace fenra::server::compose {


// GET /v1/vocabulary.
http::Router vocabulary_router();
// Logs every answer with status 400 to 599 with its method, URI (path and query), status and
// error body (invalid UTF-8 replaced in the log only); a body over 65,536 bytes is logged as
// unreadable and the client gets the status with an empty body. Other answers pass untouched.
inline constexpr std::size_t kErrorBodyLimit = 65'536;
http::Layer log_error_responses();

http::Router build_node_router(const node::NodeRouterParts& parts);

// What answers on `port`, and the start error text built from the probe's verdict.
std::string probe_port_failure(std::uint16_t port, const std::string& own_key_id);
// The verdict word and holder text for a /health body (or none when nothing answered).
struct ProbeVerdict {
  std::string word;
  std::string holder;
  std::string advice;
};
ProbeVerdict judge_probe(const std::optional<std::string>& body, const std::string& own_instance_id,
                         const std::string& own_key_id);

}  // namespace fenra::server::compose
