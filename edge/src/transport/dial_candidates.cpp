/*
 * Works out the mesh destinations at which a peer might be dialled, then picks one. Resolving
 * gathers them from the locked peer table and from the key source and drops repeats; choosing
 * weighs each kind against a parallel list that says which destinations have a path. The two lists
 * are matched by index, so the path list must follow the order of the candidates.
 */
#include "transport/dial_candidates.hpp"

#include <algorithm>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/hash.hpp"

namespace fenra::edge::transport {

namespace {

std::array<std::uint8_t, 32> ed25519_half(const std::array<std::uint8_t, 64>& key) {
  std::array<std::uint8_t, 32> out{};
  std::copy(key.begin() + 32, key.end(), out.begin());
  return out;
}

}  // namespace

std::string_view dial_candidate_word(DialCandidateKind kind) noexcept {
  switch (kind) {
    case DialCandidateKind::Cached:
      return "cached";
    case DialCandidateKind::ExplicitHash:
      return "explicit_hash";
    case DialCandidateKind::ComputedNamed:
      break;
  }
  return "computed_named";
}

// Hashes 26 bytes, the first 10 of the name's SHA-256 followed by the identity hash, and keeps as
// many leading digest bytes as a destination holds. Without an identity hash there is no
// destination.
std::optional<MeshDestination> edge_named_destination(
    const std::array<std::uint8_t, 64>& transport_public_key) {
  const auto identity = identity_hash_of(transport_public_key);
  if (!identity) return std::nullopt;
  static constexpr std::string_view kName = "fenra.edge";
  const auto name_digest =
      crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(kName.data()), kName.size()));
  std::array<std::uint8_t, 26> material{};
  std::copy_n(name_digest.begin(), 10, material.begin());
  std::copy(identity->begin(), identity->end(), material.begin() + 10);
  const auto digest = crypto::sha256(material);
  MeshDestination out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

std::vector<DialCandidate> resolve_dial_candidates(const PeerTable& peers,
                                                   const PeerKeySource* keys,
                                                   std::string_view key_id) {
  std::vector<DialCandidate> found;
  found.reserve(3);
  {
    // The lock spans only the table lookup, whose results are copied out; the hashing and key
    // lookups below run without it.
    std::lock_guard lock(peers.mutex);
    if (const auto it = peers.peers.find(key_id); it != peers.peers.end())
      found.push_back({DialCandidateKind::Cached, it->second.destination,
                       ed25519_half(it->second.transport_public_key)});
  }
  // A federation key alone names no destination: every other candidate needs the transport key.
  if (keys) {
    if (const auto transport_key = keys->transport_public_key_of(key_id)) {
      if (const auto federation = keys->federation_ed25519_key(key_id)) {
        // This destination comes from the federation key, yet the candidate still carries the half
        // taken from the transport key.
        const auto digest = crypto::sha256(*federation);
        MeshDestination dest{};
        std::copy_n(digest.begin(), dest.size(), dest.begin());
        found.push_back({DialCandidateKind::ExplicitHash, dest, ed25519_half(*transport_key)});
      }
      if (const auto named = edge_named_destination(*transport_key))
        found.push_back({DialCandidateKind::ComputedNamed, *named, ed25519_half(*transport_key)});
    }
  }
  std::vector<DialCandidate> kept;
  kept.reserve(found.size());
  for (const auto& candidate : found) {
    // The first occurrence wins, so if all three kinds agree on one destination, only Cached is
    // left.
    const bool seen = std::any_of(kept.begin(), kept.end(), [&](const DialCandidate& k) {
      return k.destination == candidate.destination;
    });
    if (!seen) kept.push_back(candidate);
  }
  return kept;
}

std::optional<std::size_t> choose_dial_candidate(const std::vector<DialCandidate>& candidates,
                                                 const std::vector<bool>& has_path) {
  using K = DialCandidateKind;
  struct Rule {
    bool needs_path;
    K kind;
  };
  // A routable destination beats a more trusted one the node has no path to.
  static constexpr Rule kRules[] = {{true, K::Cached},        {true, K::ComputedNamed},
                                    {true, K::ExplicitHash},  {false, K::Cached},
                                    {false, K::ExplicitHash}, {false, K::ComputedNamed}};
  // Rules form the outer loop, so kind and path outrank list position. If only the computed
  // candidate has a path, the second rule returns it ahead of a cached one; if none has a path,
  // the fourth rule returns the cached one.
  for (const Rule& rule : kRules) {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      // A path list shorter than the candidates reads as no path for the rest.
      const bool path = i < has_path.size() && has_path[i];
      if (candidates[i].kind == rule.kind && (path || !rule.needs_path)) return i;
    }
  }
  return std::nullopt;
}

std::string describe_candidate(const DialCandidate& candidate, bool has_path) {
  std::string text(dial_candidate_word(candidate.kind));
  text += ':';
  text += base::hex_encode(candidate.destination);
  if (has_path) text += " (path)";
  return text;
}

}  // namespace fenra::edge::transport
