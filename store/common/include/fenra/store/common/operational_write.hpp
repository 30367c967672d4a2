#pragma once

// What every store's writes of the operational records (organizations, org memberships,
// partner records) do before they touch a row: the held-record settlement (an offer held byte
// for byte is done, nothing verified or written), the admission of the federation layer and the
// store's own row hash. The stores then write by one rule each:
//
//   organizations, org memberships: keyed by attestation_id; an occupied id keeps its first row.
//     An offer whose row hash (recomputed by this node over every field) equals the held row's
//     succeeds and writes nothing new; any other content is refused with federation_conflict on
//     every store (held_row_settles), so a caller never hears success for a row that was dropped.
//     The relational stores insert with ON CONFLICT DO NOTHING and, when no row went in, read the
//     held hash on the same connection; memory compares under its lock and moves an equal row to
//     the new serve position.
//   partner records: the same key rule, and every store applies the licence's revision floor
//     (a revision must exceed each revision held for its licence).
//
// Pure apart from the directory reads: no state, no lock, the caller's thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/organization.hpp"
#include "fenra/records/partner_record.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::store {

inline constexpr std::string_view kOrganizationLabel = "organization";
inline constexpr std::string_view kOrgMembershipLabel = "org_membership";
inline constexpr std::string_view kPartnerRecordLabel = "partner_record";

// None when the offer is already held; else the admitted row with its recomputed row hash.
// Throws the settlement's and the admission's FederationErrors unchanged.
std::optional<records::Organization> admit_offered_organization(
    const federation::FederationDirectory& directory, const records::Organization& offered,
    base::Instant now);
std::optional<records::OrgMembership> admit_offered_org_membership(
    const federation::FederationDirectory& directory, const records::OrgMembership& offered,
    base::Instant now);
// The partner record is admitted and its revision checked against the licence's records this
// directory holds (list_partner_records_for).
std::optional<records::SignedPartnerRecord> admit_offered_partner_record(
    const federation::FederationDirectory& directory, const records::SignedPartnerRecord& offered,
    base::Instant now);

// federation_conflict "{label} attestation_id {id} already exists with differing content".
records::FederationError operational_conflict(std::string_view label,
                                              std::string_view attestation_id);

// The occupied-id rule above: nothing when `held_row_hash` (the row stored under
// `attestation_id`) equals `offered_row_hash`, else throws operational_conflict.
void held_row_settles(std::string_view label, std::string_view attestation_id,
                      std::string_view held_row_hash, std::string_view offered_row_hash);

// The stored envelope text: compact JSON, members in key order, numbers in their source text
// (backend "serialize envelope: {}" when it cannot be written).
std::string operational_envelope_text(const base::json::Value& envelope);

// The stored steward signature set: a JSON array of the shares in their wire form (backend
// "serialize steward signatures: {}").
std::string steward_signatures_text(const std::vector<records::ThresholdSignature>& signatures);

// The signed wire index key of every operational row: {"attestation_id":...}.
std::string operational_record_key(std::string_view attestation_id);

}  // namespace fenra::store
