// MemoryDirectory: the signed location proof write. Settlement and admission run first, with
// no lock; then one hold of the backend lock checks that the subject key is held and that no
// proof is held under (subject_key_id, asserted_at), stores the signed parts and the row under
// that key and stamps the row; the wire index refresh follows the hold. A held proof is never
// replaced: a second proof of one instant is refused, as the relational stores' insert is.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "directory/stamps.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/location_proof.hpp"
#include "fenra/store/common/location_proof_write.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

namespace {

constexpr std::string_view kProofKind = "LocationProof";

std::string stamp_key(const records::LocationProof& proof) {
  return proof.subject_key_id + '\n' + proof.persist_row_hash;
}

// The next arrival stamp of a proof: the greatest recorded stamp of the proofs held (a proof
// without one counting with its asserted_at), stepped past `now`.
base::Instant next_proof_stamp(const MemoryState& state, base::Instant now) {
  std::vector<std::string> keys;
  keys.reserve(state.location_proofs.size());
  for (const auto& [key, proof] : state.location_proofs) keys.push_back(stamp_key(proof));
  std::vector<RowTimestamp> seeds;
  seeds.reserve(keys.size());
  std::size_t i = 0;
  for (const auto& [key, proof] : state.location_proofs) {
    seeds.push_back({keys[i++], proof.asserted_at});
  }
  return latest_row_instant(state, kProofKind, seeds, now);
}

}  // namespace

void MemoryDirectory::put_location_proof(const records::SignedLocationProof& proof) const {
  const std::optional<records::LocationProof> admitted =
      admit_offered_location_proof(*this, proof, backend_->now());
  if (!admitted) return;
  const records::LocationProof& row = *admitted;
  backend_->with_state([&](MemoryState& state) {
    if (!state.key_records.contains(row.subject_key_id)) {
      throw records::FederationError::invalid_argument(
          "subject_key_id " + row.subject_key_id + " does not exist in federation_keys");
    }
    const std::pair<std::string, base::Instant> key{row.subject_key_id, row.asserted_at};
    if (state.location_proofs.contains(key)) {
      throw records::FederationError::backend(
          "insert location_proof: duplicate key: federation_location_proofs row (" +
          row.subject_key_id + ", " + base::format_rfc3339(row.asserted_at) + ") already exists");
    }
    state.location_proof_signatures.insert_or_assign(
        key, LocationProofSignature{proof.authority_key_id, proof.scrub_signature_classical,
                                    proof.scrub_signature_pqc});
    const base::Instant stamp = next_proof_stamp(state, backend_->now());
    state.location_proofs.insert_or_assign(key, row);
    memory_table_upsert(state, kProofKind, stamp_key(row), stamp);
  });
  // Outside the hold; the index logs and absorbs its own failures.
  backend_->upsert_signed_wire_index(kProofKind, location_proof_record_key(row),
                                     store::wire_content_hash_source(*this));
}

}  // namespace fenra::store::memory
