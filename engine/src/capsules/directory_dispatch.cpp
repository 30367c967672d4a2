// Each DirectoryOp runs the directory operation of its own name with its fields as arguments,
// once, and answers the result variant of that operation; a FederationError becomes Err with
// its display text and nothing else. The exceptions: the accord-holder listing, the attestation
// writes with their origins, and the federation procedures that run over the directory
// (hybrid verification, trust-root walks, transit eligibility, accord evidence admission).

#include "capsules/directory_dispatch.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fenra/federation/admission/delegation_reads.hpp"
#include "fenra/federation/attestation_write_origin.hpp"
#include "fenra/federation/audience/trust_topology.hpp"
#include "fenra/federation/trust_root/conferral.hpp"
#include "fenra/federation/trust_root/transit_eligibility.hpp"
#include "fenra/federation/trust_root/trust_root_verdict.hpp"
#include "fenra/records/accord_evidence.hpp"
#include "fenra/records/attestation_log_page.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hybrid_verify.hpp"

namespace fenra::engine::capsules {

namespace {

namespace op = records::directory_op;
namespace R = codecs::directory_result;
using codecs::DirectoryOpResult;

// Keeps an absent text absent, so the callee can tell it from a text that is present but empty.
// The view borrows from the op, which dispatch_directory_op holds by value until the visit
// returns; it must not be kept longer.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The wire's span as the verifier's nanoseconds, saturating past what they hold.
std::chrono::nanoseconds nanos_of(const records::Duration& d) {
  // The largest signed 64-bit count is about 9223372036.85 seconds, and one whole second is held
  // back as room for the nanos. So 9223372035 s plus a part below one second still fits, while
  // 9223372036 s already saturates. The comparison is made on the unsigned seconds, before any
  // conversion that could overflow.
  constexpr std::uint64_t kMaxSecs =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000) - 1;
  if (d.secs > kMaxSecs) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(d.secs) + std::chrono::nanoseconds(d.nanos);
}

// Soft freshness is the one policy with a parameter, its window, which saturates in nanos_of. A
// request that is neither of the two alternatives tested here gets the strict policy.
records::HybridPolicy policy_of(const op::HybridPolicyRequest& request) {
  if (const auto* soft = std::get_if<op::hybrid_policy::SoftFreshness>(&request)) {
    return records::HybridPolicy::soft_freshness(nanos_of(soft->window));
  }
  if (std::holds_alternative<op::hybrid_policy::Ed25519Fallback>(request)) {
    return records::HybridPolicy::ed25519_fallback();
  }
  return records::HybridPolicy::strict();
}

// A HybridVerifyError is an answer here, not a failed op: its text becomes a VerifyErr and crosses
// inside the HybridVerify result. Another exception type, such as a directory read failure, is not
// caught here and becomes Err in dispatch_directory_op. A consumer thus has two places to look for
// a failure.
records::HybridVerifyResult verify_through(const federation::FederationDirectory& d,
                                           const op::VerifyHybridViaDirectory& o) {
  // Two forms of the age are in play: the verifier gets nanoseconds, possibly saturated, while the
  // reply below takes the wire's own value, so the conversion never shows in the answer.
  std::optional<std::chrono::nanoseconds> row_age;
  if (o.row_age) row_age = nanos_of(*o.row_age);
  try {
    const records::VerifyOutcome outcome = records::verify_hybrid_via_directory(
        d, o.canonical_bytes, o.signing_key_id, o.ed25519_sig_b64, view(o.ml_dsa_65_sig_b64),
        policy_of(o.policy), row_age);
    switch (outcome.kind) {
      case records::VerifyOutcome::Kind::HybridVerified:
        return records::VerifyOk{records::HybridVerified{}};
      case records::VerifyOutcome::Kind::Ed25519VerifiedHybridPending:
        // The row age is echoed as the caller gave it.
        return records::VerifyOk{records::Ed25519VerifiedHybridPending{o.row_age}};
      case records::VerifyOutcome::Kind::Ed25519VerifiedFallback:
        return records::VerifyOk{records::Ed25519VerifiedFallback{}};
    }
    return records::VerifyOk{records::HybridVerified{}};
  } catch (const records::HybridVerifyError& e) {
    return records::VerifyErr{e.what()};
  }
}

// The visitor for one op, with an overload for each alternative. std::visit has to compile for the
// whole variant, so an alternative added without an overload here breaks the build rather than
// failing at run time. The overloads take non-const references, so an op does not convert silently
// into another one. They hold no state besides the directory reference and do not catch, with the
// exceptions noted at their place.
struct Dispatch {
  // Borrowed. The visitor is a temporary that lives for a single visit, within the caller's
  // reference to the directory.
  const federation::FederationDirectory& d;

  DirectoryOpResult operator()(op::LookupPublicKey& o) const {
    return R::PublicKey{d.lookup_public_key(o.key_id)};
  }
  // Pattern for a write without an answer of its own: Unit is built after the call has returned,
  // so a consumer that receives it knows the write did not throw. A refusal arrives as Err with
  // its text.
  DirectoryOpResult operator()(op::PutTransportDestination& o) const {
    d.put_transport_destination(o.destination);
    return R::Unit{};
  }
  DirectoryOpResult operator()(op::ListTransportDestinationsFor& o) const {
    return R::TransportDestinations{d.list_transport_destinations_for(o.occurrence_key_id)};
  }
  // Lookup, acquire and heartbeat answer with the same SharedLease variant. The reply does not
  // name the op, so the consumer has to match it to the request it sent.
  DirectoryOpResult operator()(op::LookupSharedInstanceLease& o) const {
    return R::SharedLease{d.lookup_shared_instance_lease(o.instance_name)};
  }
  DirectoryOpResult operator()(op::AcquireSharedInstanceLease& o) const {
    return R::SharedLease{d.try_acquire_shared_instance(o.instance_name, o.owner_pid,
                                                        o.owner_hostname, o.stale_after)};
  }
  DirectoryOpResult operator()(op::HeartbeatSharedInstance& o) const {
    return R::SharedLease{d.heartbeat_shared_instance(o.lease)};
  }
  DirectoryOpResult operator()(op::ReleaseSharedInstanceLease& o) const {
    d.release_shared_instance_lease(o.lease);
    return R::Unit{};
  }
  // The op has no fields: the identity type is fixed here, and this string has to match the one
  // stored in the key records.
  DirectoryOpResult operator()(op::ListAccordHolders&) const {
    return R::KeyRecords{d.list_keys_by_identity_type("accord_holder")};
  }
  DirectoryOpResult operator()(op::PutRevocation& o) const {
    d.put_revocation(o.revocation);
    return R::Unit{};
  }
  DirectoryOpResult operator()(op::PutPublicKey& o) const {
    d.put_public_key(o.record);
    return R::Unit{};
  }
  DirectoryOpResult operator()(op::PutLocationProof& o) const {
    d.put_location_proof(o.proof);
    return R::Unit{};
  }
  DirectoryOpResult operator()(op::PutIdentityOccurrence& o) const {
    d.put_identity_occurrence(o.occurrence);
    return R::Unit{};
  }
  DirectoryOpResult operator()(op::PutFamily& o) const {
    d.put_family(o.family);
    return R::Unit{};
  }
  DirectoryOpResult operator()(op::PutCommunity& o) const {
    d.put_community(o.community);
    return R::Unit{};
  }
  // Three ops write an attestation and share one outcome variant. They differ in the directory
  // method called, and so in the origin the write is recorded or judged under; swapping the
  // methods would still compile.
  DirectoryOpResult operator()(op::PutAttestation& o) const {
    return R::AttestationOutcome{d.put_attestation(o.attestation)};
  }
  DirectoryOpResult operator()(op::PutAttestationAuthored& o) const {
    return R::AttestationOutcome{d.put_attestation_authored(o.attestation)};
  }
  // The peer key id from the op becomes the Synced origin as it stands. The attestation itself
  // does not supply it, so the consumer has to name the peer the row came from.
  DirectoryOpResult operator()(op::PutAttestationSynced& o) const {
    return R::AttestationOutcome{d.put_attestation_with_origin(
        o.attestation, federation::write_origin::Synced{o.authenticated_peer_key_id})};
  }
  DirectoryOpResult operator()(op::PeerMetadataFor& o) const {
    return R::PeerMetadata{d.peer_metadata_for(o.key_id)};
  }
  // The listings with since and limit hand both through unchanged and make one call. There is no
  // paging loop here: a consumer that wants more rows sends another op with a later since.
  DirectoryOpResult operator()(op::ListOrgMembershipsSince& o) const {
    return R::OrgMemberships{d.list_org_memberships_since(o.since, o.limit)};
  }
  DirectoryOpResult operator()(op::ListOrganizationsSince& o) const {
    return R::Organizations{d.list_organizations_since(o.since, o.limit)};
  }
  DirectoryOpResult operator()(op::ListHeldFountainContent& o) const {
    return R::FountainHeld{d.list_held_fountain_content(o.publisher_key_id)};
  }
  // U64 passes on the directory's number. The hard delete, the index rebuild and the blackhole
  // prune use the same variant, so its meaning depends on the op.
  DirectoryOpResult operator()(op::EvictFountainContentToTier& o) const {
    return R::U64{d.evict_fountain_content_to_tier(o.content_id, o.corpus_kind, o.tier)};
  }
  DirectoryOpResult operator()(op::EvictFountainContentHardDelete& o) const {
    return R::U64{d.evict_fountain_content_hard_delete(o.content_id, o.corpus_kind)};
  }
  DirectoryOpResult operator()(op::ReachableUnderScope& o) const {
    // The reasons form never throws: a failed read is SubstrateUnavailable.
    return R::Reachability{federation::admission::reachable_under_scope_with_reasons(
        d, o.root, o.signer_key, o.required_scope, o.max_depth)};
  }
  DirectoryOpResult operator()(op::VerifyHybridViaDirectory& o) const {
    return R::HybridVerify{verify_through(d, o)};
  }
  DirectoryOpResult operator()(op::BuildDelegationGraph& o) const {
    // The walk caps the depth itself (at most 16 hops, whatever larger value is asked).
    return R::DelegationGraph{federation::audience::delegates_to_graph(d, o.from_key, o.max_depth)};
  }
  DirectoryOpResult operator()(op::AddPeerRecord& o) const {
    d.add_peer_record(o.key_id, o.pubkey_ed25519_base64, o.identity_type,
                      view(o.transport_identity));
    return R::Unit{};
  }
  // The hard flag and the reason pass through as given. The delegation id is optional, and its
  // absence is passed on as such, not as an empty id.
  DirectoryOpResult operator()(op::RemovePeerRecord& o) const {
    d.remove_peer_record(o.key_id, o.hard, o.reason, view(o.acting_under_delegation_id));
    return R::Unit{};
  }
  // An absent alias and an empty alias reach the directory as two different arguments. The same
  // holds for the notes below, so replacing view with an empty default would lose that difference.
  DirectoryOpResult operator()(op::UpdatePeerAlias& o) const {
    d.update_peer_alias(o.key_id, view(o.alias));
    return R::Unit{};
  }
  DirectoryOpResult operator()(op::UpdatePeerTrust& o) const {
    d.update_peer_trust(o.key_id, o.trust);
    return R::Unit{};
  }
  DirectoryOpResult operator()(op::UpdatePeerNotes& o) const {
    d.update_peer_notes(o.key_id, view(o.notes));
    return R::Unit{};
  }
  DirectoryOpResult operator()(op::UpdatePeerPolicy& o) const {
    d.update_peer_policy(o.key_id, o.policy);
    return R::Unit{};
  }
  // Unlike the plain put above, which answers Unit, applying a replicated record reports the
  // directory's outcome as a value. A consumer must read that outcome and not take the lack of an
  // Err for the whole answer.
  DirectoryOpResult operator()(op::ApplyReplicatedKeyRecord& o) const {
    return R::ReplicatedKeyOutcome{d.apply_replicated_key_record(o.record)};
  }
  DirectoryOpResult operator()(op::LookupIdentityForOccurrence& o) const {
    return R::IdentityOccurrence{d.lookup_identity_for_occurrence(o.occurrence_key_id)};
  }
  DirectoryOpResult operator()(op::LookupFamily& o) const {
    return R::Family{d.lookup_family(o.family_key_id)};
  }
  DirectoryOpResult operator()(op::LookupCommunity& o) const {
    return R::Community{d.lookup_community(o.community_key_id)};
  }
  // Shares its variant with the listings by occurrence and by destination, so one reader on the
  // consumer's side serves the three.
  DirectoryOpResult operator()(op::ListAllTransportDestinations&) const {
    return R::TransportDestinations{d.list_all_transport_destinations()};
  }
  DirectoryOpResult operator()(op::ListTransportDestinationsByDestination& o) const {
    return R::TransportDestinations{d.list_transport_destinations_by_destination(o.destination)};
  }
  DirectoryOpResult operator()(op::ListSignedIdentityOccurrencesFor& o) const {
    return R::SignedIdentityOccurrences{d.list_signed_identity_occurrences_for(o.identity_key_id)};
  }
  DirectoryOpResult operator()(op::ListSignedRecords& o) const {
    return R::SignedReplicatedRecords{d.list_signed_records(o.kind, o.subject_key_id)};
  }
  DirectoryOpResult operator()(op::PutIdentityOccurrenceRevocation& o) const {
    d.put_identity_occurrence_revocation(o.revocation);
    return R::Unit{};
  }
  // The field ends in an underscore because signed is a C++ keyword and cannot name a member.
  DirectoryOpResult operator()(op::PutSignedTransportDestination& o) const {
    return R::TransportDestinationApplyOutcome{d.put_signed_transport_destination(o.signed_)};
  }
  DirectoryOpResult operator()(op::ListSignedTransportDestinationsFor& o) const {
    return R::SignedTransportDestinations{
        d.list_signed_transport_destinations_for(o.occurrence_key_id)};
  }
  DirectoryOpResult operator()(op::ResolveEncryptionKeys& o) const {
    return R::EncryptionKeys{d.resolve_encryption_keys(o.occurrence_key_id)};
  }
  DirectoryOpResult operator()(op::ListIdentityOccurrenceRevocationsFor& o) const {
    return R::IdentityOccurrenceRevocations{
        d.list_identity_occurrence_revocations_for(o.identity_key_id)};
  }
  // The caller's occurrence key id travels beside the filter as its own argument, as it does in
  // ResolveScores. It is taken from the op, because the dispatcher knows nothing else about who is
  // asking.
  DirectoryOpResult operator()(op::ListScores& o) const {
    return R::Scores{d.list_scores(o.filter, o.cursor, o.limit, o.caller_occurrence_key_id)};
  }
  DirectoryOpResult operator()(op::ResolveScores& o) const {
    return R::ComposedVerdict{
        d.resolve_scores(o.filter, o.policy, o.trace, o.caller_occurrence_key_id)};
  }
  // The log has a page type of its own but crosses as Scores, the variant ListScores uses. Rows
  // and cursor are moved out of the local page, so the rows are not copied. The cursor belongs to
  // this listing and goes back in a ListAttestationLog op.
  DirectoryOpResult operator()(op::ListAttestationLog& o) const {
    records::AttestationLogPage page =
        d.list_attestation_log(view(o.subject_key_id), o.cursor, o.limit);
    return R::Scores{records::ScoresPage{std::move(page.rows), std::move(page.next_cursor)}};
  }
  // The second public key and the claimed identity type are optional and stay absent when not
  // given. The last_seen time comes from the op; no clock is read here.
  DirectoryOpResult operator()(op::RecordAnnouncedPeer& o) const {
    d.record_announced_peer(o.key_id, o.pubkey_ed25519_base64, view(o.pubkey_ml_dsa_65_base64),
                            view(o.claimed_identity_type), o.last_seen);
    return R::Unit{};
  }
  DirectoryOpResult operator()(op::ListAnnouncedPeers&) const {
    return R::AnnouncedPeers{d.list_announced_peers()};
  }
  // Not a directory method: the procedure takes the directory as its first argument and reads
  // through it. This op and the two others under trust_root follow that form, so their reads use
  // the same directory as the plain lookups.
  DirectoryOpResult operator()(op::TrustRootValid& o) const {
    return R::TrustRootVerdict{
        federation::trust_root::trust_root_valid(d, o.user_key_id, o.root_key_id)};
  }
  DirectoryOpResult operator()(op::CapabilityRootsToTrustedRoot& o) const {
    return R::TrustedGrant{federation::trust_root::capability_roots_to_trusted_root(
        d, o.user_key_id, o.subject_key_id, o.scope)};
  }
  DirectoryOpResult operator()(op::ListConsentPeers& o) const {
    return R::ConsentPeers{d.list_consent_peers(o.node_key_id)};
  }
  DirectoryOpResult operator()(op::ListSignedFamiliesSince& o) const {
    return R::SignedFamilies{d.list_signed_families_since(o.since, o.limit)};
  }
  DirectoryOpResult operator()(op::ListSignedCommunitiesSince& o) const {
    return R::SignedCommunities{d.list_signed_communities_since(o.since, o.limit)};
  }
  DirectoryOpResult operator()(op::ListSignedLocationProofsSince& o) const {
    return R::SignedLocationProofs{d.list_signed_location_proofs_since(o.since, o.limit)};
  }
  DirectoryOpResult operator()(op::ListSignedFamilyMembershipRevocationsSince& o) const {
    return R::SignedFamilyMembershipRevocations{
        d.list_signed_family_membership_revocations_since(o.since, o.limit)};
  }
  DirectoryOpResult operator()(op::ListSignedCommunityMembershipRevocationsSince& o) const {
    return R::SignedCommunityMembershipRevocations{
        d.list_signed_community_membership_revocations_since(o.since, o.limit)};
  }
  DirectoryOpResult operator()(op::ListSignedCommunityMembershipWideningsSince& o) const {
    return R::SignedCommunityMembershipWidenings{
        d.list_signed_community_membership_widenings_since(o.since, o.limit)};
  }
  DirectoryOpResult operator()(op::ListSignedKeyRecordsSince& o) const {
    return R::SignedKeyRecords{d.list_signed_key_records_since(o.since, o.limit)};
  }
  // This listing has a variant of its own, apart from the SignedIdentityOccurrences used for a
  // single identity. The transport destination listings are split in the same way, so the Since
  // and For forms are not interchangeable on the wire.
  DirectoryOpResult operator()(op::ListSignedIdentityOccurrencesSince& o) const {
    return R::SignedIdentityOccurrencesSince{
        d.list_signed_identity_occurrences_since(o.since, o.limit)};
  }
  DirectoryOpResult operator()(op::ListSignedTransportDestinationsSince& o) const {
    return R::SignedTransportDestinationsSince{
        d.list_signed_transport_destinations_since(o.since, o.limit)};
  }
  DirectoryOpResult operator()(op::ListAttestationsSince& o) const {
    return R::Attestations{d.list_attestations_since(o.since, o.limit)};
  }
  DirectoryOpResult operator()(op::ListSignedIdentityOccurrenceRevocationsSince& o) const {
    return R::SignedIdentityOccurrenceRevocationsSince{
        d.list_signed_identity_occurrence_revocations_since(o.since, o.limit)};
  }
  DirectoryOpResult operator()(op::LookupSignedRecordByContentHash& o) const {
    return R::OptionalBytes{d.lookup_signed_record_by_content_hash(o.kind, o.content_hash)};
  }
  DirectoryOpResult operator()(op::RebuildSignedWireIndex&) const {
    return R::U64{d.rebuild_signed_wire_index()};
  }
  DirectoryOpResult operator()(op::ResolveTransitEligibility& o) const {
    return R::TransitEligibility{
        federation::trust_root::resolve_transit_eligibility(d, o.user_key_id, o.peer_key_id)};
  }
  DirectoryOpResult operator()(op::RevocationsFor& o) const {
    return R::Revocations{d.revocations_for(o.revoked_key_id)};
  }
  DirectoryOpResult operator()(op::ListSignedRevocationsSince& o) const {
    return R::SignedRevocations{d.list_signed_revocations_since(o.since, o.limit)};
  }
  DirectoryOpResult operator()(op::ListSignedAccordQuorumEvidenceSince& o) const {
    return R::AccordQuorumEvidence{d.list_signed_accord_quorum_evidence_since(o.since, o.limit)};
  }
  // The one overload that catches FederationError itself, because two kinds of it carry fields
  // that the text of an Err would flatten. The try has to enclose the apply call and stay inside
  // this overload; the handler in dispatch_directory_op sees just what is thrown again.
  DirectoryOpResult operator()(op::ApplyReplicatedAccordEvidence& o) const {
    try {
      return R::AccordEvidenceAdmitted{d.apply_replicated_accord_evidence(o.evidence)};
    } catch (const records::FederationError& e) {
      // The two refusals cross as values; every other failure as Err.
      using namespace records::federation_error;
      // get yields a pointer to the wanted kind, or null when the error is of another kind, so the
      // two tests can run one after the other.
      if (const auto* refused = e.get<AccordEvidenceUnverified>()) {
        return R::AccordEvidenceRefused{refused->proposal_digest, refused->reason};
      }
      if (const auto* malformed = e.get<AccordEvidenceCarrierMalformed>()) {
        return R::AccordEvidenceCarrierRefused{malformed->proposal_digest,
                                               malformed->participations, malformed->roster_seats,
                                               malformed->reason};
      }
      // Throws the same error object again, so dispatch_directory_op turns it into Err with its
      // original text.
      throw;
    }
  }
  // Continues by content hash, not by time. Without an after_content_hash the listing receives
  // nullopt, which is distinct from an empty hash.
  DirectoryOpResult operator()(op::ListWireHashesSince& o) const {
    return R::WireHashes{d.list_wire_hashes_since(o.kind, view(o.after_content_hash), o.limit)};
  }
  // The time is the op's own now, as in BlackholePruneExpired. No clock is read here, so the
  // consumer's clock decides what is stored and what counts as expired.
  DirectoryOpResult operator()(op::InsertKnownWireHash& o) const {
    d.insert_known_wire_hash(o.kind, o.content_hash, view(o.advertised_by), o.now);
    return R::Unit{};
  }
  DirectoryOpResult operator()(op::KnownWireHashContains& o) const {
    return R::Bool{d.known_wire_hash_contains(o.kind, o.content_hash)};
  }
  DirectoryOpResult operator()(op::ListKnownWireHashesSince& o) const {
    return R::KnownWireHashes{
        d.list_known_wire_hashes_since(o.kind, view(o.after_content_hash), o.limit)};
  }
  // Both limits, the cutoff and the bound, go to the directory in a single call, and the answer is
  // an eviction record of its own and not the plain U64 of the other removals.
  DirectoryOpResult operator()(op::EvictKnownWireHashes& o) const {
    return R::KnownHashEviction{d.evict_known_wire_hashes(o.cutoff, o.bound)};
  }
  DirectoryOpResult operator()(op::ListSignedFamilyMembershipWideningsSince& o) const {
    return R::SignedFamilyMembershipWidenings{
        d.list_signed_family_membership_widenings_since(o.since, o.limit)};
  }
  DirectoryOpResult operator()(op::ListSignedCommunityMembershipListingsSince& o) const {
    return R::SignedCommunityMembershipListings{
        d.list_signed_community_membership_listings_since(o.since, o.limit)};
  }
  // This form carries no peer. The Synced form below passes the authenticated peer key id as well,
  // and both give the same outcome variant, so the reply does not show which of them ran.
  DirectoryOpResult operator()(op::ApplyReplicatedAttestation& o) const {
    return R::ReplicatedAttestationOutcome{d.apply_replicated_attestation(o.attestation)};
  }
  DirectoryOpResult operator()(op::ApplyReplicatedAttestationSynced& o) const {
    return R::ReplicatedAttestationOutcome{
        d.apply_replicated_attestation_synced(o.attestation, o.authenticated_peer_key_id)};
  }
  DirectoryOpResult operator()(op::ApplyReplicatedCommunity& o) const {
    return R::ReplicatedCommunityOutcome{d.apply_replicated_community(o.community)};
  }
  DirectoryOpResult operator()(op::PutLineageHeadCosign& o) const {
    return R::LineageCosignOutcome{d.put_lineage_head_cosign(o.cosign)};
  }
  DirectoryOpResult operator()(op::WithdrawsAdmissionDepth& o) const {
    return R::WithdrawsAdmissionDepth{d.withdraws_admission_depth(o.attestation_id)};
  }
  // Selects by a hash of the revoked key, where RevocationsFor selects by key id. Both answer with
  // the Revocations variant.
  DirectoryOpResult operator()(op::RevocationsForSubject& o) const {
    return R::Revocations{d.revocations_for_subject(o.revoked_key_sha256_ed25519_raw)};
  }
  // Reuses the WireHashes variant although the request lists attestation ids, so a consumer must
  // read the reply in the light of the op it sent.
  DirectoryOpResult operator()(op::TrustDirectionHeldAmong& o) const {
    return R::WireHashes{d.trust_direction_held_among(o.attestation_ids)};
  }
  DirectoryOpResult operator()(op::BlackholeList&) const {
    return R::BlackholeRules{d.blackhole_list()};
  }
  // An absent reason stays absent. The until value is handed over unread, so its meaning is left
  // to the directory.
  DirectoryOpResult operator()(op::BlackholeUpsert& o) const {
    d.blackhole_upsert(o.identity_hash, o.until, view(o.reason));
    return R::Unit{};
  }
  DirectoryOpResult operator()(op::BlackholeRemove& o) const {
    d.blackhole_remove(o.identity_hash);
    return R::Unit{};
  }
  DirectoryOpResult operator()(op::BlackholeRecordHit& o) const {
    d.blackhole_record_hit(o.identity_hash);
    return R::Unit{};
  }
  DirectoryOpResult operator()(op::BlackholePruneExpired& o) const {
    return R::U64{d.blackhole_prune_expired(o.now)};
  }
};

}  // namespace

// Turns any failure of the op into a result, because its callers run inside noexcept code and an
// escaping exception would end the process. The op is taken by value: the overloads borrow views
// from it, and it stays alive until the result has been built.
DirectoryOpResult dispatch_directory_op(const federation::FederationDirectory& directory,
                                        records::DirectoryOp op) noexcept {
  // Two levels are needed because a handler does not catch what a sibling handler throws. Copying
  // the error text into an Err can itself run out of memory, and the outer catch is what receives
  // that.
  try {
    try {
      // The op is passed as an lvalue, which the non-const reference parameters require; std::move
      // here would not compile.
      return std::visit(Dispatch{directory}, op);
    } catch (const records::FederationError& e) {
      return R::Err{e.what()};
    } catch (const std::exception& e) {
      // Not a directory error (a store or codec failure that escaped its own type): its text.
      return R::Err{e.what()};
    } catch (...) {
      // Reached by a thrown object that is not derived from std::exception and so has no text to
      // pass on.
      return R::Err{"directory op failed with a non-standard exception"};
    }
  } catch (...) {
    // Building the Err itself failed: the heap is exhausted.
    std::terminate();
  }
}

}  // namespace fenra::engine::capsules
