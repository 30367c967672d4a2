// MemoryDirectory: the re-seal of a stored attestation. The shared shape reads the row and runs
// the re-seal rule with no lock held; the write is one hold of the memory backend lock, in which
// the row is found again and its meaning columns are checked against the row as it now stands
// (a concurrent write of another meaning under the id is refused, not overwritten). The signed
// wire index entry follows the hold.

#include <string>

#include "directory/attestation_citations.hpp"
#include "fenra/federation/rules/attestation_binding.hpp"
#include "fenra/federation/rules/attestation_reseal.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/store/common/attestation_reseal.hpp"
#include "fenra/store/common/wire_index.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "directory/attestation_stamps.hpp"
#include "directory/lists.hpp"
#include "directory/stamps.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

namespace {

constexpr std::string_view kAttestationKind = "Attestation";

}  // namespace

bool MemoryDirectory::reseal_attestation_v31(const records::Attestation& attestation) const {
  const AttestationResealHooks hooks{
      .write_resealed =
          [&](const records::Attestation& resealed) {
            const base::Instant now = backend_->now();
            return backend_->with_state([&](MemoryState& state) {
              records::Attestation* held =
                  find_attestation(state.attestations, resealed.attestation_id);
              if (held == nullptr) return false;
              federation::rules::check_reseal_meaning(*held, resealed);
              const base::Instant stamp = next_attestation_stamp(state, now);
              drop_attestation_citations(state, *held);
              *held = federation::rules::merge_reseal(*held, resealed);
              file_attestation_citations(state, *held);
              memory_table_upsert(state, kAttestationKind, resealed.attestation_id, stamp);
              return true;
            });
          },
      .refresh_wire_index =
          [&](const std::string& id) {
            backend_->upsert_signed_wire_index(kAttestationKind,
                                               store::wire_record_key({{"attestation_id", id}}),
                                               store::wire_content_hash_source(*this));
          },
  };
  return store::reseal_attestation(*this, attestation, backend_->now(), hooks);
}

}  // namespace fenra::store::memory
