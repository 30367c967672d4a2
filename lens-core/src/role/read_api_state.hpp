#pragma once

// The read API's one error answer and the signed-request gate. Handlers are plain functions of
// the request: every engine read is synchronous, so the routes run on the runtime's blocking pool.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fenra/lens/read_api_router.hpp"
#include "fenra/server/http/message.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::lens {

struct ApiError {
  int status = 500;
  std::string code;
  std::optional<std::string> detail;

  // {"error": code, "detail": detail or null}, content-type application/json.
  server::http::Response response() const;
};

// The gate in front of every read API route: the signing headers, the engine, the hybrid
// signature over the empty message by a key of the engine's federation directory, the allow
// list. The gate holds its own copy of the state.
server::http::Layer signed_request_gate(ReadApiState state);

}  // namespace fenra::lens
