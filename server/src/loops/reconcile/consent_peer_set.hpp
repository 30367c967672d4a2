#pragma once

// The peers this node replicates with, derived afresh from its consent objects on every pass:
// the consent peers of each key the node acts as, plus the other nodes of its owners, less the
// peers a withdraws-arbitrage check refuses and those whose keys the directory does not hold.
// The edge's runtime is then converged to exactly those peers. Blocks on the directory; runs
// on the reconcile pass's thread and holds no lock of its own.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::edge::replication {
enum class EnvelopeKind : std::uint8_t;
}

namespace fenra::server::loops::reconcile {

using PeerEntries = std::vector<std::pair<std::string, edge::replication::EnvelopeKind>>;

struct ConsentPeerInputs {
  const federation::FederationDirectory* directory = nullptr;
  // The keys the node acts as, the pass's node key first, each once.
  std::vector<std::string> node_key_ids;
  // The refusal's display text for a peer the arbitrage rule refuses now; none lets it through.
  std::function<std::optional<std::string>(const std::string& peer)> arbitrage_refusal;
  // The runtime's set_peers; throws when the runtime has shut down.
  std::function<void(const PeerEntries&)> set_peers;
};

// The admitted consent peers, ascending. A failed consent-peer read throws and leaves the
// runtime untouched; a failed set_peers throws "replication set_peers failed to converge: ...".
std::set<std::string> converge_consent_peers(const ConsentPeerInputs& inputs);

}  // namespace fenra::server::loops::reconcile
