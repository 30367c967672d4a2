#pragma once

// The first-run claim, POST /v1/setup/root: the person at the node's console claims an
// unclaimed node with its one-time PIN, pins the node they mean, and hands over the
// owner-binding their own identity signed; the node stores it, creates the owner's ROOT
// identity "wa-root-{identity_key_id}" and answers a session. Loopback peers only.
//
// Claims run one at a time within the process (the claim lock covers the unclaimed check through
// the PIN's consumption), so two claims never both create a ROOT identity. Blocking.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "node/owner/agent_anchor.hpp"
#include "fenra/engine/engine_services.hpp"
#include "node/sign_in/claim_pin.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::server::node {
struct NodeRouterParts;
}
namespace fenra::server::node::sign_in {
class WaCertStore;
}  // namespace fenra::server::node::sign_in
namespace fenra::records {
class LocalSigner;
}

namespace fenra::server::routes::setup {

// What a claim made from another of the owner's devices leaves for the node's own host.
struct ClaimedSession {
  std::string claim_pin;
  std::string wa_id;
  std::chrono::steady_clock::time_point at;
};

struct SetupState {
  std::string node_key_id;
  std::string node_pubkey_b64;
  std::optional<std::filesystem::path> claim_pin_file;
  // The node's directory (the owner-binding is stored through its admission-gated write).
  engine::EngineServices services;
  std::shared_ptr<const node::sign_in::WaCertStore> store;
  std::shared_ptr<ClaimPinHolder> pin;
  // Guards the claim from its unclaimed check to the PIN's consumption.
  std::shared_ptr<std::mutex> claim_lock = std::make_shared<std::mutex>();
  std::shared_ptr<std::mutex> slot_lock = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<ClaimedSession>> claimed_session =
      std::make_shared<std::optional<ClaimedSession>>();
  // The owner's signer held on this host (its seed folder), or none; unset: never one here.
  std::function<std::shared_ptr<const records::LocalSigner>()> owner_pen;
  // Starts the receive-axis pull for the node without waiting for it (the owner's own rows
  // asked of the consent peers); unset: the claim starts none.
  std::function<void(const std::string& node_key_id)> receive_axis_pull;
  // Anchors the agent to the new owner (the login ceremony of a split home), awaited; unset:
  // the claim anchors nothing.
  std::function<boot::AnchorOutcome()> anchor_agent;
};

http::Response handle_root_claim(const SetupState& state, const http::Request& request);

// The setup group behind the loopback guard.
http::Router setup_router(SetupState state);
// What the group reads of the node's parts: its identity, its directory, its sign-in store and
// this run's PIN; none without a PIN, a sign-in store, a node signer or an engine.
std::optional<SetupState> setup_state_of(const node::NodeRouterParts& parts);

}  // namespace fenra::server::routes::setup
