// MemoryDirectory: the gated attestation write. The admission gate runs first, its directory
// reads each taking the memory backend lock for themselves; then one hold of the lock decides
// between a new row and an occupied id and, for a new row, writes the row, its subject index
// entries, its depth entry and its stamp together, so two writers of one id store it once and
// the second compares against what the first wrote. The signed wire index entry follows the
// hold.

#include "fenra/store/common/attestation_write.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "directory/attestation_citations.hpp"
#include "directory/attestation_stamps.hpp"
#include "directory/lists.hpp"
#include "directory/renditions.hpp"
#include "directory/stamps.hpp"
#include "fenra/federation/admission/attestation_gate.hpp"
#include "fenra/federation/consent/consent_peer_projection.hpp"
#include "fenra/federation/rules/local_attestation_gate.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/store/common/wire_index.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

namespace {

using federation::admission::attestation_admission::Admit;

constexpr std::string_view kAttestationKind = "Attestation";

// The consent peer projections of a new row, inside the hold that stores it; a retraction also
// drops the renditions its target announced.
void project_consent_peers(MemoryState& state, const records::Attestation& row) {
  const federation::consent::ConsentPeerProjection projection =
      federation::consent::consent_peer_projection(row);
  if (projection.retracted_source) {
    const std::string& source = *projection.retracted_source;
    std::erase_if(state.consent_peers,
                  [&](const ConsentPeerEntry& e) { return e.source_attestation_id == source; });
    std::erase_if(state.consent_peers_for,
                  [&](const ConsentPeerForEntry& e) { return e.source_attestation_id == source; });
    drop_renditions_of(state, source);
    return;
  }
  if (!projection.grant) return;
  const auto& grant = *projection.grant;
  for (const std::string& peer : grant.peer_key_ids) {
    if (grant.named_for_key_id) {
      std::erase_if(state.consent_peers_for, [&](const ConsentPeerForEntry& e) {
        return e.author_key_id == grant.author_key_id && e.for_key_id == grant.for_key_id() &&
               e.peer_key_id == peer;
      });
      state.consent_peers_for.push_back(
          {grant.author_key_id, grant.for_key_id(), peer, row.attestation_id});
    }
    std::erase_if(state.consent_peers, [&](const ConsentPeerEntry& e) {
      return e.node_key_id == grant.author_key_id && e.for_key_id == grant.for_key_id() &&
             e.peer_key_id == peer;
    });
    state.consent_peers.push_back(
        {grant.author_key_id, grant.for_key_id(), peer, row.attestation_id, row.asserted_at});
  }
}

}  // namespace

records::AttestationOutcome MemoryDirectory::put_attestation_with_origin(
    const records::SignedAttestation& attestation,
    const federation::AttestationWriteOrigin& origin) const {
  federation::admission::AttestationGateContext context;
  context.now = backend_->now();
  context.budgets = &backend_->peer_write_quota();
  // Held for the whole write, so a gate installed meanwhile never frees the one in use.
  const std::shared_ptr<const federation::AdmissionGate> gate = backend_->admission_gate();
  context.trust_gate = gate.get();
  context.self_key_id = backend_->self_key_id();
  const AttestationWriteHooks hooks{
      .insert_admitted =
          [&](const Admit& admit) {
            const base::Instant now = backend_->now();
            return backend_->with_state([&](MemoryState& state) {
              const records::Attestation& row = admit.row;
              if (const records::Attestation* held =
                      find_attestation(state.attestations, row.attestation_id)) {
                return AttestationInsert{false, held->persist_row_hash};
              }
              for (const std::string& subject : federation::rules::attestation_subject_keys(row))
                state.attestation_subjects[subject].push_back(row.attestation_id);
              project_consent_peers(state, row);
              upsert_rendition_row(state, row);
              const base::Instant stamp = next_attestation_stamp(state, now);
              if (admit.withdraws_depth)
                state.withdraws_depths.insert_or_assign(row.attestation_id, *admit.withdraws_depth);
              file_attestation_citations(state, row);
              state.attestations.push_back(row);
              memory_table_upsert(state, kAttestationKind, row.attestation_id, stamp);
              return AttestationInsert{true, std::nullopt};
            });
          },
      .repair_withdraws_depth =
          [&](const std::string& id, std::uint32_t depth) {
            backend_->with_state([&](MemoryState& state) {
              if (find_attestation(state.attestations, id) != nullptr)
                state.withdraws_depths.try_emplace(id, depth);
            });
          },
      .refresh_wire_index =
          [&](const std::string& id) {
            backend_->upsert_signed_wire_index(kAttestationKind,
                                               store::wire_record_key({{"attestation_id", id}}),
                                               store::wire_content_hash_source(*this));
          },
  };
  return store::put_attestation(*this, attestation.attestation, origin, context, hooks);
}

}  // namespace fenra::store::memory
