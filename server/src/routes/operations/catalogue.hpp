#pragma once

// GET /v1/operations: the compiled-in catalogue of the operator acts that the /v1/admin/ routes
// carry out, so a client can list them, pair each act with its reversal and learn which fields a
// commit carries. The catalogue is the same on every node and every call.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fenra/server/http/router.hpp"

namespace fenra::server::routes::operations {

struct OperationEntry {
  std::string_view op;
  std::string_view route;
  std::optional<std::int64_t> tier;  // null (preview) is not tier 0 (annotate)
  std::optional<std::string_view> scope;
  std::int64_t quorum;
  std::optional<std::string_view> reverses;
  bool reaches_substrate;
};

// The eleven rows, in catalogue order.
std::span<const OperationEntry> operations();

// The catalogue's JSON text: members in ascending key order, arrays in their given order.
const std::string& catalogue_json();

// Mounts GET /v1/operations (no state).
http::Router operations_router();

}  // namespace fenra::server::routes::operations
