#pragma once

// The documents replication carries between nodes, one per record kind, and their wire bytes.
//
// The wire bytes of a row are the compact JSON its record codec writes (codecs/): members in
// declaration order, optional members left out when they hold nothing, no whitespace. Their
// SHA-256 is the row's content hash, the one holdings advertise and the signed wire index keeps;
// two nodes agree on a row only when they write the same bytes, so nothing here reformats what
// the codecs write. The readers are the codecs' byte readers (one document, only whitespace after
// it, UTF-8 checked, nesting at most 128 deep), with the kind's wrapper rule added:
// attestations, key grants, organizations and org memberships are read bare first and from
// their one-member wrapper when that fails, and written bare.
//
// Pure functions; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fenra/base/error.hpp"
#include "fenra/records/accord_evidence.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/location_proof.hpp"
#include "fenra/records/membership.hpp"
#include "fenra/records/organization.hpp"
#include "fenra/records/partner_record.hpp"
#include "fenra/records/revocation.hpp"
#include "fenra/records/signed_family.hpp"
#include "fenra/records/signed_key_record.hpp"

namespace fenra::edge::replication {

// The kind of a replicated row; its token is the wire word. Declaration order is fixed.
enum class EnvelopeKind : std::uint8_t {
  key,
  attestation,
  revocation,
  identity_occurrence,
  family,
  community,
  identity_occurrence_revocation,
  family_membership_revocation,
  community_membership_revocation,
  location_proof,
  organization,
  org_membership,
  partner_record,
  transport_destination,
  accord_quorum_evidence,
  key_grant,
  community_membership_widening,
  family_membership_widening,
  community_membership_listing,
};
inline constexpr std::size_t kEnvelopeKindCount = 19;

std::string_view envelope_kind_token(EnvelopeKind kind) noexcept;
// Exact, byte-wise match; none for any other text.
std::optional<EnvelopeKind> envelope_kind_from_token(std::string_view token) noexcept;
// The four removal planes, whose rows take something away (a key, an occurrence, a family or
// community seat); the edge tracks which peers received and hold them.
constexpr bool removal_kind(EnvelopeKind kind) noexcept {
  return kind == EnvelopeKind::revocation || kind == EnvelopeKind::identity_occurrence_revocation ||
         kind == EnvelopeKind::family_membership_revocation ||
         kind == EnvelopeKind::community_membership_revocation;
}

// The document of one row. `attestation` and `key_grant` rows both hold an Attestation;
// `organization` and `org_membership` rows hold the bare record.
using ReplicatedDocument = std::variant<
    records::SignedKeyRecord, records::Attestation, records::SignedRevocation,
    records::SignedFamily, records::SignedCommunity, records::Organization, records::OrgMembership,
    records::SignedPartnerRecord, records::SignedLocationProof, records::SignedIdentityOccurrence,
    records::SignedIdentityOccurrenceRevocation, records::SignedTransportDestination,
    records::SignedFamilyMembershipWidening, records::SignedCommunityMembershipWidening,
    records::SignedCommunityMembershipListing, records::SignedFamilyMembershipRevocation,
    records::SignedCommunityMembershipRevocation, records::AccordQuorumEvidence>;

// A record whose wire bytes cannot be produced: a text member that is not UTF-8 (a document
// holding it is not JSON, and every reader refuses it). Nothing of the failed write survives.
class WireWriteError : public base::Error {
 public:
  using base::Error::Error;
};

// Appends the document's wire bytes to `out`; on failure `out` is as it was and WireWriteError
// is thrown.
void write_wire_bytes(const ReplicatedDocument& document, std::string& out);
std::string wire_bytes(const ReplicatedDocument& document);

// Reads one document of `kind` from the bytes of a received or stored row. Throws the codecs'
// json::ParseError, whose text is the reading rule's (with " at line L column C"); a `key_grant`
// whose attestation_type does not begin with "key_grant:" is refused with WireReadError.
ReplicatedDocument read_wire_document(EnvelopeKind kind, std::string_view bytes);

class WireReadError : public base::Error {
 public:
  using base::Error::Error;
};

using ContentHash = std::array<std::uint8_t, 32>;

struct ContentHashed {
  ContentHash content_hash;  // SHA-256 of wire_bytes
  std::string wire_bytes;
};

// A record's wire bytes and their digest together, so that whoever serves the record sends
// exactly the bytes it advertised; none when the bytes cannot be produced (the cause is
// dropped: each caller reports the omission itself).
std::optional<ContentHashed> content_hash_of(const ReplicatedDocument& document);

}  // namespace fenra::edge::replication
