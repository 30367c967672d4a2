#pragma once

// This node as a content occurrence of its owner: the identity occurrence that carries the
// node's content-KEM public keys (X25519 and ML-KEM-768), through which the data keys of self
// and family content are wrapped to this node. Without it a self or family write finds no
// reader here and refuses as readable by nobody. One procedure makes the occurrence exist,
// corrects its device class and migrates one published with other public keys; the drive's
// writes, every self room tick and the chat sends all call it before they seal.
//
// The occurrence's key is the node key id (the pinned wire identity, else the engine signer's
// key id). When the engine signs under another key (an install whose actor and node keys are
// split), the occurrence still names the node key: the owner binding names the node.
//
// Blocking: the key-id derivation, the content-KEM load, the directory reads and the writes all
// block the calling thread (async callers go through the blocking pool). No state of its own;
// what it leaves is in the directory and the blob store, so a second run answers
// AlreadyCurrent.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fenra/base/instant.hpp"
#include "fenra/records/node_outcomes.hpp"

namespace fenra::engine {
class EngineHandle;
struct EngineServices;
}  // namespace fenra::engine
namespace fenra::federation {
class BlobStorage;
class FederationDirectory;
}  // namespace fenra::federation
namespace fenra::records {
class LocalSigner;
}

namespace fenra::server::node {

inline constexpr std::string_view kBackendTarget = "fenra_server::backend";
inline constexpr std::string_view kEdgeOccurrenceTarget = "fenra_edge::content_occurrence";
inline constexpr std::string_view kNoReadBackend =
    "this Engine has no read-capable backend (expected SQLite or PostgreSQL)";
// The class this node's occurrence of its owner carries. Self content is wrapped to personal
// devices only, and this node reads its owner's self room, so the class is a personal one
// whatever the host reports of itself.
inline constexpr std::string_view kOwnOccurrenceClass = "laptop";

// What the procedure works with; every member is shared or copied for the call.
struct ContentOccurrenceSides {
  std::shared_ptr<const federation::FederationDirectory> directory;
  // The blob store of the read-capable backend: it holds the content-KEM identity.
  std::shared_ptr<const federation::BlobStorage> storage;
  // The key id the engine signs as; throws when it cannot be derived (the engine key is then
  // taken as absent).
  std::function<std::string()> engine_key;
  // The node key id; throws with why it cannot be resolved.
  std::function<std::string()> node_key_id;
  // The signer whose key id is the node key id; null when this process holds none, and then
  // the occurrence is kept as a local row only (this node reads; no other node learns of it).
  std::shared_ptr<const records::LocalSigner> node_signer;
  std::string device_class;  // kOwnOccurrenceClass on a node
  std::function<base::Instant()> clock;
  // Called after a signed occurrence was stored, so replication carries it soon; may be unset.
  std::function<void(std::string_view reason)> kick;
};

// The occurrence provisioned and what the procedure did to it (the `how` of the callers' log
// events, in its debug text).
struct ProvisionedOccurrence {
  std::string occurrence;
  records::ContentOccurrenceOutcome outcome;
  bool operator==(const ProvisionedOccurrence&) const = default;
};

// The procedure itself; the error text of the step that failed otherwise.
std::variant<ProvisionedOccurrence, std::string> provision_content_occurrence(const ContentOccurrenceSides& sides,
                                                                              const std::string& owner_key_id);

// The node key id: the pinned wire identity, else the key id derived from the engine's signer.
// Throws std::runtime_error "resolve this node's derived key id: {cause}".
std::string derived_node_key_id(const engine::EngineServices& services);

// The sides over a running engine (copies of its shared parts: they may outlive the call); `kNoReadBackend` (thrown as std::runtime_error) for an
// engine over memory.
ContentOccurrenceSides engine_occurrence_sides(const engine::EngineHandle& engine,
                                               std::function<void(std::string_view)> kick = nullptr);

// `provision_content_occurrence` on the engine's read-capable backend for the owner.
std::variant<ProvisionedOccurrence, std::string> provision_owner_content_occurrence(
    const engine::EngineHandle& engine, const std::string& owner_key_id,
    std::function<void(std::string_view)> kick = nullptr);

}  // namespace fenra::server::node
