#include "fenra/codecs/directory_op.hpp"

#include <array>

#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/codecs/detail/record_forms_walk.hpp"
#include "fenra/codecs/detail/request_walk.hpp"
#include "fenra/codecs/detail/tagged_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/feed_ops.hpp"
#include "fenra/codecs/revocation.hpp"
#include "fenra/codecs/tagged.hpp"

namespace fenra::codecs {

namespace op = records::directory_op;

// Body tables, one per request with a body, fields in declaration order. The signed records are
// nested whole, read and written by their own tables. The two tables without fields take `{}`
template <>
inline constexpr auto fields<op::LookupPublicKey> = table<op::LookupPublicKey>(
    "variant DirectoryOp::LookupPublicKey", required("key_id", &op::LookupPublicKey::key_id));
template <>
inline constexpr auto fields<op::ListTransportDestinationsFor> =
    table<op::ListTransportDestinationsFor>(
        "variant DirectoryOp::ListTransportDestinationsFor",
        required("occurrence_key_id", &op::ListTransportDestinationsFor::occurrence_key_id));
template <>
inline constexpr auto fields<op::ListAccordHolders> =
    table<op::ListAccordHolders>("variant DirectoryOp::ListAccordHolders");
template <>
inline constexpr auto fields<op::PutRevocation> = table<op::PutRevocation>(
    "variant DirectoryOp::PutRevocation", required("revocation", &op::PutRevocation::revocation));
template <>
inline constexpr auto fields<op::PutCommunity> = table<op::PutCommunity>(
    "variant DirectoryOp::PutCommunity", required("community", &op::PutCommunity::community));
template <>
inline constexpr auto fields<op::PutAttestation> =
    table<op::PutAttestation>("variant DirectoryOp::PutAttestation",
                              required("attestation", &op::PutAttestation::attestation));
template <>
inline constexpr auto fields<op::ListOrgMembershipsSince> =
    feed_body_fields<op::ListOrgMembershipsSince>("variant DirectoryOp::ListOrgMembershipsSince");
template <>
inline constexpr auto fields<op::ListOrganizationsSince> =
    feed_body_fields<op::ListOrganizationsSince>("variant DirectoryOp::ListOrganizationsSince");
template <>
inline constexpr auto fields<op::LookupIdentityForOccurrence> =
    table<op::LookupIdentityForOccurrence>(
        "variant DirectoryOp::LookupIdentityForOccurrence",
        required("occurrence_key_id", &op::LookupIdentityForOccurrence::occurrence_key_id));
template <>
inline constexpr auto fields<op::ListAllTransportDestinations> =
    table<op::ListAllTransportDestinations>("variant DirectoryOp::ListAllTransportDestinations");
template <>
inline constexpr auto fields<op::ListTransportDestinationsByDestination> =
    table<op::ListTransportDestinationsByDestination>(
        "variant DirectoryOp::ListTransportDestinationsByDestination",
        required("destination", &op::ListTransportDestinationsByDestination::destination));
template <>
inline constexpr auto fields<op::ListSignedIdentityOccurrencesFor> =
    table<op::ListSignedIdentityOccurrencesFor>(
        "variant DirectoryOp::ListSignedIdentityOccurrencesFor",
        required("identity_key_id", &op::ListSignedIdentityOccurrencesFor::identity_key_id));
template <>
inline constexpr auto fields<op::ListSignedTransportDestinationsFor> =
    table<op::ListSignedTransportDestinationsFor>(
        "variant DirectoryOp::ListSignedTransportDestinationsFor",
        required("occurrence_key_id", &op::ListSignedTransportDestinationsFor::occurrence_key_id));
template <>
inline constexpr auto fields<op::ResolveEncryptionKeys> = table<op::ResolveEncryptionKeys>(
    "variant DirectoryOp::ResolveEncryptionKeys",
    required("occurrence_key_id", &op::ResolveEncryptionKeys::occurrence_key_id));
template <>
inline constexpr auto fields<op::ListIdentityOccurrenceRevocationsFor> =
    table<op::ListIdentityOccurrenceRevocationsFor>(
        "variant DirectoryOp::ListIdentityOccurrenceRevocationsFor",
        required("identity_key_id", &op::ListIdentityOccurrenceRevocationsFor::identity_key_id));
template <>
inline constexpr auto fields<op::ListSignedFamiliesSince> =
    feed_body_fields<op::ListSignedFamiliesSince>("variant DirectoryOp::ListSignedFamiliesSince");
template <>
inline constexpr auto fields<op::ListSignedCommunitiesSince> =
    feed_body_fields<op::ListSignedCommunitiesSince>(
        "variant DirectoryOp::ListSignedCommunitiesSince");
template <>
inline constexpr auto fields<op::ListSignedLocationProofsSince> =
    feed_body_fields<op::ListSignedLocationProofsSince>(
        "variant DirectoryOp::ListSignedLocationProofsSince");
template <>
inline constexpr auto fields<op::ListSignedFamilyMembershipRevocationsSince> =
    feed_body_fields<op::ListSignedFamilyMembershipRevocationsSince>(
        "variant DirectoryOp::ListSignedFamilyMembershipRevocationsSince");
template <>
inline constexpr auto fields<op::ListSignedCommunityMembershipRevocationsSince> =
    feed_body_fields<op::ListSignedCommunityMembershipRevocationsSince>(
        "variant DirectoryOp::ListSignedCommunityMembershipRevocationsSince");
template <>
inline constexpr auto fields<op::ListSignedCommunityMembershipWideningsSince> =
    feed_body_fields<op::ListSignedCommunityMembershipWideningsSince>(
        "variant DirectoryOp::ListSignedCommunityMembershipWideningsSince");
template <>
inline constexpr auto fields<op::ListSignedKeyRecordsSince> =
    feed_body_fields<op::ListSignedKeyRecordsSince>(
        "variant DirectoryOp::ListSignedKeyRecordsSince");
template <>
inline constexpr auto fields<op::ListSignedIdentityOccurrencesSince> =
    feed_body_fields<op::ListSignedIdentityOccurrencesSince>(
        "variant DirectoryOp::ListSignedIdentityOccurrencesSince");
template <>
inline constexpr auto fields<op::ListSignedTransportDestinationsSince> =
    feed_body_fields<op::ListSignedTransportDestinationsSince>(
        "variant DirectoryOp::ListSignedTransportDestinationsSince");
template <>
inline constexpr auto fields<op::ListAttestationsSince> =
    feed_body_fields<op::ListAttestationsSince>("variant DirectoryOp::ListAttestationsSince");
template <>
inline constexpr auto fields<op::ListSignedIdentityOccurrenceRevocationsSince> =
    feed_body_fields<op::ListSignedIdentityOccurrenceRevocationsSince>(
        "variant DirectoryOp::ListSignedIdentityOccurrenceRevocationsSince");
template <>
inline constexpr auto fields<op::RevocationsFor> =
    table<op::RevocationsFor>("variant DirectoryOp::RevocationsFor",
                              required("revoked_key_id", &op::RevocationsFor::revoked_key_id));
template <>
inline constexpr auto fields<op::ListSignedRevocationsSince> =
    feed_body_fields<op::ListSignedRevocationsSince>(
        "variant DirectoryOp::ListSignedRevocationsSince");
template <>
inline constexpr auto fields<op::ListSignedAccordQuorumEvidenceSince> =
    feed_body_fields<op::ListSignedAccordQuorumEvidenceSince>(
        "variant DirectoryOp::ListSignedAccordQuorumEvidenceSince");
template <>
inline constexpr auto fields<op::PutAttestationAuthored> = table<op::PutAttestationAuthored>(
    "variant DirectoryOp::PutAttestationAuthored",
    required("attestation", &op::PutAttestationAuthored::attestation));
template <>
inline constexpr auto fields<op::PutAttestationSynced> = table<op::PutAttestationSynced>(
    "variant DirectoryOp::PutAttestationSynced",
    required("attestation", &op::PutAttestationSynced::attestation),
    required("authenticated_peer_key_id", &op::PutAttestationSynced::authenticated_peer_key_id));
template <>
inline constexpr auto fields<op::ListSignedFamilyMembershipWideningsSince> =
    feed_body_fields<op::ListSignedFamilyMembershipWideningsSince>(
        "variant DirectoryOp::ListSignedFamilyMembershipWideningsSince");
template <>
inline constexpr auto fields<op::ListSignedCommunityMembershipListingsSince> =
    feed_body_fields<op::ListSignedCommunityMembershipListingsSince>(
        "variant DirectoryOp::ListSignedCommunityMembershipListingsSince");
template <>
inline constexpr auto fields<op::ApplyReplicatedAttestation> =
    table<op::ApplyReplicatedAttestation>("variant DirectoryOp::ApplyReplicatedAttestation",
                                          required("attestation",
                                                   &op::ApplyReplicatedAttestation::attestation));
template <>
inline constexpr auto fields<op::ApplyReplicatedAttestationSynced> =
    table<op::ApplyReplicatedAttestationSynced>(
        "variant DirectoryOp::ApplyReplicatedAttestationSynced",
        required("attestation", &op::ApplyReplicatedAttestationSynced::attestation),
        required("authenticated_peer_key_id",
                 &op::ApplyReplicatedAttestationSynced::authenticated_peer_key_id));
template <>
inline constexpr auto fields<op::ApplyReplicatedCommunity> = table<op::ApplyReplicatedCommunity>(
    "variant DirectoryOp::ApplyReplicatedCommunity",
    required("community", &op::ApplyReplicatedCommunity::community));
template <>
inline constexpr auto fields<op::RevocationsForSubject> = table<op::RevocationsForSubject>(
    "variant DirectoryOp::RevocationsForSubject",
    required("revoked_key_sha256_ed25519_raw",
             &op::RevocationsForSubject::revoked_key_sha256_ed25519_raw));

namespace {

// Every request name in declaration order: the order of the unknown-variant text.
constexpr std::array<std::string_view, 83> kNames = {
    "LookupPublicKey",
    "PutTransportDestination",
    "ListTransportDestinationsFor",
    "LookupSharedInstanceLease",
    "AcquireSharedInstanceLease",
    "HeartbeatSharedInstance",
    "ReleaseSharedInstanceLease",
    "ListAccordHolders",
    "PutRevocation",
    "PutPublicKey",
    "PutLocationProof",
    "PutIdentityOccurrence",
    "PutFamily",
    "PutCommunity",
    "PutAttestation",
    "PeerMetadataFor",
    "ListOrgMembershipsSince",
    "ListOrganizationsSince",
    "ListHeldFountainContent",
    "EvictFountainContentToTier",
    "EvictFountainContentHardDelete",
    "ReachableUnderScope",
    "VerifyHybridViaDirectory",
    "BuildDelegationGraph",
    "AddPeerRecord",
    "RemovePeerRecord",
    "UpdatePeerAlias",
    "UpdatePeerTrust",
    "UpdatePeerNotes",
    "UpdatePeerPolicy",
    "ApplyReplicatedKeyRecord",
    "LookupIdentityForOccurrence",
    "ListAllTransportDestinations",
    "ListTransportDestinationsByDestination",
    "ListSignedIdentityOccurrencesFor",
    "ListSignedRecords",
    "PutIdentityOccurrenceRevocation",
    "PutSignedTransportDestination",
    "ListSignedTransportDestinationsFor",
    "ResolveEncryptionKeys",
    "ListIdentityOccurrenceRevocationsFor",
    "ListScores",
    "ResolveScores",
    "ListAttestationLog",
    "RecordAnnouncedPeer",
    "ListAnnouncedPeers",
    "TrustRootValid",
    "CapabilityRootsToTrustedRoot",
    "ListConsentPeers",
    "ListSignedFamiliesSince",
    "ListSignedCommunitiesSince",
    "ListSignedLocationProofsSince",
    "ListSignedFamilyMembershipRevocationsSince",
    "ListSignedCommunityMembershipRevocationsSince",
    "ListSignedCommunityMembershipWideningsSince",
    "ListSignedKeyRecordsSince",
    "ListSignedIdentityOccurrencesSince",
    "ListSignedTransportDestinationsSince",
    "ListAttestationsSince",
    "ListSignedIdentityOccurrenceRevocationsSince",
    "LookupSignedRecordByContentHash",
    "RebuildSignedWireIndex",
    "ResolveTransitEligibility",
    "RevocationsFor",
    "ListSignedRevocationsSince",
    "ListSignedAccordQuorumEvidenceSince",
    "ApplyReplicatedAccordEvidence",
    "ListWireHashesSince",
    "InsertKnownWireHash",
    "KnownWireHashContains",
    "ListKnownWireHashesSince",
    "EvictKnownWireHashes",
    "PutAttestationAuthored",
    "PutAttestationSynced",
    "ListSignedFamilyMembershipWideningsSince",
    "ListSignedCommunityMembershipListingsSince",
    "ApplyReplicatedAttestation",
    "ApplyReplicatedAttestationSynced",
    "ApplyReplicatedCommunity",
    "PutLineageHeadCosign",
    "WithdrawsAdmissionDepth",
    "RevocationsForSubject",
    "TrustDirectionHeldAmong",
};

// Variant i below describes alternative i of records::DirectoryOp.
constexpr auto kDirectoryOp = [] {
  auto t = tagged<records::DirectoryOp>(
      "DirectoryOp", EnumForm::external, {},
      struct_variant("LookupPublicKey", fields<op::LookupPublicKey>),
      struct_variant("ListTransportDestinationsFor", fields<op::ListTransportDestinationsFor>),
      struct_variant("ListAccordHolders", fields<op::ListAccordHolders>),
      struct_variant("PutRevocation", fields<op::PutRevocation>),
      struct_variant("PutCommunity", fields<op::PutCommunity>),
      struct_variant("PutAttestation", fields<op::PutAttestation>),
      struct_variant("ListOrgMembershipsSince", fields<op::ListOrgMembershipsSince>),
      struct_variant("ListOrganizationsSince", fields<op::ListOrganizationsSince>),
      struct_variant("LookupIdentityForOccurrence", fields<op::LookupIdentityForOccurrence>),
      struct_variant("ListAllTransportDestinations", fields<op::ListAllTransportDestinations>),
      struct_variant("ListTransportDestinationsByDestination",
                     fields<op::ListTransportDestinationsByDestination>),
      struct_variant("ListSignedIdentityOccurrencesFor",
                     fields<op::ListSignedIdentityOccurrencesFor>),
      struct_variant("ListSignedTransportDestinationsFor",
                     fields<op::ListSignedTransportDestinationsFor>),
      struct_variant("ResolveEncryptionKeys", fields<op::ResolveEncryptionKeys>),
      struct_variant("ListIdentityOccurrenceRevocationsFor",
                     fields<op::ListIdentityOccurrenceRevocationsFor>),
      unit("ListAnnouncedPeers"),
      struct_variant("ListSignedFamiliesSince", fields<op::ListSignedFamiliesSince>),
      struct_variant("ListSignedCommunitiesSince", fields<op::ListSignedCommunitiesSince>),
      struct_variant("ListSignedLocationProofsSince", fields<op::ListSignedLocationProofsSince>),
      struct_variant("ListSignedFamilyMembershipRevocationsSince",
                     fields<op::ListSignedFamilyMembershipRevocationsSince>),
      struct_variant("ListSignedCommunityMembershipRevocationsSince",
                     fields<op::ListSignedCommunityMembershipRevocationsSince>),
      struct_variant("ListSignedCommunityMembershipWideningsSince",
                     fields<op::ListSignedCommunityMembershipWideningsSince>),
      struct_variant("ListSignedKeyRecordsSince", fields<op::ListSignedKeyRecordsSince>),
      struct_variant("ListSignedIdentityOccurrencesSince",
                     fields<op::ListSignedIdentityOccurrencesSince>),
      struct_variant("ListSignedTransportDestinationsSince",
                     fields<op::ListSignedTransportDestinationsSince>),
      struct_variant("ListAttestationsSince", fields<op::ListAttestationsSince>),
      struct_variant("ListSignedIdentityOccurrenceRevocationsSince",
                     fields<op::ListSignedIdentityOccurrenceRevocationsSince>),
      unit("RebuildSignedWireIndex"), struct_variant("RevocationsFor", fields<op::RevocationsFor>),
      struct_variant("ListSignedRevocationsSince", fields<op::ListSignedRevocationsSince>),
      struct_variant("ListSignedAccordQuorumEvidenceSince",
                     fields<op::ListSignedAccordQuorumEvidenceSince>),
      struct_variant("PutAttestationAuthored", fields<op::PutAttestationAuthored>),
      struct_variant("PutAttestationSynced", fields<op::PutAttestationSynced>),
      struct_variant("ListSignedFamilyMembershipWideningsSince",
                     fields<op::ListSignedFamilyMembershipWideningsSince>),
      struct_variant("ListSignedCommunityMembershipListingsSince",
                     fields<op::ListSignedCommunityMembershipListingsSince>),
      struct_variant("ApplyReplicatedAttestation", fields<op::ApplyReplicatedAttestation>),
      struct_variant("ApplyReplicatedAttestationSynced",
                     fields<op::ApplyReplicatedAttestationSynced>),
      struct_variant("ApplyReplicatedCommunity", fields<op::ApplyReplicatedCommunity>),
      struct_variant("RevocationsForSubject", fields<op::RevocationsForSubject>));
  t.declared = kNames;
  return t;
}();

}  // namespace

records::DirectoryOp read_directory_op_text(std::string_view text) {
  return detail::read_request_document(text, kDirectoryOp, false);
}

records::DirectoryOp read_directory_op_bytes(std::span<const std::uint8_t> bytes) {
  return read_directory_op_bytes(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

records::DirectoryOp read_directory_op_bytes(std::string_view bytes) {
  return detail::read_request_document(bytes, kDirectoryOp, true);
}

void write_directory_op(const records::DirectoryOp& op, std::string& out) {
  write_kind(out, kDirectoryOp, op);
}

std::string write_directory_op(const records::DirectoryOp& op) {
  std::string out;
  write_directory_op(op, out);
  return out;
}

}  // namespace fenra::codecs
