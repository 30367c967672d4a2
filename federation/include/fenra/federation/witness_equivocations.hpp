#pragma once

// The evidence of a peer's witness equivocations: the hard-case marker recorded for each proven
// conflict, and the read-back record that pairs an equivocation with the stored witnesses that
// hold its two roots and its marker.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/hard_case_event.hpp"
#include "fenra/records/wholeness_witness.hpp"

namespace fenra::federation {

// One equivocation of a peer with its evidence.
struct WitnessEquivocationRecord {
  std::string peer_id;
  std::uint64_t epoch_id = 0;
  std::vector<std::string> claim_namespaces;  // the equivocation's namespace set
  std::string root_a;                         // 64 lower-case hexadecimal digits
  std::string root_b;
  // Every stored witness of the peer that holds root_a or root_b under this epoch and namespace
  // set, in the order the corpus lists them.
  std::vector<records::StoredWitness> witnesses;
  std::optional<records::HardCaseEvent> hard_case;  // none until a reclassification recorded it

  bool operator==(const WitnessEquivocationRecord&) const = default;
};

// The root as 64 lower-case hexadecimal digits.
std::string witness_root_hex(const records::MerkleRoot& root);

// The marker of one equivocation: kind "witness_equivocation", event id "witness_equivocation",
// the peer, the epoch in decimal and the two roots joined by ':' (no namespace set and no time,
// so a re-scan finds the same id), target the peer, no subject, detail the proof scalars.
records::HardCaseEvent witness_equivocation_event(const records::WitnessEquivocation& proof,
                                                  base::Instant emitted_at);

}  // namespace fenra::federation
