#pragma once

// The canonical delivery targets: the founding bootstrap servers of this node's own directory,
// admitted only when their key record reads back, and primed on the edge's mesh transport with
// the destination their directory binding names, so the edge reaches them by explicit hash
// without waiting for an announce. Federation delivery runs it at start and on every reprime;
// node boot runs the same prime once its edge is up.
//
// One target's trouble never fails the seeding: it is logged and that step is skipped for the
// target. Only an unreadable canonical list fails it. Blocking; any thread.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "node/delivery/canonical_readers.hpp"

namespace fenra::engine {
struct EngineServices;
}
namespace fenra::records {
struct TransportDestination;
}
namespace fenra::edge::transport {
class MeshTransport;
}

namespace fenra::server::loops::delivery {

struct MeshBinding {
  std::array<std::uint8_t, 16> destination_hash{};
  std::array<std::uint8_t, 32> transport_key{};
};

// What the prime needs of the edge's mesh transport.
struct PrimeTransport {
  std::function<bool(const std::string& key_id)> knows_peer;
  std::function<void(const std::string& key_id, const MeshBinding& binding)>
      remember_peer_destination;
};

// Over a live mesh transport: a peer is known when it holds a binding; a remembered destination
// is rooted.
PrimeTransport prime_transport_of(edge::transport::MeshTransport& mesh);

// Each key id once, in order of first appearance.
std::vector<std::string> unique_key_ids(const std::vector<CanonicalHint>& hints);

// The first "reticulum" row that carries a transport key, decoded; none without such a row.
// Throws base::Error with the decode failure's text.
std::optional<MeshBinding> check_reticulum_destination(
    const std::vector<records::TransportDestination>& rows);

struct SeedInputs {
  const engine::EngineServices* services = nullptr;
  std::string node_key_id;
  // None: the edge has no mesh transport, and nothing is primed.
  std::optional<PrimeTransport> transport;
  // The allegiance carry over the admitted targets; logs its own outcomes, never throws. Unset:
  // not run.
  std::function<void(const std::vector<std::string>& admitted)> carry_allegiance;
};

// The admitted canonical key ids, in canonical order; never this node. Throws when the
// canonical records cannot be read.
std::vector<std::string> seed_canonical_targets(const SeedInputs& inputs);

}  // namespace fenra::server::loops::delivery
