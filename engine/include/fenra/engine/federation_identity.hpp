#pragma once

// What ties the running node to its own key id beyond deriving it (key_id.hpp): the store's
// node-key-id slot, the attester identity of holder claims, and the read rule of local-tier
// rows.
//
// The slot lives in each store backend, in memory only, under its "node_key_id lock"; it is
// empty when a store opens. The member-device re-wrap of community keys reads it to tell which
// epochs this node minted, so every engine door that needs the node key first calls
// ensure_node_key_id. Two threads may fill it at once; both write the same value.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/error.hpp"

namespace fenra::records {
class LocalSigner;
}

namespace fenra::engine {
struct EngineServices;
}

namespace fenra::engine {

// The store's writer of the slot: replaces the key id held under the backend's
// "node_key_id lock" (SQLite, PostgreSQL or memory store, by the engine's backend).
using SetNodeKeyId = std::function<void(const std::string& key_id)>;

// Fills the slot when it is empty; never fails its caller and never waits on a device. A
// software key answers at once: its key id is derived and stored. A hardware-held key answers
// only by going to its device, which a door may not wait for: the slot stays empty, a DEBUG
// event "from_shared: the signer answers asynchronously; the #916 doors derive the node key
// lazily" is logged, and a later door, a key registration or another caller of the store's
// setter fills it. A derivation that fails logs WARN "from_shared: no node key for the shared
// backend; the #916 doors derive it lazily" with `error`. Target `fenra_persist::engine`.
void ensure_node_key_id(const EngineServices& services, const SetNodeKeyId& set_node_key_id);

// The attester of this node's holder claims.
struct LocalAttesterIdentity {
  std::string key_id;
  // The signer of the post-quantum half; null when the node holds no ML-DSA-65 identity, in
  // which case the callers refuse federation-tier announcements.
  std::shared_ptr<const records::LocalSigner> pqc_signer;
};

// The derivation failed; what() is "local derived key id: {error}".
class LocalAttesterError : public base::Error {
 public:
  enum class Kind : std::uint8_t { DerivedKeyId };
  explicit LocalAttesterError(std::string_view cause);
  Kind kind() const noexcept { return Kind::DerivedKeyId; }
};

// Throws LocalAttesterError.
LocalAttesterIdentity local_attester_identity(const EngineServices& services);

// Whether a row may be returned to a reader of this node: a row of tier exactly "local" only
// when the store knows its node key id and the row's attester equals it byte for byte; rows of
// every other tier always.
bool local_tier_visible(std::optional<std::string_view> node_key_id, std::string_view tier,
                        std::string_view attester_key_id);

}  // namespace fenra::engine
