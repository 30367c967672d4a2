#pragma once

// JSON values of the lists a canonical community's standing digest hashes beside its signed
// row and its family row (whose values are family_value, signed_family_value and
// signed_community_value): the lineage head co-signatures ("lineage_cosigns"), the family
// plane's widenings and revocations ("w" and "r" of "family_plane"), the canonical role record
// ("key"), and a list of quorum shares. Each element is its record's own value, objects ordered
// by key; an absent optional list or record is null, which the digest tells apart from an empty
// list.
//
// Pure and infallible: the record value writers cannot fail.

#include <optional>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/records/lineage_head_cosign.hpp"
#include "fenra/records/membership.hpp"
#include "fenra/records/roster.hpp"
#include "fenra/records/withdrawal.hpp"

namespace fenra::codecs {

// Array of {member_id, ed25519_signature_base64, mldsa65_signature_base64 (left out when none)}.
base::json::Value threshold_signatures_value(
    const std::vector<records::ThresholdSignature>& shares);

// Null when absent, else an array of the records' values.
base::json::Value lineage_cosigns_value(
    const std::optional<std::vector<records::LineageHeadCosign>>& cosigns);
base::json::Value family_membership_widenings_value(
    const std::optional<std::vector<records::FamilyMembershipWidening>>& widenings);
base::json::Value family_membership_revocations_value(
    const std::optional<std::vector<records::FamilyMembershipRevocation>>& revocations);

// Null when absent, else {role, key_id, withdrawn_at, authority_decision_digest, superseded_by
// (null when none, always written), persist_row_hash}.
base::json::Value canonical_role_value(const std::optional<records::RoleWithdrawal>& role);

}  // namespace fenra::codecs
