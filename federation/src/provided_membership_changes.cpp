// The interface's own bodies of the cohort-neutral membership changes: one addition, one removal
// or a removal followed by an addition, dispatched to the cohort's own write. None checks a
// quorum: an addition carries the AdmitSpec the cohort's add has verified by its widening write,
// a removal the RevokeSpec signature its revocation write verifies. Each change of a family or
// community roster leaves a membership-change event in the hard-case log; the event write comes
// after the change, so a failed event write returns its error with the change kept.
//
// Written once over FederationDirectory: no lock, no transaction, the steps one after another.

#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/roster/roster_types.hpp"
#include "fenra/federation/rules/membership_writes.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hard_case_event.hpp"
#include "fenra/records/identity_occurrence_revocation.hpp"
#include "fenra/records/membership.hpp"

namespace fenra::federation {
namespace {

std::string_view change_kind_of(const records::Cohort& cohort) {
  return cohort == records::Cohort::family ? rules::kFamilyMembershipChange
                                           : rules::kCommunityMembershipChange;
}

template <typename Revocation>
void fill_removal(Revocation& out, std::string_view removed_key_id,
                  const records::RevokeSpec& revoke) {
  out.removed_identity_key_id = std::string(removed_key_id);
  // The removal instant is the RevokeSpec's, not the clock's: the record follows from the
  // arguments.
  out.removed_at = revoke.effective_at;
  out.effective_at = revoke.effective_at;
  out.reason = revoke.reason;
  out.witness_set = revoke.witness_set;
}

template <typename Signed>
void sign_removal(Signed& out, const records::RevokeSpec& revoke) {
  out.authority_key_id = revoke.authority_key_id;
  out.scrub_signature_classical = revoke.scrub_signature_classical;
  out.scrub_signature_pqc = revoke.scrub_signature_pqc;
}

}  // namespace

bool FederationDirectory::add_member(const records::Cohort& cohort, std::string_view group_key_id,
                                     const records::RosterMember& member,
                                     const records::AdmitSpec& admit) const {
  bool added = false;
  switch (cohort) {
    case records::Cohort::self:
      throw records::FederationError::invalid_argument(
          "add_member: the `self` cohort admits members via put_identity_occurrence (an "
          "occurrence carries device_class / hardware_attestation / encryption_pubkeys a "
          "RosterMember cannot)");
    case records::Cohort::family:
      added = add_family_member(group_key_id, roster::to_family_member(member), admit);
      break;
    case records::Cohort::community:
    case records::Cohort::affiliations:
      added = add_community_member(group_key_id, roster::to_community_member(member), admit);
      break;
  }
  if (!added) return false;
  record_hard_case(rules::membership_addition_event(change_kind_of(cohort), group_key_id,
                                                    member.key_id, base::Instant::now()));
  return true;
}

void FederationDirectory::revoke_member(const records::Cohort& cohort,
                                        std::string_view group_key_id,
                                        std::string_view removed_key_id,
                                        const records::RevokeSpec& revoke) const {
  const base::Instant now = base::Instant::now();  // only the occurrence revocation reads it
  switch (cohort) {
    case records::Cohort::self: {
      // An occurrence revocation is node-local and unsigned: the RevokeSpec's authority is not
      // used.
      records::IdentityOccurrenceRevocation row;
      row.identity_key_id = std::string(group_key_id);
      row.occurrence_key_id = std::string(removed_key_id);
      row.revoked_at = now;
      row.effective_at = revoke.effective_at;
      row.reason = revoke.reason;
      row.witness_set = revoke.witness_set;
      put_identity_occurrence_revocation_local(row);
      return;
    }
    case records::Cohort::family: {
      records::SignedFamilyMembershipRevocation put;
      put.family_membership_revocation.family_key_id = std::string(group_key_id);
      fill_removal(put.family_membership_revocation, removed_key_id, revoke);
      sign_removal(put, revoke);
      put_family_membership_revocation(put);
      break;
    }
    case records::Cohort::community:
    case records::Cohort::affiliations: {
      records::SignedCommunityMembershipRevocation put;
      put.community_membership_revocation.community_key_id = std::string(group_key_id);
      fill_removal(put.community_membership_revocation, removed_key_id, revoke);
      sign_removal(put, revoke);
      put_community_membership_revocation(put);
      break;
    }
  }
  // The stores' revocation writes record the same event id; the log keeps the first.
  record_hard_case(rules::membership_removal_event(change_kind_of(cohort), group_key_id,
                                                   removed_key_id, revoke.effective_at));
}

bool FederationDirectory::swap_member(const records::Cohort& cohort, std::string_view group_key_id,
                                      std::string_view out_key_id,
                                      const records::RosterMember& in_member,
                                      const records::RevokeSpec& revoke,
                                      const records::AdmitSpec& admit) const {
  if (cohort == records::Cohort::self) {
    throw records::FederationError::invalid_argument(
        "swap_member: the `self` cohort manages occurrences via put_identity_occurrence / "
        "put_identity_occurrence_revocation");
  }
  // Two authorized acts, two writes, no undo: a failed addition leaves the removal stored.
  revoke_member(cohort, group_key_id, out_key_id, revoke);
  return add_member(cohort, group_key_id, in_member, admit);
}

}  // namespace fenra::federation
