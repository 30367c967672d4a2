// The interface's own bodies of the witness equivocation evidence, shared by every implementor:
// check_witness_equivocation re-classifies one peer's stored witnesses and records a marker per
// equivocation; list_witness_equivocations reads the equivocations back with the witnesses that
// hold their roots and the markers recorded so far. Neither reconciles, rewrites or removes a
// witness: both conflicting rows stay in the corpus.
//
// Directory errors propagate unchanged; a stored root that does not read back fails the whole
// comparison (WitnessAdmit MalformedRoot) before anything is recorded. Threads: the caller's; no
// lock of its own, each store call awaited before the next.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/rules/wholeness_witnesses.hpp"
#include "fenra/federation/witness_equivocations.hpp"
#include "fenra/records/hard_case_event.hpp"
#include "fenra/records/wholeness_witness.hpp"

namespace fenra::federation {

namespace {

namespace json = base::json;

constexpr std::string_view kKind = "witness_equivocation";

std::vector<std::string> namespace_set(std::vector<std::string> namespaces) {
  std::sort(namespaces.begin(), namespaces.end());
  namespaces.erase(std::unique(namespaces.begin(), namespaces.end()), namespaces.end());
  return namespaces;
}

}  // namespace

std::string witness_root_hex(const records::MerkleRoot& root) {
  return base::hex_encode(std::span<const std::uint8_t>(root.data(), root.size()));
}

records::HardCaseEvent witness_equivocation_event(const records::WitnessEquivocation& proof,
                                                  base::Instant emitted_at) {
  const std::string root_a = witness_root_hex(proof.root_a);
  const std::string root_b = witness_root_hex(proof.root_b);
  const std::string epoch = std::to_string(proof.epoch_id);
  json::Array namespaces;
  for (const std::string& each : proof.claim_namespaces) namespaces.emplace_back(each);
  records::HardCaseEvent event;
  event.event_id =
      std::string(kKind) + ":" + proof.peer_id + ":" + epoch + ":" + root_a + ":" + root_b;
  event.kind = std::string(kKind);
  event.target_key_id = proof.peer_id;
  // Members in key order, the order every store reads a detail back in.
  event.detail = json::Value(json::Object{
      {"claim_namespaces", json::Value(std::move(namespaces))},
      {"epoch_id", json::Value(json::Number{epoch})},
      {"peer_id", json::Value(proof.peer_id)},
      {"root_a", json::Value(root_a)},
      {"root_b", json::Value(root_b)},
  });
  event.emitted_at = emitted_at;
  return event;
}

records::WitnessVerdict FederationDirectory::check_witness_equivocation(
    std::string_view peer_id, const base::Instant& now) const {
  const records::WitnessVerdict verdict =
      rules::compare_stored_witnesses(list_wholeness_witnesses_for_peer(peer_id));
  if (verdict.kind != records::WitnessVerdict::Kind::Equivocation) return verdict;
  // Markers are keyed by the equivocation alone: a repeated scan records nothing new and the
  // first emitted_at stands; a scan cut short by a failed store is completed by the next one.
  for (const records::WitnessEquivocation& proof : verdict.equivocations) {
    record_hard_case(witness_equivocation_event(proof, now));
  }
  return verdict;
}

std::vector<WitnessEquivocationRecord> FederationDirectory::list_witness_equivocations(
    std::string_view peer_id) const {
  const std::vector<records::StoredWitness> rows = list_wholeness_witnesses_for_peer(peer_id);
  const records::WitnessVerdict verdict = rules::compare_stored_witnesses(rows);
  if (verdict.kind != records::WitnessVerdict::Kind::Equivocation) return {};
  const std::vector<records::HardCaseEvent> markers =
      list_hard_case_events(std::string(kKind), std::nullopt);
  std::vector<WitnessEquivocationRecord> out;
  out.reserve(verdict.equivocations.size());
  for (const records::WitnessEquivocation& proof : verdict.equivocations) {
    WitnessEquivocationRecord record;
    record.peer_id = proof.peer_id;
    record.epoch_id = proof.epoch_id;
    record.claim_namespaces = namespace_set(proof.claim_namespaces);
    record.root_a = witness_root_hex(proof.root_a);
    record.root_b = witness_root_hex(proof.root_b);
    record.witnesses = rules::witnesses_of_equivocation(rows, proof);
    // Only the id of the marker matters here, so the instant is immaterial.
    const std::string id = witness_equivocation_event(proof, base::Instant{}).event_id;
    const auto marker =
        std::find_if(markers.begin(), markers.end(),
                     [&](const records::HardCaseEvent& e) { return e.event_id == id; });
    if (marker != markers.end()) record.hard_case = *marker;
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace fenra::federation
