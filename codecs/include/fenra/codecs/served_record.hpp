#pragma once

// Served records (records/served_record.hpp) and the lists that answer the signed feeds.
//
// A served record has two fields, the record member first and `admitted_at` second, both
// required: the object form with members in any order (others skipped), or the two-element
// array, record first ("struct ServedKeyRecord with 2 elements"). The record is read and written
// by its own table; `admitted_at` is read from any RFC 3339 offset into UTC and written with Z
// and the fewest of 0, 3, 6 or 9 fraction digits.
//
// The list of a feed answer is one JSON array, the empty array an empty page. A refusal anywhere
// fails the whole list, nothing of it kept.

#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/codecs/envelope_signed.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/codecs/location_proof.hpp"
#include "fenra/codecs/membership.hpp"
#include "fenra/codecs/organization.hpp"
#include "fenra/codecs/partner_record.hpp"
#include "fenra/codecs/revocation.hpp"
#include "fenra/codecs/signed_family.hpp"
#include "fenra/records/served_record.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::ServedKeyRecord> = table<records::ServedKeyRecord>(
    "ServedKeyRecord", required("record", &records::ServedKeyRecord::record),
    required("admitted_at", &records::ServedKeyRecord::admitted_at));

template <>
inline constexpr auto fields<records::ServedRevocation> = table<records::ServedRevocation>(
    "ServedRevocation", required("revocation", &records::ServedRevocation::revocation),
    required("admitted_at", &records::ServedRevocation::admitted_at));

template <>
inline constexpr auto fields<records::ServedAttestation> = table<records::ServedAttestation>(
    "ServedAttestation", required("attestation", &records::ServedAttestation::attestation),
    required("admitted_at", &records::ServedAttestation::admitted_at));

template <>
inline constexpr auto fields<records::ServedCommunity> = table<records::ServedCommunity>(
    "ServedCommunity", required("community", &records::ServedCommunity::community),
    required("admitted_at", &records::ServedCommunity::admitted_at));

template <>
inline constexpr auto fields<records::ServedFamily> =
    table<records::ServedFamily>("ServedFamily", required("family", &records::ServedFamily::family),
                                 required("admitted_at", &records::ServedFamily::admitted_at));

template <>
inline constexpr auto fields<records::ServedLocationProof> = table<records::ServedLocationProof>(
    "ServedLocationProof", required("proof", &records::ServedLocationProof::proof),
    required("admitted_at", &records::ServedLocationProof::admitted_at));

template <>
inline constexpr auto fields<records::ServedSignedPartnerRecord> =
    table<records::ServedSignedPartnerRecord>(
        "ServedSignedPartnerRecord",
        required("record", &records::ServedSignedPartnerRecord::signed_partner_record),
        required("admitted_at", &records::ServedSignedPartnerRecord::admitted_at));

template <>
inline constexpr auto fields<records::ServedIdentityOccurrence> =
    table<records::ServedIdentityOccurrence>(
        "ServedIdentityOccurrence",
        required("occurrence", &records::ServedIdentityOccurrence::occurrence),
        required("admitted_at", &records::ServedIdentityOccurrence::admitted_at));

template <>
inline constexpr auto fields<records::ServedTransportDestination> =
    table<records::ServedTransportDestination>(
        "ServedTransportDestination",
        required("destination", &records::ServedTransportDestination::destination),
        required("admitted_at", &records::ServedTransportDestination::admitted_at));

template <>
inline constexpr auto fields<records::ServedIdentityOccurrenceRevocation> =
    table<records::ServedIdentityOccurrenceRevocation>(
        "ServedIdentityOccurrenceRevocation",
        required("revocation", &records::ServedIdentityOccurrenceRevocation::revocation),
        required("admitted_at", &records::ServedIdentityOccurrenceRevocation::admitted_at));

template <>
inline constexpr auto fields<records::ServedFamilyMembershipWidening> =
    table<records::ServedFamilyMembershipWidening>(
        "ServedFamilyMembershipWidening",
        required("widening", &records::ServedFamilyMembershipWidening::widening),
        required("admitted_at", &records::ServedFamilyMembershipWidening::admitted_at));

template <>
inline constexpr auto fields<records::ServedFamilyMembershipRevocation> =
    table<records::ServedFamilyMembershipRevocation>(
        "ServedFamilyMembershipRevocation",
        required("revocation", &records::ServedFamilyMembershipRevocation::revocation),
        required("admitted_at", &records::ServedFamilyMembershipRevocation::admitted_at));

template <>
inline constexpr auto fields<records::ServedCommunityMembershipWidening> =
    table<records::ServedCommunityMembershipWidening>(
        "ServedCommunityMembershipWidening",
        required("widening", &records::ServedCommunityMembershipWidening::widening),
        required("admitted_at", &records::ServedCommunityMembershipWidening::admitted_at));

template <>
inline constexpr auto fields<records::ServedCommunityMembershipListing> =
    table<records::ServedCommunityMembershipListing>(
        "ServedCommunityMembershipListing",
        required("listing", &records::ServedCommunityMembershipListing::listing),
        required("admitted_at", &records::ServedCommunityMembershipListing::admitted_at));

template <>
inline constexpr auto fields<records::ServedCommunityMembershipRevocation> =
    table<records::ServedCommunityMembershipRevocation>(
        "ServedCommunityMembershipRevocation",
        required("revocation", &records::ServedCommunityMembershipRevocation::revocation),
        required("admitted_at", &records::ServedCommunityMembershipRevocation::admitted_at));

template <>
inline constexpr auto fields<records::ServedOrganization> = table<records::ServedOrganization>(
    "ServedOrganization", required("organization", &records::ServedOrganization::organization),
    required("admitted_at", &records::ServedOrganization::admitted_at));

template <>
inline constexpr auto fields<records::ServedOrgMembership> = table<records::ServedOrgMembership>(
    "ServedOrgMembership",
    required("org_membership", &records::ServedOrgMembership::org_membership),
    required("admitted_at", &records::ServedOrgMembership::admitted_at));

// List readers, one per answer: each reads the array where `reader` stands (the body of the
// answer's variant) and leaves the reader after it. They throw json::ParseError.
//
//   SignedKeyRecords   ListSignedKeyRecordsSince
//   SignedRevocations  ListSignedRevocationsSince
//   Attestations       ListAttestationsSince
//   SignedCommunities  ListSignedCommunitiesSince
//   SignedFamilies     ListSignedFamiliesSince
//   SignedLocationProofs                      ListSignedLocationProofsSince
//   SignedIdentityOccurrencesSince            ListSignedIdentityOccurrencesSince
//   SignedTransportDestinationsSince          ListSignedTransportDestinationsSince
//   SignedIdentityOccurrenceRevocationsSince  ListSignedIdentityOccurrenceRevocationsSince
//   SignedFamilyMembershipWidenings           ListSignedFamilyMembershipWideningsSince
//   SignedFamilyMembershipRevocations         ListSignedFamilyMembershipRevocationsSince
//   SignedCommunityMembershipWidenings        ListSignedCommunityMembershipWideningsSince
//   SignedCommunityMembershipListings         ListSignedCommunityMembershipListingsSince
//   SignedCommunityMembershipRevocations      ListSignedCommunityMembershipRevocationsSince
//   Organizations                             ListOrganizationsSince
//   OrgMemberships                            ListOrgMembershipsSince
//
// and the two bare by-subject lists, records without an admission instant:
//
//   SignedIdentityOccurrences      ListSignedIdentityOccurrencesFor
//   IdentityOccurrenceRevocations  ListIdentityOccurrenceRevocationsFor
std::vector<records::ServedKeyRecord> read_served_key_records(base::json::Reader& reader);
std::vector<records::ServedRevocation> read_served_revocations(base::json::Reader& reader);
std::vector<records::ServedAttestation> read_served_attestations(base::json::Reader& reader);
std::vector<records::ServedCommunity> read_served_communities(base::json::Reader& reader);
std::vector<records::ServedFamily> read_served_families(base::json::Reader& reader);
std::vector<records::ServedLocationProof> read_served_location_proofs(base::json::Reader& reader);
std::vector<records::ServedIdentityOccurrence> read_served_identity_occurrences(
    base::json::Reader& reader);
std::vector<records::ServedTransportDestination> read_served_transport_destinations(
    base::json::Reader& reader);
std::vector<records::ServedIdentityOccurrenceRevocation>
read_served_identity_occurrence_revocations(base::json::Reader& reader);
std::vector<records::SignedIdentityOccurrence> read_signed_identity_occurrences(
    base::json::Reader& reader);
std::vector<records::IdentityOccurrenceRevocation> read_identity_occurrence_revocations(
    base::json::Reader& reader);
std::vector<records::ServedFamilyMembershipWidening> read_served_family_membership_widenings(
    base::json::Reader& reader);
std::vector<records::ServedFamilyMembershipRevocation> read_served_family_membership_revocations(
    base::json::Reader& reader);
std::vector<records::ServedCommunityMembershipWidening> read_served_community_membership_widenings(
    base::json::Reader& reader);
std::vector<records::ServedCommunityMembershipListing> read_served_community_membership_listings(
    base::json::Reader& reader);
std::vector<records::ServedCommunityMembershipRevocation>
read_served_community_membership_revocations(base::json::Reader& reader);
std::vector<records::ServedOrganization> read_served_organizations(base::json::Reader& reader);
std::vector<records::ServedOrgMembership> read_served_org_memberships(base::json::Reader& reader);

// List writers: compact text appended to `out`, each record member first, `admitted_at` second.
void write_served_key_records(const std::vector<records::ServedKeyRecord>& list, std::string& out);
void write_served_revocations(const std::vector<records::ServedRevocation>& list, std::string& out);
void write_served_attestations(const std::vector<records::ServedAttestation>& list,
                               std::string& out);
void write_served_communities(const std::vector<records::ServedCommunity>& list, std::string& out);
void write_served_families(const std::vector<records::ServedFamily>& list, std::string& out);
void write_served_location_proofs(const std::vector<records::ServedLocationProof>& list,
                                  std::string& out);
void write_served_signed_partner_records(
    const std::vector<records::ServedSignedPartnerRecord>& list, std::string& out);
void write_served_identity_occurrences(const std::vector<records::ServedIdentityOccurrence>& list,
                                       std::string& out);
void write_served_transport_destinations(
    const std::vector<records::ServedTransportDestination>& list, std::string& out);
void write_served_identity_occurrence_revocations(
    const std::vector<records::ServedIdentityOccurrenceRevocation>& list, std::string& out);
void write_signed_identity_occurrences(const std::vector<records::SignedIdentityOccurrence>& list,
                                       std::string& out);
void write_identity_occurrence_revocations(
    const std::vector<records::IdentityOccurrenceRevocation>& list, std::string& out);
void write_served_family_membership_widenings(
    const std::vector<records::ServedFamilyMembershipWidening>& list, std::string& out);
void write_served_family_membership_revocations(
    const std::vector<records::ServedFamilyMembershipRevocation>& list, std::string& out);
void write_served_community_membership_widenings(
    const std::vector<records::ServedCommunityMembershipWidening>& list, std::string& out);
void write_served_community_membership_listings(
    const std::vector<records::ServedCommunityMembershipListing>& list, std::string& out);
void write_served_community_membership_revocations(
    const std::vector<records::ServedCommunityMembershipRevocation>& list, std::string& out);
void write_served_organizations(const std::vector<records::ServedOrganization>& list,
                                std::string& out);
void write_served_org_memberships(const std::vector<records::ServedOrgMembership>& list,
                                  std::string& out);

}  // namespace fenra::codecs
