/*
 * Applies a family version received from elsewhere to the version held here. The offered record is
 * reduced to an offer, which is first completed with the self-leave and accord findings and then
 * admitted or refused against the held row. Only an admitted offer goes on to the protocol, key
 * registration and authority checks and then to the directory write. An identical record ends
 * early as unchanged, and a family not held yields no outcome.
 */
#include "fenra/federation/family/replicated_family_amendment.hpp"

#include <utility>

#include "fenra/base/instant.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/codecs/signed_family.hpp"
#include "fenra/federation/accord/accord_recovery.hpp"
#include "fenra/federation/accord/accord_roster_change.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/membership/family_dissolution.hpp"
#include "fenra/federation/membership/membership_change.hpp"
#include "fenra/federation/membership/quorum_signatures.hpp"
#include "fenra/federation/roster/group_version_authority.hpp"
#include "fenra/federation/rules/consensus_protocol_shape.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::family {

namespace {

using records::FederationError;

// The hash is computed from the offered family's content here, not taken from a hash field of the
// record.
FamilyAmendmentOffer offer_of(const records::SignedFamily& offered) {
  FamilyAmendmentOffer offer;
  offer.persist_row_hash = codecs::family_row_hash(offered.family);
  offer.family_key_id = offered.family.family_key_id;
  offer.consensus_protocol = offered.family.consensus_protocol;
  for (const records::FamilyMember& m : offered.family.members)
    offer.member_key_ids.insert(m.key_id);
  offer.entrenched = offered.family.consensus_protocol_entrenched;
  // Points into `offered`, so the offer must not outlive that record.
  offer.supersede_proof = offered.supersede_proof ? &*offered.supersede_proof : nullptr;
  return offer;
}

}  // namespace

// Returns true when the offer should replace the held row and false when it is the same content;
// every refusal is thrown. The caller must set `leaver_key_id` and `accord_authorized` beforehand,
// since they select which checks run.
bool admit_family_amendment(const FederationDirectory& directory, const FamilyAmendmentOffer& offer,
                            const records::Family& held) {
  const std::string& id = offer.family_key_id;
  if (offer.persist_row_hash == held.persist_row_hash) return false;
  if (offer.supersede_proof == nullptr) {
    throw FederationError::conflict(
        "family " + id + " already exists with DIFFERENT content (stored persist_row_hash " +
        held.persist_row_hash + ", offered " + offer.persist_row_hash +
        ") \u2014 a re-put of identical content is an idempotent no-op, but a differing record "
        "under an occupied id is refused unless it carries a supersede_proof (FenraPersist#758, "
        "#910)");
  }
  const records::GroupSupersedeProof& proof = *offer.supersede_proof;
  // Versions must follow one another without a gap. If this node holds version 1 and the proof of
  // version 3 names version 2 as its prior, the offer is refused until version 2 has been applied.
  if (proof.prior_persist_row_hash != held.persist_row_hash) {
    throw FederationError::conflict(
        "family " + id + ": stale supersede_proof \u2014 it replaces persist_row_hash " +
        proof.prior_persist_row_hash + ", but this node holds " + held.persist_row_hash +
        "; retryable: the intermediate version may not have arrived yet (FenraPersist#910)");
  }
  // An accord authorisation replaces the entrenchment, change envelope, membership and quorum
  // checks below. The proof and its prior hash are still required, as they were checked above.
  if (offer.accord_authorized) return true;
  membership::check_entrenchment_change_envelope(held.consensus_protocol_entrenched,
                                                 offer.entrenched, proof.change_envelope);
  membership::check_supersede_change_envelope(id, offer.member_key_ids, offer.consensus_protocol,
                                              proof.change_envelope);
  // Members join only through their own signed acceptance, never through a supersede.
  std::set<std::string> active;
  // Read from the directory's active members rather than from the held row's list.
  for (const records::FamilyMember& m : directory.active_family_members(id))
    active.insert(m.key_id);
  // With A and B active, an offer of A alone passes this loop, while an offer of A and C is
  // refused for C.
  for (const std::string& key_id : offer.member_key_ids) {
    if (!active.contains(key_id)) {
      throw FederationError(records::federation_error::MembershipAcceptanceRefused{
          id, key_id, "membership_supersede_cannot_add"});
    }
  }
  // A self-leave is verified against the leaver's key id instead of the family's membership
  // quorum.
  if (offer.leaver_key_id) {
    membership::verify_self_leave(directory, held, proof.change_envelope, proof.quorum_signatures,
                                  *offer.leaver_key_id);
  } else {
    directory.verify_membership_quorum(records::Cohort::family, id, proof.change_envelope,
                                       proof.quorum_signatures);
  }
  return true;
}

// Stops at the first member whose key the directory cannot find.
void check_family_members_registered(const FederationDirectory& directory, const records::Family& family) {
  for (const records::FamilyMember& member : family.members) {
    if (directory.lookup_public_key(member.key_id)) continue;
    throw FederationError::invalid_argument(
        "family " + family.family_key_id + " member " + member.key_id +
        " is not a registered federation_keys row (members MUST be registered keys)");
  }
}

std::optional<FamilyAmendmentOutcome> apply_replicated_family_amendment(
    const FederationDirectory& directory, const records::SignedFamily& offered) {
  const records::Family& family = offered.family;
  const std::optional<records::Family> held = directory.lookup_family(family.family_key_id);
  if (!held) {
    if (family.dissolved_at) {
      throw FederationError::invalid_argument(
          "family " + family.family_key_id +
          ": a founding record cannot be dissolved; dissolution is a quorum-verified amendment "
          "of a held family (FenraPersist#956)");
    }
    // No held row means there is nothing to amend; the empty result tells the caller so.
    return std::nullopt;
  }
  FamilyAmendmentOffer offer = offer_of(offered);
  // Compared before the dissolution check, so receiving again the very version that dissolved the
  // family is a no-op and not a refusal.
  if (offer.persist_row_hash == held->persist_row_hash) return FamilyAmendmentOutcome::Unchanged;

  membership::ensure_family_not_dissolved(*held);
  if (family.dissolved_at) {
    membership::check_dissolution_terminal(*held, family);
    // A dissolution without a proof skips only this envelope check; admission below refuses it for
    // the missing proof.
    if (offer.supersede_proof) {
      membership::check_dissolution_change_envelope(family, offer.supersede_proof->change_envelope);
    }
  }
  // Both findings have to be in the offer before admission reads them.
  offer.leaver_key_id = membership::detect_self_leave(*held, family);
  // Either finding is enough, and the roster change is looked at only when no recovery was found.
  if (accord::verify_accord_recovery(directory, offered) ||
      accord::verify_accord_roster_change(directory, offered)) {
    offer.accord_authorized = true;
  }
  if (!admit_family_amendment(directory, offer, *held)) return FamilyAmendmentOutcome::Unchanged;

  if (!rules::is_valid_consensus_protocol(family.consensus_protocol)) {
    throw FederationError(
        records::federation_error::ConsensusProtocolMalformed{family.consensus_protocol});
  }
  check_family_members_registered(directory, family);
  roster::check_group_version_authority(family, directory, base::Instant::now());

  base::json::Value snapshot;
  try {
    snapshot = codecs::signed_family_value(offered);
  } catch (const std::exception& error) {
    // Any standard exception from serialising becomes a backend error, raised before the directory
    // write.
    throw FederationError::backend(std::string("family amendment snapshot serialize: ") +
                                   error.what());
  }
  // The pointer is set here, because admission returns true only after its check for a missing
  // proof.
  const records::GroupSupersedeProof& proof = *offer.supersede_proof;
  const base::json::Value authorization = base::json::Object{
      {"change_envelope", proof.change_envelope},
      {"quorum_signatures", membership::threshold_signatures_value(proof.quorum_signatures)}};
  (void)directory.supersede_group_row(records::Cohort::family, snapshot, authorization);
  return FamilyAmendmentOutcome::Superseded;
}

}  // namespace fenra::federation::family
