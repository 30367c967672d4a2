#pragma once

// The read API's shared state, its one error answer, the signed-request gate and the route
// table. Handlers are plain functions of the request: every engine read is synchronous, so the
// routes run on the runtime's blocking pool.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fenra/lens/read_api.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace fenra::lens {

struct ReadApiState {
  std::string api_root;
  std::shared_ptr<const PeerAcl> peer_acl;
  std::shared_ptr<const engine::EngineHandle> engine;  // null: no engine
  std::shared_ptr<const std::function<bool()>> serve_fidelity;
  std::int32_t vantrel_calibration_version = 0;
};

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

// The seven routes under state.api_root, each behind the gate.
server::http::Router read_api_router(const ReadApiState& state);

}  // namespace fenra::lens
