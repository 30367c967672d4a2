// The comparison of stored wholeness witnesses: one body for every store. The named peers'
// corpora (every peer's when none is named) are read in the order given, concatenated and
// classified by the shared rule; a row whose root does not read fails the whole comparison.
// Directory errors propagate unchanged.

#include <optional>
#include <string>
#include <vector>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/rules/wholeness_witnesses.hpp"
#include "fenra/records/wholeness_witness.hpp"

namespace fenra::federation {

records::WitnessVerdict FederationDirectory::compare_wholeness_witnesses(
    const std::optional<std::vector<std::string>>& peer_ids) const {
  const std::vector<std::string> peers = peer_ids ? *peer_ids : list_witness_peer_ids();
  std::vector<records::StoredWitness> rows;
  for (const std::string& peer : peers) {
    std::vector<records::StoredWitness> corpus = list_wholeness_witnesses_for_peer(peer);
    rows.insert(rows.end(), std::make_move_iterator(corpus.begin()),
                std::make_move_iterator(corpus.end()));
  }
  return rules::compare_stored_witnesses(rows);
}

}  // namespace fenra::federation
