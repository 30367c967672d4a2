#pragma once

// The lens read API's routes as a sub-router: seven signed GET routes under an API root, each
// behind the signed-request gate, over the engine's detection store. The lens node serves them on
// a listener of its own (read_api.hpp); the node server merges them into its own router and
// serves them on its read API listener. Light on purpose: the router type stays incomplete here.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fenra::engine {
class EngineHandle;
}
namespace fenra::server::http {
class Router;
}

namespace fenra::lens {

// Which signing keys may call the read API. Only AllowList restricts (by exact key id); the
// other kinds admit every key the gate verifies against the federation directory.
struct PeerAcl {
  enum class Kind { AllowAll, AllowList, FromDirectory } kind = Kind::AllowAll;
  std::vector<std::string> allow_list;
};

// What the routes read, shared by every request; the handles stay alive while the router does.
struct ReadApiState {
  std::string api_root;
  std::shared_ptr<const PeerAcl> peer_acl{};
  std::shared_ptr<const engine::EngineHandle> engine{};  // null: no engine
  // Asked once per request whether rows are served at summary-only fidelity; none: never.
  std::shared_ptr<const std::function<bool()>> serve_fidelity{};
  std::int32_t vantrel_calibration_version = 0;
};

// The seven routes under state.api_root, each behind the gate; they run on the blocking pool.
server::http::Router lens_read_api_router(const ReadApiState& state);

}  // namespace fenra::lens
