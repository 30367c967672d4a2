#pragma once

// The agent anchored to its human: on a split home (the engine signs as the agent, the pinned
// node signer is another key) the owner's pen runs the login ceremony that makes the agent, and
// this node, occurrences of the owner, so consent read for the agent resolves to the person.
// Idempotent: once the owner steward-binds the agent, holds it as an occurrence, and no
// occurrence of the owner under the node key carries another device class, it does nothing.
//
// The guards: the pen must be the identity its mint named and must be the node's owner, or
// nothing is signed. Nothing is written before the content-KEM identity is loaded (created on
// first use) and nothing signed before the ceremony.
//
// Blocking: directory, blob-store and seed-file reads on the calling thread (async callers go
// through the blocking pool). No state and no lock of its own; the node signer pin and the user
// seed registration are set-once process values, only read here.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "node/identity_pins.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/self_at_login.hpp"
#include "fenra/federation/blob_storage.hpp"

namespace fenra::engine {
class EngineHandle;
}
namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::records {
class LocalSigner;
}

namespace fenra::server::boot {

inline constexpr std::string_view kNodeKeyTarget = "fenra_server::node_key";

struct NothingToAnchor {
  bool operator==(const NothingToAnchor&) const = default;
};
struct AgentAnchored {
  std::string bilateral_pair_id;  // "fold:{owner_key_id}:{agent_key_id}"
  bool operator==(const AgentAnchored&) const = default;
};
struct AnchorFailed {
  std::string error;
  bool operator==(const AnchorFailed&) const = default;
};
using AnchorOutcome = std::variant<NothingToAnchor, AgentAnchored, AnchorFailed>;

// What the ceremony reports back for the anchoring event.
struct LoginCeremonyReport {
  bool delegation_promoted = false;
  std::uint64_t occurrences_published = 0;
  std::uint64_t occurrences_local_only = 0;
};

struct AgentAnchorSides {
  // The engine's federation key id; throws with why it cannot be derived.
  std::function<std::string()> agent_key_id;
  std::optional<node::NodeSignerPin> node_signer;
  std::shared_ptr<const federation::FederationDirectory> directory;
  // The user-role stewards of a key; throws the directory's error.
  std::function<std::vector<std::string>(const std::string&)> stewards_of;
  // The class this node's occurrence of its owner carries.
  std::string device_class;
  // The registered user seed folder and base alias; none when this process registered none.
  std::optional<std::pair<std::filesystem::path, std::string>> user_seeds;
  // This node's content-KEM public keys, created on first use; throws.
  std::function<federation::ContentKemPublicKeys()> content_kem;
  // The login ceremony under the pen; throws.
  std::function<LoginCeremonyReport(std::shared_ptr<const records::LocalSigner> pen,
                                    const engine::SelfAtLoginRequest& request)>
      ceremony;
};

// The key id of the pinned node signer: its label when that already is the key's key id, else
// the label's key id for the key.
std::string node_signer_key_id(const node::NodeSignerPin& pin);

AnchorOutcome anchor_agent_occurrence(const AgentAnchorSides& sides);

// The engine's login ceremony authored as the owner: the pen is the signing identity over
// `services`' directory, while the key grants of the self-content cascade are signed by
// `grant_signer` (the node's own identity). Throws what the ceremony throws.
LoginCeremonyReport login_ceremony_as_owner(const engine::EngineServices& services,
                                            const federation::BlobStorage& storage,
                                            const records::LocalSigner* grant_signer,
                                            std::shared_ptr<const records::LocalSigner> pen,
                                            const engine::SelfAtLoginRequest& request);

// The sides over a running engine: its backend directory and blob store, the process pins and
// registration, and the engine's own login ceremony run with the pen as the signing identity.
AgentAnchorSides engine_anchor_sides(const engine::EngineHandle& engine);
AnchorOutcome anchor_agent_occurrence(const engine::EngineHandle& engine);

}  // namespace fenra::server::boot
