#pragma once

// What the mesh transport's receive side does for a frame that the link's own tables do not
// attribute, or attribute to a peer whose binding fails the gate.
//
// The bootstrap door: a replication deliver of self-authenticating rows (keys, identity
// occurrences, transport destinations) names key ids. When the link is attributed to nobody, the
// transport identity the link proved is compared with the transport binding each named key
// holds (the live one in the peers map, else the one the durable store holds); the first key
// whose binding carries exactly that identity gets the link. A row only names a key: it is the
// link's proof of the transport identity and the binding held for the key, never the row, that
// binds, so a forged or relayed row binds nothing.
//
// The not-attributed diagnostics: a frame whose claimed peer fails the gate reports the
// operands of the failure and, when the durable store roots the very transport identity the
// link proved while the live binding is still Advisory, heals the live binding in place (tier,
// owns_key and the larger epoch; nothing durable, no new binding). Trust never crosses
// identities: a store that roots another identity only warns.
//
// Threads: the pure functions may run anywhere. The context's peer table lock is taken for one
// lookup or one in-place update at a time and never held across a directory call.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/edge/transport/peer_bindings.hpp"

namespace fenra::edge {
class LogThrottle;
struct EdgeMetrics;
}  // namespace fenra::edge

namespace fenra::edge::transport {

struct TransportBindingMemo;

// The key ids an FRPL deliver of kind key (each row's record.key_id), identity_occurrence or
// transport_destination (each row's attesting_key_id) names: sorted, without duplicates,
// rows whose field cannot be read skipped. None for any other frame, message or kind.
std::optional<std::vector<std::string>> named_keys_of_frame(std::span<const std::uint8_t> frame);

enum class BindingSource : std::uint8_t { PeersMap, StoredTransportDestination };
// "peers_map", "stored_transport_destination".
std::string_view binding_source_name(BindingSource source) noexcept;

struct TransportBindingRecord {
  std::string key_id;
  std::array<std::uint8_t, 64> transport_public_key{};  // X25519 then Ed25519
  BindingSource source = BindingSource::PeersMap;
};

struct DoorDecision {
  enum class Kind : std::uint8_t { NotApplicable, Attributed, Unbound };
  Kind kind = Kind::NotApplicable;
  std::string key_id;  // Attributed only
  BindingSource source = BindingSource::PeersMap;
};
// "not_applicable", "attributed", "unbound": also the keys of the door's outcome counter.
std::string_view door_decision_word(DoorDecision::Kind kind) noexcept;

// Not applicable when the link is attributed, proved no identity, or the frame named no keys;
// else the first record whose identity hash equals the link's (both present) decides.
DoorDecision bootstrap_door_decision(
    bool link_attributed, const std::optional<std::array<std::uint8_t, 64>>& link_public_keys,
    const std::optional<std::vector<TransportBindingRecord>>& records);

// Each record as "key=identity hash in lower-case hex" ("-" for an absent hash), comma-separated.
std::string compared_bindings_text(const std::vector<TransportBindingRecord>& records);

// What the door and the diagnostics reach. The directory, the memo and the metrics may be
// null; the throttle is the per-peer throttle of the attribution warnings.
struct AttributionContext {
  PeerTable& peers;
  const RootingDirectory* directory = nullptr;
  TransportBindingMemo* memo = nullptr;
  EdgeMetrics* metrics = nullptr;
  LogThrottle& throttle;
  // Under a Strict hybrid policy a heal needs every link of the chain to carry its post-quantum
  // key and scrub.
  bool strict_hybrid = true;
};

// For each named key in order: the live binding when its transport key is not all zero, else
// the durable store's; a key with neither contributes nothing.
std::vector<TransportBindingRecord> collect_door_bindings(const AttributionContext& context,
                                                          const std::vector<std::string>& keys);

// The door for one frame: when the frame named keys, decides (collecting the bindings only
// for an unattributed link), counts and logs the decision when the link's identity is known,
// and returns the key the link is now attributed to on `attributed`. The caller binds the link.
std::optional<DoorDecision> run_bootstrap_door(
    const AttributionContext& context, std::string_view link, const std::optional<std::string>& claimed,
    const std::optional<std::array<std::uint8_t, 64>>& link_public_keys,
    const std::optional<std::vector<std::string>>& named_keys);

// A replication deliver of signed routes that arrives on a link claimed by `peer`, whose live
// binding owns its key id, and that carries the peer's own route: each such row goes to the
// rooting directory's admission as the frame arrives, before the gate judges this frame, and
// the memo forgets its answers for the peer. Frames of one link are handled in the order they
// came, so the peer's next frame is judged against the route it sent first; waiting for the
// replication apply instead would leave that frame, and every frame for the memo's three
// seconds, unattributed and dropped. True when a row was admitted (stored or already held).
bool admit_carried_own_route(const AttributionContext& context, std::string_view link,
                             const std::string& peer, std::span<const std::uint8_t> frame);

// The gate for a frame whose link resolved to `peer`: attributed only when the peer's live
// binding owns its key id (item 1) and a hybrid-verified signed route binds the peer to that
// binding's destination (item 2, asked through the memo when the context has one). Item 2
// failing, or no directory to ask it, is warned under the per-peer throttle (the peer key id,
// or "no-rooting-directory"); a missing binding or one that does not own its key is silent here.
bool attribution_gate(const AttributionContext& context, std::string_view link,
                      const std::string& peer);

// The `held_signed_route` text of an item-2 failure: "none", "read-error: <why>", or
// "dest=<hex> hybrid=<true|false> epoch=<n> provenance=<rooted|advisory>".
std::string held_signed_route_text(const StoredSignedRoute& held);

// The diagnostics of a frame whose claimed peer `peer` failed the gate on a link with
// destination `dest`. True when a heal attributes this frame to `peer` after all.
bool diagnose_not_attributed(const AttributionContext& context, std::string_view link,
                             const std::string& peer, const std::optional<MeshDestination>& dest);

}  // namespace fenra::edge::transport
