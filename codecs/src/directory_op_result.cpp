#include "fenra/codecs/directory_op_result.hpp"

#include <array>

#include "fenra/codecs/detail/tagged_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/codecs/outcomes.hpp"
#include "fenra/codecs/peer.hpp"
#include "fenra/codecs/verdicts.hpp"
#include "fenra/codecs/wire_hash.hpp"

namespace fenra::codecs {

namespace json = base::json;
namespace r = directory_result;

namespace {

// Every variant of the result in declaration order, built here or not.
constexpr std::array<std::string_view, 58> kDeclared = {
    "Err",
    "AttestationOutcome",
    "Unit",
    "PublicKey",
    "KeyRecords",
    "TransportDestinations",
    "SharedLease",
    "PeerMetadata",
    "OrgMemberships",
    "Organizations",
    "FountainHeld",
    "U64",
    "Reachability",
    "HybridVerify",
    "DelegationGraph",
    "ReplicatedKeyOutcome",
    "IdentityOccurrence",
    "SignedIdentityOccurrences",
    "SignedReplicatedRecords",
    "TransportDestinationApplyOutcome",
    "SignedTransportDestinations",
    "EncryptionKeys",
    "IdentityOccurrenceRevocations",
    "Scores",
    "ComposedVerdict",
    "AnnouncedPeers",
    "TrustRootVerdict",
    "TrustedGrant",
    "ConsentPeers",
    "SignedFamilies",
    "SignedCommunities",
    "SignedLocationProofs",
    "SignedFamilyMembershipRevocations",
    "SignedCommunityMembershipRevocations",
    "SignedCommunityMembershipWidenings",
    "SignedKeyRecords",
    "SignedIdentityOccurrencesSince",
    "SignedTransportDestinationsSince",
    "Attestations",
    "SignedIdentityOccurrenceRevocationsSince",
    "OptionalBytes",
    "TransitEligibility",
    "Revocations",
    "SignedRevocations",
    "AccordQuorumEvidence",
    "AccordEvidenceAdmitted",
    "AccordEvidenceRefused",
    "AccordEvidenceCarrierRefused",
    "WireHashes",
    "Bool",
    "KnownWireHashes",
    "KnownHashEviction",
    "SignedFamilyMembershipWidenings",
    "SignedCommunityMembershipListings",
    "ReplicatedAttestationOutcome",
    "ReplicatedCommunityOutcome",
    "WithdrawsAdmissionDepth",
    "LineageCosignOutcome",
};

// The served wrappers: the row under its own key first, then `admitted_at`.
constexpr auto kServedKeyRecord =
    table<ServedKeyRecord>("ServedKeyRecord", required("record", &ServedKeyRecord::record),
                           required("admitted_at", &ServedKeyRecord::admitted_at));

constexpr auto kAccordEvidenceRefused = table<r::AccordEvidenceRefused>(
    "variant DirectoryOpResult::AccordEvidenceRefused",
    required("proposal_digest", &r::AccordEvidenceRefused::proposal_digest),
    required("reason", &r::AccordEvidenceRefused::reason));

constexpr auto kAccordEvidenceCarrierRefused = table<r::AccordEvidenceCarrierRefused>(
    "variant DirectoryOpResult::AccordEvidenceCarrierRefused",
    required("proposal_digest", &r::AccordEvidenceCarrierRefused::proposal_digest),
    required("participations", &r::AccordEvidenceCarrierRefused::participations),
    required("roster_seats", &r::AccordEvidenceCarrierRefused::roster_seats),
    required("reason", &r::AccordEvidenceCarrierRefused::reason));

constexpr auto kKeyRecord = record(fields<records::KeyRecord>);

constexpr auto make_result_kind() {
  auto kind = tagged<DirectoryOpResult>(
      "DirectoryOpResult", EnumForm::external, {}, newtype("Err", Text{}),
      newtype("AttestationOutcome", default_kind<records::AttestationOutcome>()), unit("Unit"),
      newtype("PublicKey", nullable(kKeyRecord)), newtype("KeyRecords", list_of(kKeyRecord)),
      newtype("PeerMetadata", nullable(record(fields<records::PeerMetadataRow>))),
      newtype("U64", Integer<std::uint64_t>{}),
      newtype("Reachability", default_kind<records::Reachability>()),
      newtype("HybridVerify", kHybridVerifyResult),
      newtype("ReplicatedKeyOutcome", kReplicatedKeyOutcome),
      newtype("SignedReplicatedRecords", list_of(record(fields<records::SignedReplicatedRecord>))),
      newtype("TransportDestinationApplyOutcome", kTransportDestinationApplyOutcome),
      newtype("AnnouncedPeers", list_of(record(fields<records::AnnouncedPeer>))),
      newtype("ConsentPeers", list_of(Text{})),
      newtype("SignedKeyRecords", list_of(record(kServedKeyRecord))),
      newtype("OptionalBytes", nullable(list_of(Integer<std::uint8_t>{}))),
      newtype("TransitEligibility", record(fields<records::TransitEligibility>)),
      newtype("AccordEvidenceAdmitted", record(fields<records::AccordEvidenceAdmission>)),
      struct_variant("AccordEvidenceRefused", kAccordEvidenceRefused),
      struct_variant("AccordEvidenceCarrierRefused", kAccordEvidenceCarrierRefused),
      newtype("WireHashes", list_of(Text{})), newtype("Bool", Boolean{}),
      newtype("KnownWireHashes", list_of(record(fields<records::KnownWireHash>))),
      newtype("KnownHashEviction", record(fields<records::KnownHashEviction>)),
      newtype("ReplicatedAttestationOutcome", kReplicatedAttestationOutcome),
      newtype("ReplicatedCommunityOutcome", kReplicatedCommunityOutcome),
      newtype("WithdrawsAdmissionDepth", nullable(Integer<std::uint32_t>{})),
      newtype("LineageCosignOutcome", kLineageCosignOutcome));
  kind.declared = kDeclared;
  return kind;
}

constexpr auto kResult = make_result_kind();

// What the writer's buffer starts at; most results are short.
constexpr std::size_t kResultBufferStart = 128;

}  // namespace

std::string write_directory_op_result(const DirectoryOpResult& result) {
  std::string out;
  out.reserve(kResultBufferStart);
  write_kind(out, kResult, result);
  return out;
}

DirectoryOpResult read_directory_op_result(std::string_view bytes) {
  json::Reader reader(bytes, json::ReaderOptions{.check_utf8 = true});
  DirectoryOpResult result = read_kind(reader, kResult);
  reader.finish();
  return result;
}

}  // namespace fenra::codecs
