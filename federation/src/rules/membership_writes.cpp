/*
 * Decides whether an offered, signed family or community membership change can be admitted, and
 * builds or checks the hard-case events that go with such changes and with admin actions. Each
 * admit function turns the offered body into one JSON value, has the signers checked over it, then
 * looks up the group and the member's key in the directory. It returns a copy of the offer with a
 * freshly computed row hash, and a refusal leaves as an exception. The directory is only read, so
 * storing the result is up to the caller.
 */
#include "fenra/federation/rules/membership_writes.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "crossing/row_signers.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/membership.hpp"
#include "fenra/federation/community_dek/membership_timing.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/standing/founder_roster_change.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/row_hash.hpp"

namespace fenra::federation::rules {
namespace {

using records::FederationError;

// The signing value: the body as JSON without its row hash.
base::json::Value signing_value(base::json::Value body) {
  // The row hash is filled in at admission, after signing, so a signature that covered it would
  // stop matching. The parameter is a copy, and the caller's value stays whole for
  // compute_persist_row_hash.
  body.as_object().erase("persist_row_hash");
  return body;
}

// Turns a missing family into an invalid_argument error, so callers never handle an empty
// optional. Some call it only for that check and drop the record.
records::Family held_family(const FederationDirectory& directory, const std::string& key) {
  auto family = directory.lookup_family(key);
  if (!family) throw FederationError::invalid_argument(key + " does not exist in federation_families");
  return std::move(*family);
}

records::Community held_community(const FederationDirectory& directory, const std::string& key) {
  auto community = directory.lookup_community(key);
  if (!community) {
    throw FederationError::invalid_argument(key + " does not exist in federation_communities");
  }
  return std::move(*community);
}

void require_key(const FederationDirectory& directory, const std::string& key) {
  if (!directory.lookup_public_key(key)) {
    throw FederationError::invalid_argument(key + " does not exist in federation_keys");
  }
}

// "+00:00" and 0, 3, 6 or 9 fraction digits, as the stores keep instants.
std::string offset_text(const base::Instant& instant) {
  // The final character of the formatted text is the zone mark and gives way to the numeric
  // offset: a text ending in "05Z" comes out ending in "05+00:00".
  std::string text = base::format_rfc3339(instant);
  text.pop_back();
  return text + "+00:00";
}

}  // namespace

// Runs its checks in the order signers, effective time, family, member key. The first one to fail
// decides which error the caller sees.
records::SignedFamilyMembershipWidening admit_family_membership_widening(
    const FederationDirectory& directory, const records::SignedFamilyMembershipWidening& offered,
    const base::Instant& now) {
  const records::FamilyMembershipWidening& body = offered.family_membership_widening;
  const base::json::Value value = codecs::family_membership_widening_value(body);
  // Signers are checked before any group or member lookup, so an offer that fails here learns
  // nothing about which ids the directory holds. The call's result is not read, so a refusal has
  // to arrive as an exception.
  crossing::verify_row_signers(directory, "SignedFamilyMembershipWidening", signing_value(value),
                 offered.authority_key_id, offered.scrub_signature_classical,
                 offered.scrub_signature_pqc, offered.cosignatures);
  community_dek::check_membership_not_future_dated("family membership widening", body.effective_at,
                                                  now);
  (void)held_family(directory, body.family_key_id);
  require_key(directory, body.member_key_id);
  records::SignedFamilyMembershipWidening out = offered;
  // Whatever hash the offer carried is overwritten in the copy. The offer itself is const and
  // stays as received.
  out.family_membership_widening.persist_row_hash = records::compute_persist_row_hash(value);
  return out;
}

// Follows the family path with its own time rule and one extra step, the founder roster check.
// That check needs the stored community, so the looked-up record is kept here instead of dropped.
records::SignedCommunityMembershipWidening admit_community_membership_widening(
    const FederationDirectory& directory,
    const records::SignedCommunityMembershipWidening& offered, const base::Instant& now) {
  const records::CommunityMembershipWidening& body = offered.community_membership_widening;
  const base::json::Value value = codecs::community_membership_widening_value(body);
  crossing::verify_row_signers(directory, "SignedCommunityMembershipWidening", signing_value(value),
                 offered.authority_key_id, offered.scrub_signature_classical,
                 offered.scrub_signature_pqc, offered.cosignatures);
  community_dek::check_widening_effective_at(body.effective_at, now);
  const records::Community community = held_community(directory, body.community_key_id);
  require_key(directory, body.member_key_id);
  // An addition passes the offered role and false for both flags. The revocation below passes no
  // role, true, and whether the removed key signed.
  standing::check_founder_roster_change(directory, community, body.member_key_id, body.role,
                                        body.effective_at, false, false);
  records::SignedCommunityMembershipWidening out = offered;
  out.community_membership_widening.persist_row_hash = records::compute_persist_row_hash(value);
  return out;
}

records::SignedFamilyMembershipRevocation admit_family_membership_revocation(
    const FederationDirectory& directory, const records::SignedFamilyMembershipRevocation& offered,
    const base::Instant& /*now*/) {
  const records::FamilyMembershipRevocation& body = offered.family_membership_revocation;
  const base::json::Value value = codecs::family_membership_revocation_value(body);
  crossing::verify_row_signers(directory, "SignedFamilyMembershipRevocation", signing_value(value),
                 offered.authority_key_id, offered.scrub_signature_classical,
                 offered.scrub_signature_pqc, offered.cosignatures);
  const records::Family family = held_family(directory, body.family_key_id);
  // A dissolved family takes no more removals. This is tested before the member key lookup, so a
  // removal that fails on both counts reports GroupDissolved, with the family's id and the time it
  // was dissolved.
  if (family.dissolved_at) {
    throw FederationError(
        records::federation_error::GroupDissolved{family.family_key_id, *family.dissolved_at});
  }
  require_key(directory, body.removed_identity_key_id);
  records::SignedFamilyMembershipRevocation out = offered;
  out.family_membership_revocation.persist_row_hash = records::compute_persist_row_hash(value);
  return out;
}

records::SignedCommunityMembershipRevocation admit_community_membership_revocation(
    const FederationDirectory& directory,
    const records::SignedCommunityMembershipRevocation& offered, const base::Instant& now) {
  const records::CommunityMembershipRevocation& body = offered.community_membership_revocation;
  const base::json::Value value = codecs::community_membership_revocation_value(body);
  crossing::verify_row_signers(directory, "SignedCommunityMembershipRevocation", signing_value(value),
                 offered.authority_key_id, offered.scrub_signature_classical,
                 offered.scrub_signature_pqc, offered.cosignatures);
  community_dek::check_revocation_effective_at(body.effective_at, now);
  const records::Community community = held_community(directory, body.community_key_id);
  require_key(directory, body.removed_identity_key_id);
  const std::string& removed = body.removed_identity_key_id;
  // True when the removed key is the main signer or one of the cosigners. With main signer A and
  // cosigners B and C, removing C gives true and removing D gives false. Only ids are compared, so
  // this must stay after verify_row_signers, which has been given the same cosignatures.
  const bool removed_key_signed =
      offered.authority_key_id == removed ||
      std::any_of(offered.cosignatures.begin(), offered.cosignatures.end(),
                  [&](const records::RosterCosignature& c) { return c.authority_key_id == removed; });
  standing::check_founder_roster_change(directory, community, removed, std::nullopt,
                                        body.effective_at, true, removed_key_signed);
  records::SignedCommunityMembershipRevocation out = offered;
  out.community_membership_revocation.persist_row_hash = records::compute_persist_row_hash(value);
  return out;
}

records::HardCaseEvent membership_removal_event(std::string_view kind, std::string_view group_key_id,
                                                std::string_view subject_key_id,
                                                const base::Instant& effective_at) {
  records::HardCaseEvent event;
  // Built from the inputs alone, so the same removal gets the same id each time. Kind "k", group
  // "g", subject "s" and second 1700000000 give "k:removed:g:s:1700000000". Fractions of a second
  // do not enter the id, though the detail text can show them.
  event.event_id = std::string(kind) + ":removed:" + std::string(group_key_id) + ":" +
                   std::string(subject_key_id) + ":" + std::to_string(effective_at.seconds);
  event.kind = std::string(kind);
  event.target_key_id = std::string(group_key_id);
  event.subject_key_id = std::string(subject_key_id);
  base::json::Object detail;
  detail.push_back("change_kind", "removed");
  detail.push_back("cohort_key_id", group_key_id);
  detail.push_back("effective_at", offset_text(effective_at));
  detail.push_back("subject_key_id", subject_key_id);
  event.detail = std::move(detail);
  // The event bears the time the removal takes effect, not the time it was built; an addition
  // event uses the caller's now.
  event.emitted_at = effective_at;
  return event;
}

records::HardCaseEvent membership_addition_event(std::string_view kind, std::string_view group_key_id,
                                                 std::string_view subject_key_id,
                                                 const base::Instant& now) {
  records::HardCaseEvent event;
  event.event_id = std::string(kFamilyMembershipChange) + ":" + std::string(group_key_id) + ":" +
                   std::string(subject_key_id) + ":" + std::to_string(now.seconds);
  event.kind = std::string(kind);
  event.target_key_id = std::string(group_key_id);
  event.subject_key_id = std::string(subject_key_id);
  base::json::Object detail;
  detail.push_back("change_kind", "added");
  detail.push_back("cohort_key_id", group_key_id);
  detail.push_back("subject_key_id", subject_key_id);
  event.detail = std::move(detail);
  event.emitted_at = now;
  return event;
}

// Applies to the kind "admin_action" itself and to kinds that start with "admin_action:", such as
// "admin_action:peer_removal". A kind like "admin_actions" matches neither test and passes
// unchecked, as do the membership events unless their kind has that form.
void check_admin_action_attribution(const records::HardCaseEvent& event) {
  if (event.kind != "admin_action" && !event.kind.starts_with("admin_action:")) return;
  using Reason = records::AdminAttributionReason;
  // Always throws, and the code below relies on it: after the absent tests the pointers are
  // dereferenced without another null check.
  const auto refuse = [](Reason reason) {
    throw FederationError(FederationError::Payload(
        records::federation_error::AdminActionUnattributed{reason}));
  };
  if (!event.detail.is_object()) refuse(Reason::DetailNotAnObject);
  // An empty string counts as blank too, because all_of is true for an empty range.
  const auto blank = [](const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    });
  };
  // A member written as null says no more than a missing one: both are absent.
  const auto absent = [](const base::json::Value* member) {
    return member == nullptr || member->is_null();
  };
  const base::json::Value* delegation = event.detail.find("delegation_id");
  if (absent(delegation)) refuse(Reason::DelegationIdAbsent);
  if (!delegation->is_string() || blank(delegation->as_string())) {
    refuse(Reason::DelegationIdMalformed);
  }
  // Looked at only once the delegation has passed, so an event lacking both members is reported as
  // DelegationIdAbsent.
  const base::json::Value* reason = event.detail.find("reason");
  if (absent(reason)) refuse(Reason::ReasonAbsent);
  if (!reason->is_string() || blank(reason->as_string())) refuse(Reason::ReasonMalformed);
}

// Keys are written in sorted order, so the text does not depend on the order in which the detail
// was filled. A failure to serialize becomes a backend error, not an invalid argument.
std::string hard_case_detail_text(const records::HardCaseEvent& event) {
  try {
    return base::json::write_compact_sorted(event.detail);
  } catch (const std::exception& error) {
    throw FederationError::backend(std::string("hard_case detail serialize: ") + error.what());
  }
}

}  // namespace fenra::federation::rules
