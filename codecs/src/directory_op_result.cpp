/*
 * Turns a DirectoryOpResult into JSON text and back. Both directions walk one constant table,
 * kResult, which gives each variant its word and the form of its payload, so a change there
 * reaches reader and writer together. Record payloads bring in field tables from their own codecs,
 * while the two struct variants have theirs here. Writing appends to a string; reading checks
 * UTF-8, takes one value and then requires the text to end.
 */
#include "fenra/codecs/directory_op_result.hpp"

#include "fenra/codecs/accord_evidence.hpp"
#include "fenra/codecs/blackhole_record.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/codecs/delegation_graph.hpp"
#include "fenra/codecs/detail/base64_bytes_walk.hpp"
#include "fenra/codecs/detail/closed_settled_walk.hpp"
#include "fenra/codecs/detail/record_forms_walk.hpp"
#include "fenra/codecs/detail/tagged_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/envelope_signed.hpp"
#include "fenra/codecs/family.hpp"
#include "fenra/codecs/fountain_held_meta.hpp"
#include "fenra/codecs/identity_occurrence.hpp"
#include "fenra/codecs/identity_occurrence_revocation.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/codecs/outcomes.hpp"
#include "fenra/codecs/peer.hpp"
#include "fenra/codecs/revocation.hpp"
#include "fenra/codecs/scores.hpp"
#include "fenra/codecs/served_record.hpp"
#include "fenra/codecs/shared_instance_lease.hpp"
#include "fenra/codecs/transport_destination.hpp"
#include "fenra/codecs/trust_root_verdict.hpp"
#include "fenra/codecs/trusted_grant.hpp"
#include "fenra/codecs/verdicts.hpp"
#include "fenra/codecs/wire_hash.hpp"

namespace fenra::codecs {

namespace json = base::json;
namespace r = directory_result;

namespace {

// Payload of a struct variant: an object with both members required, so a refusal read without its
// reason is an error rather than a blank default.
constexpr auto kAccordEvidenceRefused = table<r::AccordEvidenceRefused>(
    "variant DirectoryOpResult::AccordEvidenceRefused",
    required("proposal_digest", &r::AccordEvidenceRefused::proposal_digest),
    required("reason", &r::AccordEvidenceRefused::reason));

// Shares proposal_digest and reason with the table above. The variant word stands outside the
// payload and picks the table, so the two extra members are not what tells the refusals apart.
constexpr auto kAccordEvidenceCarrierRefused = table<r::AccordEvidenceCarrierRefused>(
    "variant DirectoryOpResult::AccordEvidenceCarrierRefused",
    required("proposal_digest", &r::AccordEvidenceCarrierRefused::proposal_digest),
    required("participations", &r::AccordEvidenceCarrierRefused::participations),
    required("roster_seats", &r::AccordEvidenceCarrierRefused::roster_seats),
    required("reason", &r::AccordEvidenceCarrierRefused::reason));

// Shared by PublicKey, which holds one record or null, and KeyRecords, which holds an array, so a
// key has the same members in both.
constexpr auto kKeyRecord = record(fields<records::KeyRecord>);

// A variant whose payload is a JSON array of records, each read and written by its own table.
template <typename Record>
constexpr auto list_newtype(std::string_view word) {
  // Record needs a fields table of its own. Finding nothing is written as an empty array, not
  // null, since the list is not wrapped in nullable.
  return newtype(word, list_of(record(fields<Record>)));
}

// In the external form the word is the single key around the payload, so a count of 7 under U64 is
// {"U64":7}. The words are the wire contract: renaming one makes text written earlier unreadable.
// ConsentPeers and WireHashes are both lists of text, so the word alone tells them apart.
constexpr auto make_result_kind() {
  // The newtype entries name no C++ alternative, so their order has to stay in step with the
  // alternatives of DirectoryOpResult. Where nullable is used, null differs from an empty or zero
  // payload: OptionalBytes keeps null apart from [], and WithdrawsAdmissionDepth keeps null apart
  // from 0. OptionalBytes is an array of numbers, not base64, so the bytes 1 and 255 become
  // [1,255]. Words that look alike can hold different records: SignedIdentityOccurrences holds
  // SignedIdentityOccurrence, its Since twin ServedIdentityOccurrence.
  auto kind = tagged<DirectoryOpResult>(
      "DirectoryOpResult", EnumForm::external, {}, newtype("Err", Text{}),
      newtype("AttestationOutcome", default_kind<records::AttestationOutcome>()), unit("Unit"),
      newtype("PublicKey", nullable(kKeyRecord)), newtype("KeyRecords", list_of(kKeyRecord)),
      list_newtype<records::TransportDestination>("TransportDestinations"),
      newtype("SharedLease", nullable(record(fields<records::SharedInstanceLease>))),
      newtype("PeerMetadata", nullable(record(fields<records::PeerMetadataRow>))),
      list_newtype<records::ServedOrgMembership>("OrgMemberships"),
      list_newtype<records::ServedOrganization>("Organizations"),
      list_newtype<records::FountainHeldMeta>("FountainHeld"),
      newtype("U64", Integer<std::uint64_t>{}),
      newtype("Reachability", default_kind<records::Reachability>()),
      newtype("HybridVerify", kHybridVerifyResult),
      newtype("DelegationGraph", record(fields<records::DelegationGraph>)),
      newtype("ReplicatedKeyOutcome", kReplicatedKeyOutcome),
      newtype("IdentityOccurrence", nullable(record(fields<records::IdentityOccurrence>))),
      list_newtype<records::SignedIdentityOccurrence>("SignedIdentityOccurrences"),
      newtype("SignedReplicatedRecords", list_of(record(fields<records::SignedReplicatedRecord>))),
      newtype("TransportDestinationApplyOutcome", kTransportDestinationApplyOutcome),
      list_newtype<records::SignedTransportDestination>("SignedTransportDestinations"),
      newtype("EncryptionKeys", nullable(record(fields<records::EncryptionPubkeys>))),
      list_newtype<records::IdentityOccurrenceRevocation>("IdentityOccurrenceRevocations"),
      newtype("Scores", record(fields<records::ScoresPage>)),
      newtype("ComposedVerdict", record(fields<records::ComposedVerdict>)),
      newtype("AnnouncedPeers", list_of(record(fields<records::AnnouncedPeer>))),
      newtype("TrustRootVerdict", record(fields<records::TrustRootVerdict>)),
      newtype("TrustedGrant", nullable(record(fields<records::TrustedGrant>))),
      newtype("ConsentPeers", list_of(Text{})),
      list_newtype<records::ServedFamily>("SignedFamilies"),
      list_newtype<records::ServedCommunity>("SignedCommunities"),
      list_newtype<records::ServedLocationProof>("SignedLocationProofs"),
      list_newtype<records::ServedFamilyMembershipRevocation>("SignedFamilyMembershipRevocations"),
      list_newtype<records::ServedCommunityMembershipRevocation>(
          "SignedCommunityMembershipRevocations"),
      list_newtype<records::ServedCommunityMembershipWidening>(
          "SignedCommunityMembershipWidenings"),
      list_newtype<records::ServedKeyRecord>("SignedKeyRecords"),
      list_newtype<records::ServedIdentityOccurrence>("SignedIdentityOccurrencesSince"),
      list_newtype<records::ServedTransportDestination>("SignedTransportDestinationsSince"),
      list_newtype<records::ServedAttestation>("Attestations"),
      list_newtype<records::ServedIdentityOccurrenceRevocation>(
          "SignedIdentityOccurrenceRevocationsSince"),
      newtype("OptionalBytes", nullable(list_of(Integer<std::uint8_t>{}))),
      newtype("TransitEligibility", record(fields<records::TransitEligibility>)),
      list_newtype<records::Revocation>("Revocations"),
      list_newtype<records::ServedRevocation>("SignedRevocations"),
      list_newtype<records::AccordQuorumEvidence>("AccordQuorumEvidence"),
      newtype("AccordEvidenceAdmitted", record(fields<records::AccordEvidenceAdmission>)),
      struct_variant("AccordEvidenceRefused", kAccordEvidenceRefused),
      struct_variant("AccordEvidenceCarrierRefused", kAccordEvidenceCarrierRefused),
      newtype("WireHashes", list_of(Text{})), newtype("Bool", Boolean{}),
      newtype("KnownWireHashes", list_of(record(fields<records::KnownWireHash>))),
      newtype("KnownHashEviction", record(fields<records::KnownHashEviction>)),
      list_newtype<records::ServedFamilyMembershipWidening>("SignedFamilyMembershipWidenings"),
      list_newtype<records::ServedCommunityMembershipListing>("SignedCommunityMembershipListings"),
      newtype("ReplicatedAttestationOutcome", kReplicatedAttestationOutcome),
      newtype("ReplicatedCommunityOutcome", kReplicatedCommunityOutcome),
      newtype("WithdrawsAdmissionDepth", nullable(Integer<std::uint32_t>{})),
      newtype("LineageCosignOutcome", kLineageCosignOutcome),
      list_newtype<records::BlackholeRecord>("BlackholeRules"),
      newtype("Family", nullable(record(fields<records::Family>))),
      newtype("Community", nullable(record(fields<records::Community>))));
  return kind;
}

// Being constexpr, the table is built at compile time, so the functions below share it with no
// start-up order to mind.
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
  // std::string takes any bytes, so UTF-8 has to be checked here, before text payloads are stored.
  json::Reader reader(bytes, json::ReaderOptions{.check_utf8 = true});
  DirectoryOpResult result = read_kind(reader, kResult);
  // read_kind stops at the end of the one value; finish() turns leftover text, such as a second
  // value after {"Bool":true}, into an error.
  reader.finish();
  return result;
}

}  // namespace fenra::codecs
