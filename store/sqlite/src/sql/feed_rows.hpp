#pragma once

// Row decoders of the signed directory tables that the signed listing feeds page through and
// that no other statement area decodes: signed families, location proofs, occurrence
// revocations, transport destinations, organizations, organization memberships, partner
// records and the four membership change tables (whose unsigned decoders the group reads use
// too).
//
// Columns are read by name, except the transport destination's, which are read by position in
// the order of its select list (occurrence_key_id, transport_kind, destination, asserted_at,
// last_seen_at, transport_ed25519_pubkey_base64, transport_x25519_pubkey_base64,
// binding_provenance, epoch, retired_at, then attesting_key_id, signed_envelope, signature).
// Timestamps are lenient (a text that does not read as RFC 3339 reads as the current time)
// unless a decoder says otherwise. A JSON column that does not read is a conversion failure of
// that column carrying the reader's message. Every decoder throws RowError.
//
// Threads: the statement's; no state.

#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/identity_occurrence_revocation.hpp"
#include "fenra/records/location_proof.hpp"
#include "fenra/records/membership.hpp"
#include "fenra/records/organization.hpp"
#include "fenra/records/partner_record.hpp"
#include "fenra/records/signed_family.hpp"
#include "fenra/records/transport_destination.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

// A whole federation_families row: authority_key_id and scrub_signature_classical (required
// text), scrub_signature_pqc (NULL: none), supersede_proof (NULL: none, else its JSON),
// cosignatures (a JSON array of roster co-signatures) and the family itself.
records::SignedFamily decode_signed_family_row(const Statement& row);

// subject_key_id, cell_id, cell_resolution (0 to 255), asserted_at, valid_until and withdrawn_at
// (NULL: none), attestation_evidence (NULL: none, else a BLOB; any other storage class is a
// column-type error), persist_row_hash.
records::LocationProof decode_location_proof_row(const Statement& row);
// The proof with authority_key_id, scrub_signature_classical (required) and scrub_signature_pqc.
records::SignedLocationProof decode_signed_location_proof_row(const Statement& row);

// identity_key_id, occurrence_key_id, revoked_at, effective_at, reason (NULL: none), witness_set
// (a JSON array of key id strings), persist_row_hash.
records::IdentityOccurrenceRevocation decode_identity_occurrence_revocation_row(
    const Statement& row);
// The revocation with attesting_key_id (required), signed_envelope (JSON text) and signature (a
// TransportBindingSignature as JSON text).
records::SignedIdentityOccurrenceRevocation decode_signed_identity_occurrence_revocation_row(
    const Statement& row);

// Columns 0 to 9 by position. asserted_at must read as RFC 3339 (not lenient); a last_seen_at
// that does not read gives none; a retired_at that is set must read; binding_provenance NULL or
// "rooted" is rooted, "advisory" advisory, any other text refused; epoch must not be negative.
records::TransportDestination decode_transport_destination_row(const Statement& row);
// The destination, then columns 10, 11 and 12 as for the signed occurrence revocation.
records::SignedTransportDestination decode_signed_transport_destination_row(const Statement& row);

// Every column by name; signed_envelope is JSON text, the optional columns NULL for none.
records::Organization decode_organization_row(const Statement& row);
records::OrgMembership decode_org_membership_row(const Statement& row);
// The integers are range-checked to their fields (requires_supervisor: non-zero is true).
records::PartnerRecord decode_partner_record_row(const Statement& row);
// The record with steward_signatures (a JSON array of threshold signatures) and threshold (a
// non-negative integer).
records::SignedPartnerRecord decode_signed_partner_record_row(const Statement& row);

// The membership change rows: the group key, the member (or removed identity), its instants,
// role or reason (NULL: none), the witness_set of a revocation (a JSON array of key ids) and
// persist_row_hash; the signed forms add authority_key_id and scrub_signature_classical
// (required), scrub_signature_pqc and cosignatures (a JSON array).
records::FamilyMembershipWidening decode_family_membership_widening_row(const Statement& row);
records::CommunityMembershipWidening decode_community_membership_widening_row(const Statement& row);
records::FamilyMembershipRevocation decode_family_membership_revocation_row(const Statement& row);
records::CommunityMembershipRevocation decode_community_membership_revocation_row(
    const Statement& row);
records::SignedFamilyMembershipWidening decode_signed_family_membership_widening_row(
    const Statement& row);
records::SignedCommunityMembershipWidening decode_signed_community_membership_widening_row(
    const Statement& row);
records::SignedFamilyMembershipRevocation decode_signed_family_membership_revocation_row(
    const Statement& row);
records::SignedCommunityMembershipRevocation decode_signed_community_membership_revocation_row(
    const Statement& row);

}  // namespace fenra::store::sqlite
