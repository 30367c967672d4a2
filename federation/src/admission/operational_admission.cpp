/*
 * Guards the writes of organizations, org memberships and partner records; an admission returns
 * normally or throws. Organizations and memberships share one template that differs just in the
 * column binder, and their single signer must be a root steward or an admin of the row's org.
 * Partner records skip the binder and the role check and go to a quorum over the steward roster's
 * keys. Plain reads of the row come before signature and roster work.
 */
#include "fenra/federation/admission/operational_admission.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "crossing/attestation_hybrid.hpp"
#include "fenra/base/text.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/operational/partner_quorum.hpp"
#include "fenra/federation/operational/payment_identifiers.hpp"
#include "fenra/federation/operational/role_authority.hpp"
#include "fenra/federation/operational/steward_roster.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/organization.hpp"
#include "fenra/records/partner_record.hpp"
#include "operational/envelope_binding.hpp"

namespace fenra::federation::admission {

namespace {

using records::FederationError;
namespace op = operational;

constexpr std::int64_t kSkewSeconds = 300;

std::string quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

std::optional<std::string_view> optional_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return *text;
}

// Skew, billing data, binding, signature, roster, held memberships, authority: the road both
// single-signer planes share. `bind` is the plane's column binder.
template <typename Row, typename Bind>
void admit_signed_operational(const FederationDirectory& directory, const Row& row,
                              base::Instant now, Bind bind) {
  refuse_future_dated(row.asserted_at, now);
  op::refuse_payment_processor_identifiers(row.signed_envelope);
  bind(row);
  // Binding has already tied the typed columns to the envelope, so verifying the envelope's
  // signatures vouches for the columns as well.
  crossing::verify_attestation_hybrid(directory, row.attesting_key_id, row.signed_envelope,
                                      row.ed25519_signature_base64,
                                      optional_view(row.mldsa65_signature_base64));
  const op::StewardRoster roster = op::resolve_steward_roster(directory, now);
  // The memberships weighed are those the directory holds for the org; the offered row is not
  // added to them.
  const std::vector<records::OrgMembership> held = directory.list_org_memberships_for(row.org_id);
  establish_operational_authority(row.attesting_key_id, row.org_id, held, roster);
}

}  // namespace

// Rejects a row stamped more than kSkewSeconds ahead of `now`. With 300 s and now at 12:00:00, an
// asserted_at of 12:05:00 exactly passes and one nanosecond later throws. Past stamps give a
// negative difference and pass, however old.
void refuse_future_dated(base::Instant asserted_at, base::Instant now) {
  const __int128 ahead = asserted_at.unix_nanos() - now.unix_nanos();
  if (ahead > static_cast<__int128>(kSkewSeconds) * 1'000'000'000) {
    throw FederationError(records::federation_error::ClockSkewViolation{
        op::binding_instant_text(asserted_at), op::binding_instant_text(now)});
  }
}

// Hands the typed columns to the binder, each with the envelope member it must match. A column
// added to the record needs a line here, or its value would be admitted without the signature
// vouching for it.
void bind_organization_columns(const records::Organization& row) {
  constexpr std::string_view kPlane = "organization";
  const auto& e = row.signed_envelope;
  const std::string& id = row.attestation_id;
  op::bind_text_column(e, kPlane, id, "attestation_id", row.attestation_id);
  op::bind_text_column(e, kPlane, id, "org_id", row.org_id);
  op::bind_text_column(e, kPlane, id, "name", row.name);
  op::bind_text_column(e, kPlane, id, "org_type", row.org_type);
  op::bind_text_column(e, kPlane, id, "status", row.status);
  op::bind_text_column(e, kPlane, id, "attesting_key_id", row.attesting_key_id);
  op::bind_optional_text_column(e, kPlane, id, "parent_org_id", row.parent_org_id);
  op::bind_optional_text_column(e, kPlane, id, "partner_id", row.partner_id);
  op::bind_instant_column(e, kPlane, id, "asserted_at", row.asserted_at);
  op::bind_optional_instant_column(e, kPlane, id, "valid_until", row.valid_until);
  op::bind_optional_instant_column(e, kPlane, id, "withdrawn_at", row.withdrawn_at);
}

void bind_org_membership_columns(const records::OrgMembership& row) {
  constexpr std::string_view kPlane = "org_membership";
  const auto& e = row.signed_envelope;
  const std::string& id = row.attestation_id;
  op::bind_text_column(e, kPlane, id, "attestation_id", row.attestation_id);
  op::bind_text_column(e, kPlane, id, "user_id", row.user_id);
  op::bind_text_column(e, kPlane, id, "org_id", row.org_id);
  op::bind_text_column(e, kPlane, id, "role", row.role);
  op::bind_text_column(e, kPlane, id, "status", row.status);
  op::bind_text_column(e, kPlane, id, "attesting_key_id", row.attesting_key_id);
  op::bind_instant_column(e, kPlane, id, "asserted_at", row.asserted_at);
  op::bind_optional_instant_column(e, kPlane, id, "valid_until", row.valid_until);
  op::bind_optional_instant_column(e, kPlane, id, "withdrawn_at", row.withdrawn_at);
}

// A root steward passes without a look at the memberships. Any other actor must resolve to
// org_admin in org_id from the memberships given, judged with the roster's keys and root stewards;
// if not, the refusal carries the resolver's reason.
void establish_operational_authority(std::string_view actor, std::string_view org_id,
                                     std::span<const records::OrgMembership> memberships,
                                     const op::StewardRoster& roster) {
  const auto& stewards = roster.root_stewards;
  if (std::find(stewards.begin(), stewards.end(), actor) != stewards.end()) return;
  std::vector<op::MembershipGrant> grants;
  grants.reserve(memberships.size());
  for (const records::OrgMembership& membership : memberships) {
    // A grant carries the signed envelope and both signatures; the typed role and status columns
    // are left out, so the resolver works from the signed material.
    grants.push_back({membership.signed_envelope, membership.ed25519_signature_base64,
                      membership.mldsa65_signature_base64});
  }
  const op::RoleAuthorityOutcome outcome = op::resolve_role_authority(
      actor, org_id, op::OrgRole::org_admin, grants, roster.key_directory, stewards);
  if (outcome.authorized) return;
  throw FederationError(records::federation_error::OperationalAuthority{
      "actor " + quoted(actor) + " lacks OrgAdmin in org " + quoted(org_id) +
      " (reason: " + std::string(op::reason_name(outcome.reason)) + ")"});
}

void admit_organization(const FederationDirectory& directory, const records::Organization& row,
                        base::Instant now) {
  admit_signed_operational(directory, row, now, bind_organization_columns);
}

void admit_org_membership(const FederationDirectory& directory, const records::OrgMembership& row,
                          base::Instant now) {
  admit_signed_operational(directory, row, now, bind_org_membership_columns);
}

// Has no single attester to verify: authority comes from the signatures on the offered record,
// weighed as a quorum against the roster's keys. Revisions are not compared here;
// check_partner_revision does that.
void admit_partner_record(const FederationDirectory& directory,
                          const records::SignedPartnerRecord& offered, base::Instant now) {
  const records::PartnerRecord& row = offered.partner_record;
  refuse_future_dated(row.asserted_at, now);
  op::refuse_payment_processor_identifiers(row.signed_envelope);
  const op::StewardRoster roster = op::resolve_steward_roster(directory, now);
  op::admit_partner_record_quorum(offered, roster.key_directory);
}

// Requires a strictly rising revision. With 3 and 5 held, the largest is 5, so offering 4 or 5
// throws and 6 passes. License ids are not compared, so the caller must pass just the rows of the
// license in question.
void check_partner_revision(std::span<const records::PartnerRecord> held,
                            const records::PartnerRecord& offered) {
  // max_element on an empty range returns end, which must not be dereferenced; with nothing held,
  // any first revision is acceptable.
  if (held.empty()) return;
  const std::uint64_t existing =
      std::max_element(held.begin(), held.end(), [](const auto& a, const auto& b) {
        return a.revision < b.revision;
      })->revision;
  if (existing >= offered.revision) {
    throw FederationError(records::federation_error::PartnerRecordRollback{
        offered.license_id, offered.revision, existing});
  }
}

}  // namespace fenra::federation::admission
