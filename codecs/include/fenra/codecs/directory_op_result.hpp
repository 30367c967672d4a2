#pragma once

// The directory capsule's answer to one directory operation, as the engine writes it and the
// directory ops proxy reads it back. `Unit` is the bare string "Unit"; every other variant is a
// one-member object {"<Variant>": payload}. A payload that may be absent is written as null,
// never left out. The result owns its payload outright; nothing in it refers into the store.
//
// The alternatives of the variant stand in the result's declaration order, which is also the
// order the unknown-variant text lists them in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/accord_evidence.hpp"
#include "fenra/records/blackhole_record.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/delegation_graph.hpp"
#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/fountain_held_meta.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/identity_occurrence_revocation.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/outcomes.hpp"
#include "fenra/records/peer.hpp"
#include "fenra/records/revocation.hpp"
#include "fenra/records/scores.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/records/shared_instance_lease.hpp"
#include "fenra/records/transport_destination.hpp"
#include "fenra/records/trust_root_verdict.hpp"
#include "fenra/records/trusted_grant.hpp"
#include "fenra/records/verdicts.hpp"
#include "fenra/records/wire_hash.hpp"

namespace fenra::codecs {

// One struct per result variant, named as the variant; a payload is the member `value`.
namespace directory_result {

#define FENRA_DIRECTORY_RESULT(Name, Type)        \
  struct Name {                                   \
    Type value;                                   \
    bool operator==(const Name&) const = default; \
  }

FENRA_DIRECTORY_RESULT(Err, std::string);  // the text of a failed operation
FENRA_DIRECTORY_RESULT(AttestationOutcome, records::AttestationOutcome);
struct Unit {  // success without a value
  bool operator==(const Unit&) const = default;
};
FENRA_DIRECTORY_RESULT(PublicKey, std::optional<records::KeyRecord>);
FENRA_DIRECTORY_RESULT(KeyRecords, std::vector<records::KeyRecord>);
FENRA_DIRECTORY_RESULT(TransportDestinations, std::vector<records::TransportDestination>);
// The lease as stored, or none: no lease held, another holder's lease still fresh, or a
// heartbeat for a tenure that is over.
FENRA_DIRECTORY_RESULT(SharedLease, std::optional<records::SharedInstanceLease>);
FENRA_DIRECTORY_RESULT(PeerMetadata, std::optional<records::PeerMetadataRow>);
FENRA_DIRECTORY_RESULT(OrgMemberships, std::vector<records::ServedOrgMembership>);
FENRA_DIRECTORY_RESULT(Organizations, std::vector<records::ServedOrganization>);
FENRA_DIRECTORY_RESULT(FountainHeld, std::vector<records::FountainHeldMeta>);
FENRA_DIRECTORY_RESULT(U64, std::uint64_t);
FENRA_DIRECTORY_RESULT(Reachability, records::Reachability);
FENRA_DIRECTORY_RESULT(HybridVerify, records::HybridVerifyResult);
FENRA_DIRECTORY_RESULT(DelegationGraph, records::DelegationGraph);
FENRA_DIRECTORY_RESULT(ReplicatedKeyOutcome, records::ReplicatedKeyOutcome);
// The occurrence binding, none when the occurrence key is not bound.
FENRA_DIRECTORY_RESULT(IdentityOccurrence, std::optional<records::IdentityOccurrence>);
// A by-subject list: the wrappers themselves, without admission instants.
FENRA_DIRECTORY_RESULT(SignedIdentityOccurrences, std::vector<records::SignedIdentityOccurrence>);
FENRA_DIRECTORY_RESULT(SignedReplicatedRecords, std::vector<records::SignedReplicatedRecord>);
FENRA_DIRECTORY_RESULT(TransportDestinationApplyOutcome, records::TransportDestinationApplyOutcome);
FENRA_DIRECTORY_RESULT(SignedTransportDestinations,
                       std::vector<records::SignedTransportDestination>);
FENRA_DIRECTORY_RESULT(EncryptionKeys, std::optional<records::EncryptionPubkeys>);
// A by-subject list of the unsigned revocation records.
FENRA_DIRECTORY_RESULT(IdentityOccurrenceRevocations,
                       std::vector<records::IdentityOccurrenceRevocation>);
FENRA_DIRECTORY_RESULT(Scores, records::ScoresPage);
FENRA_DIRECTORY_RESULT(ComposedVerdict, records::ComposedVerdict);
FENRA_DIRECTORY_RESULT(AnnouncedPeers, std::vector<records::AnnouncedPeer>);
FENRA_DIRECTORY_RESULT(TrustRootVerdict, records::TrustRootVerdict);
// None: the capability roots in no trust root this node trusts.
FENRA_DIRECTORY_RESULT(TrustedGrant, std::optional<records::TrustedGrant>);
FENRA_DIRECTORY_RESULT(ConsentPeers, std::vector<std::string>);  // peer key ids
// The served pages of the feeds, in the order served.
FENRA_DIRECTORY_RESULT(SignedFamilies, std::vector<records::ServedFamily>);
FENRA_DIRECTORY_RESULT(SignedCommunities, std::vector<records::ServedCommunity>);
FENRA_DIRECTORY_RESULT(SignedLocationProofs, std::vector<records::ServedLocationProof>);
FENRA_DIRECTORY_RESULT(SignedFamilyMembershipRevocations,
                       std::vector<records::ServedFamilyMembershipRevocation>);
FENRA_DIRECTORY_RESULT(SignedCommunityMembershipRevocations,
                       std::vector<records::ServedCommunityMembershipRevocation>);
FENRA_DIRECTORY_RESULT(SignedCommunityMembershipWidenings,
                       std::vector<records::ServedCommunityMembershipWidening>);
FENRA_DIRECTORY_RESULT(SignedKeyRecords, std::vector<records::ServedKeyRecord>);
FENRA_DIRECTORY_RESULT(SignedIdentityOccurrencesSince,
                       std::vector<records::ServedIdentityOccurrence>);
FENRA_DIRECTORY_RESULT(SignedTransportDestinationsSince,
                       std::vector<records::ServedTransportDestination>);
FENRA_DIRECTORY_RESULT(Attestations, std::vector<records::ServedAttestation>);
FENRA_DIRECTORY_RESULT(SignedIdentityOccurrenceRevocationsSince,
                       std::vector<records::ServedIdentityOccurrenceRevocation>);
// A byte string; empty differs from absent.
FENRA_DIRECTORY_RESULT(OptionalBytes, std::optional<std::vector<std::uint8_t>>);
FENRA_DIRECTORY_RESULT(TransitEligibility, records::TransitEligibility);
FENRA_DIRECTORY_RESULT(Revocations, std::vector<records::Revocation>);
FENRA_DIRECTORY_RESULT(SignedRevocations, std::vector<records::ServedRevocation>);
// The evidence feed's page: bundles without an admission wrapper.
FENRA_DIRECTORY_RESULT(AccordQuorumEvidence, std::vector<records::AccordQuorumEvidence>);
FENRA_DIRECTORY_RESULT(AccordEvidenceAdmitted, records::AccordEvidenceAdmission);
// Refused after this node's own re-tally did not authorize the bundle.
struct AccordEvidenceRefused {
  std::string proposal_digest;
  std::string reason;
  bool operator==(const AccordEvidenceRefused&) const = default;
};
// Refused before any signature was verified, for what the carrier sent (more participations than
// the roster declares seats, or a member listed twice).
struct AccordEvidenceCarrierRefused {
  std::string proposal_digest;
  std::uint64_t participations = 0;
  std::uint64_t roster_seats = 0;
  std::string reason;
  bool operator==(const AccordEvidenceCarrierRefused&) const = default;
};
FENRA_DIRECTORY_RESULT(WireHashes, std::vector<std::string>);  // content hashes
FENRA_DIRECTORY_RESULT(Bool, bool);
FENRA_DIRECTORY_RESULT(KnownWireHashes, std::vector<records::KnownWireHash>);
FENRA_DIRECTORY_RESULT(KnownHashEviction, records::KnownHashEviction);
FENRA_DIRECTORY_RESULT(SignedFamilyMembershipWidenings,
                       std::vector<records::ServedFamilyMembershipWidening>);
FENRA_DIRECTORY_RESULT(SignedCommunityMembershipListings,
                       std::vector<records::ServedCommunityMembershipListing>);
FENRA_DIRECTORY_RESULT(ReplicatedAttestationOutcome, records::ReplicatedAttestationOutcome);
FENRA_DIRECTORY_RESULT(ReplicatedCommunityOutcome, records::ReplicatedCommunityOutcome);
FENRA_DIRECTORY_RESULT(WithdrawsAdmissionDepth, std::optional<std::uint32_t>);
FENRA_DIRECTORY_RESULT(LineageCosignOutcome, records::LineageCosignOutcome);
// Every blackhole rule, oldest first, each with exactly its stored identity hash.
FENRA_DIRECTORY_RESULT(BlackholeRules, std::vector<records::BlackholeRecord>);
FENRA_DIRECTORY_RESULT(Family, std::optional<records::Family>);
FENRA_DIRECTORY_RESULT(Community, std::optional<records::Community>);

#undef FENRA_DIRECTORY_RESULT

}  // namespace directory_result

using DirectoryOpResult = std::variant<
    directory_result::Err, directory_result::AttestationOutcome, directory_result::Unit,
    directory_result::PublicKey, directory_result::KeyRecords,
    directory_result::TransportDestinations, directory_result::SharedLease,
    directory_result::PeerMetadata, directory_result::OrgMemberships,
    directory_result::Organizations, directory_result::FountainHeld, directory_result::U64,
    directory_result::Reachability, directory_result::HybridVerify,
    directory_result::DelegationGraph, directory_result::ReplicatedKeyOutcome,
    directory_result::IdentityOccurrence, directory_result::SignedIdentityOccurrences,
    directory_result::SignedReplicatedRecords, directory_result::TransportDestinationApplyOutcome,
    directory_result::SignedTransportDestinations, directory_result::EncryptionKeys,
    directory_result::IdentityOccurrenceRevocations, directory_result::Scores,
    directory_result::ComposedVerdict, directory_result::AnnouncedPeers,
    directory_result::TrustRootVerdict, directory_result::TrustedGrant,
    directory_result::ConsentPeers, directory_result::SignedFamilies,
    directory_result::SignedCommunities, directory_result::SignedLocationProofs,
    directory_result::SignedFamilyMembershipRevocations,
    directory_result::SignedCommunityMembershipRevocations,
    directory_result::SignedCommunityMembershipWidenings, directory_result::SignedKeyRecords,
    directory_result::SignedIdentityOccurrencesSince,
    directory_result::SignedTransportDestinationsSince, directory_result::Attestations,
    directory_result::SignedIdentityOccurrenceRevocationsSince, directory_result::OptionalBytes,
    directory_result::TransitEligibility, directory_result::Revocations,
    directory_result::SignedRevocations, directory_result::AccordQuorumEvidence,
    directory_result::AccordEvidenceAdmitted, directory_result::AccordEvidenceRefused,
    directory_result::AccordEvidenceCarrierRefused, directory_result::WireHashes,
    directory_result::Bool, directory_result::KnownWireHashes, directory_result::KnownHashEviction,
    directory_result::SignedFamilyMembershipWidenings,
    directory_result::SignedCommunityMembershipListings,
    directory_result::ReplicatedAttestationOutcome, directory_result::ReplicatedCommunityOutcome,
    directory_result::WithdrawsAdmissionDepth, directory_result::LineageCosignOutcome,
    directory_result::BlackholeRules, directory_result::Family, directory_result::Community>;

// The compact text of one result, built in one buffer. Writing cannot fail for the payloads
// carried here.
std::string write_directory_op_result(const DirectoryOpResult& result);

// Reads one result from the received bytes (checked to be UTF-8); only whitespace may follow.
// Throws json::ParseError.
DirectoryOpResult read_directory_op_result(std::string_view bytes);

}  // namespace fenra::codecs
