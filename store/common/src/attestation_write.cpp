/*
 * Runs an offered attestation through the admission gate, then through the store's own insert,
 * inside the federation's handling of consent changes. The gate either reports the row as already
 * held or admits it, and an admitted row can still turn out to be a duplicate at the insert. The
 * store supplies its statements as hooks, so the order of the steps is fixed here.
 */
#include "fenra/store/common/attestation_write.hpp"

#include <utility>
#include <variant>

#include "fenra/federation/admission/admission_predicates.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/roster/consent_change.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::store {

namespace {

namespace admission = federation::admission;
using admission::attestation_admission::Admit;
using admission::attestation_admission::AlreadyHeld;
using records::AttestationOutcome;
using records::FederationError;

// The gate and the store step, without the consent list change around them.
AttestationOutcome admit_and_store(const federation::FederationDirectory& directory,
                                   records::Attestation row,
                                   const federation::AttestationWriteOrigin& origin,
                                   const admission::AttestationGateContext& context,
                                   const AttestationWriteHooks& hooks) {
  admission::AttestationAdmission admitted =
      admission::admit_attestation(directory, std::move(row), origin, context);
  // The gate found the row already held, so nothing is inserted; at most the depth of a held row
  // is repaired.
  if (const auto* held = std::get_if<AlreadyHeld>(&admitted)) {
    if (held->repair_depth_for) hooks.repair_withdraws_depth(*held->repair_depth_for, held->depth);
    return AttestationOutcome::AlreadyHeld;
  }
  const Admit& admit = std::get<Admit>(admitted);
  const std::string& id = admit.row.attestation_id;
  const AttestationInsert insert = hooks.insert_admitted(admit);
  // No insert means that a row with this id was there first. The hook must then return that row's
  // hash, and its absence on re-read is reported as an error rather than as a duplicate.
  if (!insert.inserted) {
    if (!insert.held_persist_row_hash) {
      throw FederationError::backend("attestation " + id +
                                     " was absorbed as a duplicate but is not present on re-read");
    }
    const std::string& stored = *insert.held_persist_row_hash;
    // The held content is checked against the offered content before the depth repair, so that a
    // conflicting row is not taken for a repeat.
    admission::check_same_content(id, stored, admit.row.persist_row_hash);
    if (admit.withdraws_depth) hooks.repair_withdraws_depth(id, *admit.withdraws_depth);
    return AttestationOutcome::AlreadyHeld;
  }
  // Only a fresh insert reaches this point. The refresh hook may be left unset, in which case the
  // step is skipped.
  if (admit.wire_key && hooks.refresh_wire_index) hooks.refresh_wire_index(id);
  return AttestationOutcome::Inserted;
}

}  // namespace

AttestationOutcome put_attestation(const federation::FederationDirectory& directory,
                                   records::Attestation row,
                                   const federation::AttestationWriteOrigin& origin,
                                   const admission::AttestationGateContext& context,
                                   const AttestationWriteHooks& hooks) {
  // The row is wrapped once and handed to the roster code, which calls back into the first lambda
  // to store it and the second to rewrap for a new recipient.
  const records::SignedAttestation offered{std::move(row)};
  return federation::roster::put_attestation_with_consent_change(
      directory, offered, origin,
      [&](const records::SignedAttestation& attestation,
          const federation::AttestationWriteOrigin& write_origin) {
        return admit_and_store(directory, attestation.attestation, write_origin, context, hooks);
      },
      [&directory](std::string_view owner, std::string_view recipient) {
        directory.rewrap_to_new_recipient(owner, recipient);
      });
}

}  // namespace fenra::store
