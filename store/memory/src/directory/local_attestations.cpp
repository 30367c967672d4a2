// MemoryDirectory: the local-tier attestation write, one procedure behind both the insert and
// the upsert. Every check runs before the row is stored; the existence test, the replacement,
// the subject index, the stamp and the append run in one hold of the memory backend lock, so
// two concurrent upserts of one producer and dimension leave one row and an id is stored once.
// The signed wire index is not written: a local row is unsigned or signed only at the local tier.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "directory/attestation_citations.hpp"
#include "directory/attestation_stamps.hpp"
#include "directory/lists.hpp"
#include "directory/renditions.hpp"
#include "directory/stamps.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/federation/rules/local_attestation_gate.hpp"
#include "fenra/federation/rules/local_attestation_row.hpp"
#include "fenra/federation/rules/refusals.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

namespace {

constexpr std::string_view kAttestationKind = "Attestation";

}  // namespace

std::string MemoryDirectory::write_local_attestation(const records::LocalAttestationInput& input,
                                                     bool replace) const {
  const base::json::Value envelope = codecs::envelope_core_value(input.attestation_envelope);
  const std::string dimension =
      federation::rules::check_local_attestation_input(*this, input, envelope);
  const std::uint32_t withdraws_depth = backend_->withdraws_walk_depth();

  return backend_->with_state([&](MemoryState& state) {
    // Checks and the row first: a refusal here leaves the state as it was.
    const auto attester = state.key_records.find(input.attesting_key_id);
    if (attester == state.key_records.end()) {
      throw federation::rules::attester_does_not_exist(input.attesting_key_id);
    }
    records::Attestation row = federation::rules::build_local_row(input, envelope, backend_->now());
    federation::rules::check_local_row(row, attester->second.identity_type);
    if (find_attestation(state.attestations, row.attestation_id) != nullptr) {
      return row.attestation_id;
    }

    // The remaining rows keep their order. Their subject index entries stay: the index is
    // append-only.
    if (replace) {
      const std::vector<std::string> earlier =
          local_dimension_attestation_ids(state.attestations, row.attesting_key_id, dimension);
      std::erase_if(state.attestations, [&](const records::Attestation& stored) {
        const bool replaced =
            std::find(earlier.begin(), earlier.end(), stored.attestation_id) != earlier.end();
        if (replaced) {
          drop_attestation_citations(state, stored);
          drop_renditions_of(state, stored.attestation_id);
        }
        return replaced;
      });
    }
    for (const std::string& subject : federation::rules::attestation_subject_keys(row)) {
      state.attestation_subjects[subject].push_back(row.attestation_id);
    }
    const base::Instant stamp = next_attestation_stamp(state, backend_->now());
    if (row.attestation_type == "withdraws") {
      state.withdraws_depths.insert_or_assign(row.attestation_id, withdraws_depth);
    }
    std::string id = row.attestation_id;
    file_attestation_citations(state, row);
    upsert_rendition_row(state, row);
    state.attestations.push_back(std::move(row));
    memory_table_upsert(state, kAttestationKind, id, stamp);
    return id;
  });
}

std::string MemoryDirectory::attestation_upsert_local(
    const records::LocalAttestationInput& input) const {
  return write_local_attestation(input, true);
}

std::string MemoryDirectory::attestation_insert_local(
    const records::LocalAttestationInput& input) const {
  return write_local_attestation(input, false);
}

std::vector<store::LocalWriteOutcome> MemoryDirectory::attestation_insert_local_batch(
    std::span<const records::LocalAttestationInput> inputs) const {
  std::vector<store::LocalWriteOutcome> outcomes;
  outcomes.reserve(inputs.size());
  for (const records::LocalAttestationInput& input : inputs) {
    outcomes.push_back(
        store::local_write_outcome([&] { return write_local_attestation(input, false); }));
  }
  return outcomes;
}

}  // namespace fenra::store::memory
