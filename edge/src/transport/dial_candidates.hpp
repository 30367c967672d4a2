#pragma once

// The Reticulum destinations through which a peer named by its federation key id may be
// dialled, most trusted first: the destination the peer itself announced (its binding), the
// explicit-hash destination of its federation key, and its named destination ("fenra.edge")
// computed from its transport public key. The send settles among them by routability.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/edge/transport/peer_bindings.hpp"

namespace fenra::edge::transport {

// Declaration order is the candidates' order of trust.
enum class DialCandidateKind : std::uint8_t { Cached = 0, ExplicitHash = 1, ComputedNamed = 2 };
// "cached", "explicit_hash", "computed_named".
std::string_view dial_candidate_word(DialCandidateKind kind) noexcept;

struct DialCandidate {
  DialCandidateKind kind = DialCandidateKind::Cached;
  MeshDestination destination{};
  // The Ed25519 half of the peer's transport public key: what the dial checks the link's proof
  // against. All zero for a binding that came without the peer's transport key.
  std::array<std::uint8_t, 32> transport_ed25519_key{};
  bool operator==(const DialCandidate&) const = default;
};

// Keys the node knows for a key id, answered at once (no directory wait). Any thread.
class PeerKeySource {
 public:
  virtual ~PeerKeySource() = default;
  // X25519 then Ed25519.
  virtual std::optional<std::array<std::uint8_t, 64>> transport_public_key_of(
      std::string_view key_id) const = 0;
  virtual std::optional<std::array<std::uint8_t, 32>> federation_ed25519_key(
      std::string_view key_id) const = 0;
};

// The named destination ("fenra" / "edge") of the identity with this transport public key;
// none when its Ed25519 half is not a curve point.
std::optional<MeshDestination> edge_named_destination(
    const std::array<std::uint8_t, 64>& transport_public_key);

// The candidates of `key_id`, a subsequence of cached, explicit_hash, computed_named with no
// destination twice (the more trusted kind kept). Takes the table's lock for the lookup only;
// `keys` may be null. Empty: the key id is not addressable over the mesh now.
std::vector<DialCandidate> resolve_dial_candidates(const PeerTable& peers,
                                                   const PeerKeySource* keys,
                                                   std::string_view key_id);

// The candidate a dial goes to (its index), `has_path[i]` telling whether the path table holds
// a path to candidate i: routable candidates first (cached, then computed_named, then
// explicit_hash), then by kind (cached, explicit_hash, computed_named), the earlier in the
// list on a tie. None for an empty list.
std::optional<std::size_t> choose_dial_candidate(const std::vector<DialCandidate>& candidates,
                                                 const std::vector<bool>& has_path);

// "kind:<32 hex digits>", with " (path)" when the path table holds a path to it.
std::string describe_candidate(const DialCandidate& candidate, bool has_path);

}  // namespace fenra::edge::transport
