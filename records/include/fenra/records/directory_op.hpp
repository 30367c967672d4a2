#pragma once

// Requests of the directory capsule: one value names one directory operation and carries its
// arguments. Consumers that hold the capsule (the edge, the node server, the lens core) write a
// request as JSON; the engine reads it back and runs the operation on its own directory, so the
// alternative and field names below are wire words shared by both sides.
//
// Plain values; codecs/directory_op.hpp gives the JSON form. Text arguments are carried as given
// (the empty text included): the directory operation judges them, not the request.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/accord_evidence.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/attestation_filter.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/fountain_tier.hpp"
#include "fenra/records/lineage_head_cosign.hpp"
#include "fenra/records/local_attestation.hpp"
#include "fenra/records/location_proof.hpp"
#include "fenra/records/peer.hpp"
#include "fenra/records/revocation.hpp"
#include "fenra/records/shared_instance_lease.hpp"
#include "fenra/records/signed_family.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "fenra/records/transport_destination.hpp"
#include "fenra/records/verdicts.hpp"
#include "fenra/records/wire_hash.hpp"

namespace fenra::records {

// A resume position of a signed-record feed: (instant, id) of the last record of the previous
// page, as that page delivered them; they travel together. Which instant and which id a feed
// pairs is the feed operation's business; to the request both are opaque.
using FeedPosition = std::pair<base::Instant, std::string>;

// The body shared by every feed request: the page after `since` (none: from the first record),
// at most `limit` records. The limit reaches the directory unchanged, 0 included.
struct FeedRequest {
  std::optional<FeedPosition> since;
  std::uint32_t limit = 0;

  bool operator==(const FeedRequest&) const = default;
};

namespace directory_op {

// ---- lookups by one key ----

struct LookupPublicKey {
  std::string key_id;
  bool operator==(const LookupPublicKey&) const = default;
};
struct ListTransportDestinationsFor {
  std::string occurrence_key_id;
  bool operator==(const ListTransportDestinationsFor&) const = default;
};
// The identity-type listing, always for "accord_holder".
struct ListAccordHolders {
  bool operator==(const ListAccordHolders&) const = default;
};
struct LookupIdentityForOccurrence {
  std::string occurrence_key_id;
  bool operator==(const LookupIdentityForOccurrence&) const = default;
};
struct LookupFamily {
  std::string family_key_id;
  bool operator==(const LookupFamily&) const = default;
};
struct LookupCommunity {
  std::string community_key_id;
  bool operator==(const LookupCommunity&) const = default;
};
struct ListAllTransportDestinations {
  bool operator==(const ListAllTransportDestinations&) const = default;
};
struct ListTransportDestinationsByDestination {
  std::string destination;  // as its transport writes it, e.g. a destination hash in hex
  bool operator==(const ListTransportDestinationsByDestination&) const = default;
};
struct ListSignedIdentityOccurrencesFor {
  std::string identity_key_id;
  bool operator==(const ListSignedIdentityOccurrencesFor&) const = default;
};
struct ListSignedTransportDestinationsFor {
  std::string occurrence_key_id;
  bool operator==(const ListSignedTransportDestinationsFor&) const = default;
};
struct ResolveEncryptionKeys {
  std::string occurrence_key_id;
  bool operator==(const ResolveEncryptionKeys&) const = default;
};
struct ListIdentityOccurrenceRevocationsFor {
  std::string identity_key_id;
  bool operator==(const ListIdentityOccurrenceRevocationsFor&) const = default;
};
struct RevocationsFor {
  std::string revoked_key_id;
  bool operator==(const RevocationsFor&) const = default;
};
struct RevocationsForSubject {
  // Lower-case hex SHA-256 of the revoked key's raw 32-byte Ed25519 public key.
  std::string revoked_key_sha256_ed25519_raw;
  bool operator==(const RevocationsForSubject&) const = default;
};

// ---- record writes and replicated applies ----

struct PutRevocation {
  SignedRevocation revocation;
  bool operator==(const PutRevocation&) const = default;
};
// Insert-only direct registration of a key.
struct PutPublicKey {
  SignedKeyRecord record;
  bool operator==(const PutPublicKey&) const = default;
};
// The upgrade-aware apply of a key record received by replication.
struct ApplyReplicatedKeyRecord {
  SignedKeyRecord record;
  bool operator==(const ApplyReplicatedKeyRecord&) const = default;
};
// One reachable address of an occurrence, unsigned.
struct PutTransportDestination {
  TransportDestination destination;
  bool operator==(const PutTransportDestination&) const = default;
};
struct PutLocationProof {
  SignedLocationProof proof;
  bool operator==(const PutLocationProof&) const = default;
};
// Admits an occurrence binding.
struct PutIdentityOccurrence {
  SignedIdentityOccurrence occurrence;
  bool operator==(const PutIdentityOccurrence&) const = default;
};
struct PutFamily {
  SignedFamily family;
  bool operator==(const PutFamily&) const = default;
};
struct PutIdentityOccurrenceRevocation {
  SignedIdentityOccurrenceRevocation revocation;
  bool operator==(const PutIdentityOccurrenceRevocation&) const = default;
};
// Applies a signed destination; refusals come back as an outcome, not a failure.
struct PutSignedTransportDestination {
  SignedTransportDestination signed_;  // wire name `signed`
  bool operator==(const PutSignedTransportDestination&) const = default;
};
// Re-tallies one replicated evidence bundle against this node's own accord roster.
struct ApplyReplicatedAccordEvidence {
  AccordQuorumEvidence evidence;
  bool operator==(const ApplyReplicatedAccordEvidence&) const = default;
};
// A witness co-signature on a lineage head.
struct PutLineageHeadCosign {
  LineageHeadCosign cosign;
  bool operator==(const PutLineageHeadCosign&) const = default;
};
// The attestation write with no origin stated.
struct PutAttestation {
  SignedAttestation attestation;
  bool operator==(const PutAttestation&) const = default;
};
// The attestation write, authored by this node.
struct PutAttestationAuthored {
  SignedAttestation attestation;
  bool operator==(const PutAttestationAuthored&) const = default;
};
// The attestation write, received from the peer the transport authenticated.
struct PutAttestationSynced {
  SignedAttestation attestation;
  std::string authenticated_peer_key_id;
  bool operator==(const PutAttestationSynced&) const = default;
};
// The typed apply of an attestation received by replication, decided before the write.
struct ApplyReplicatedAttestation {
  SignedAttestation attestation;
  bool operator==(const ApplyReplicatedAttestation&) const = default;
};
struct ApplyReplicatedAttestationSynced {
  SignedAttestation attestation;
  std::string authenticated_peer_key_id;
  bool operator==(const ApplyReplicatedAttestationSynced&) const = default;
};

// A community record through the local entry.
struct PutCommunity {
  SignedCommunity community;
  bool operator==(const PutCommunity&) const = default;
};
// A community record received from a peer (the replicated entry).
struct ApplyReplicatedCommunity {
  SignedCommunity community;
  bool operator==(const ApplyReplicatedCommunity&) const = default;
};

// ---- shared-instance leases ----

struct LookupSharedInstanceLease {
  std::string instance_name;
  bool operator==(const LookupSharedInstanceLease&) const = default;
};
struct AcquireSharedInstanceLease {
  std::string instance_name;
  std::int32_t owner_pid = 0;
  std::string owner_hostname;
  // How long the holder may go without a heartbeat before a takeover; none: the directory's
  // default of 30 seconds.
  std::optional<Duration> stale_after;
  bool operator==(const AcquireSharedInstanceLease&) const = default;
};
// The lease exactly as the directory last returned it to the holder.
struct HeartbeatSharedInstance {
  SharedInstanceLease lease;
  bool operator==(const HeartbeatSharedInstance&) const = default;
};
struct ReleaseSharedInstanceLease {
  SharedInstanceLease lease;
  bool operator==(const ReleaseSharedInstanceLease&) const = default;
};

// ---- peer records and announced peers ----

struct PeerMetadataFor {
  std::string key_id;
  bool operator==(const PeerMetadataFor&) const = default;
};
struct AddPeerRecord {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::string identity_type;
  std::optional<std::string> transport_identity;  // opaque, kept verbatim
  bool operator==(const AddPeerRecord&) const = default;
};
struct RemovePeerRecord {
  std::string key_id;
  bool hard = false;   // true: delete the key record too
  std::string reason;  // the directory refuses a blank one
  std::optional<std::string> acting_under_delegation_id;
  bool operator==(const RemovePeerRecord&) const = default;
};
// None clears the alias; empty text sets an empty one.
struct UpdatePeerAlias {
  std::string key_id;
  std::optional<std::string> alias;
  bool operator==(const UpdatePeerAlias&) const = default;
};
struct UpdatePeerTrust {
  std::string key_id;
  PeerTrust trust = PeerTrust::untrusted;
  bool operator==(const UpdatePeerTrust&) const = default;
};
struct UpdatePeerNotes {
  std::string key_id;
  std::optional<std::string> notes;
  bool operator==(const UpdatePeerNotes&) const = default;
};
// The policy blob is the consumer's; null is a policy like any other.
struct UpdatePeerPolicy {
  std::string key_id;
  base::json::Value policy;
  bool operator==(const UpdatePeerPolicy&) const = default;
};
struct RecordAnnouncedPeer {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::optional<std::string> pubkey_ml_dsa_65_base64;
  std::optional<std::string> claimed_identity_type;
  base::Instant last_seen;
  bool operator==(const RecordAnnouncedPeer&) const = default;
};

// ---- fountain content ----

struct ListHeldFountainContent {
  std::string publisher_key_id;
  bool operator==(const ListHeldFountainContent&) const = default;
};
// (`content_id`, `corpus_kind`) name the unit's manifest.
struct EvictFountainContentToTier {
  std::string content_id;
  std::string corpus_kind;
  FountainTier tier = FountainTier::Full;
  bool operator==(const EvictFountainContentToTier&) const = default;
};
struct EvictFountainContentHardDelete {
  std::string content_id;
  std::string corpus_kind;
  bool operator==(const EvictFountainContentHardDelete&) const = default;
};

// ---- blackhole rules ----
//
// `identity_hash` is a transport identity's hash, carried as given (an array of byte values on
// the wire); the directory refuses one that is not 16 bytes.

struct BlackholeList {
  bool operator==(const BlackholeList&) const = default;
};
// Sets the rule's expiry and annotation to exactly these (none clears them); a first upsert
// adds the rule, a later one keeps its `added_at` and `hits`.
struct BlackholeUpsert {
  std::vector<std::uint8_t> identity_hash;
  std::optional<base::Instant> until;  // none: permanent
  std::optional<std::string> reason;
  bool operator==(const BlackholeUpsert&) const = default;
};
struct BlackholeRemove {
  std::vector<std::uint8_t> identity_hash;
  bool operator==(const BlackholeRemove&) const = default;
};
struct BlackholeRecordHit {
  std::vector<std::uint8_t> identity_hash;
  bool operator==(const BlackholeRecordHit&) const = default;
};
// Drops the rules whose expiry lies strictly before `now`.
struct BlackholePruneExpired {
  base::Instant now;
  bool operator==(const BlackholePruneExpired&) const = default;
};

// ---- the signed wire index and the known-hash set ----
//
// `kind` texts are the wire index's kind tokens (`Key`, `Attestation`, ...) and content hashes
// lower-case hex SHA-256; the request carries any text and the directory judges it.

// The signed records of one kind whose subject is `subject_key_id`.
struct ListSignedRecords {
  ReplicatedRecordKind kind = ReplicatedRecordKind::key_record;
  std::string subject_key_id;
  bool operator==(const ListSignedRecords&) const = default;
};
struct LookupSignedRecordByContentHash {
  std::string kind;
  std::string content_hash;
  bool operator==(const LookupSignedRecordByContentHash&) const = default;
};
// The held hashes of `kind` that sort after `after_content_hash` (none: from the first).
struct ListWireHashesSince {
  std::string kind;
  std::optional<std::string> after_content_hash;
  std::uint32_t limit = 0;
  bool operator==(const ListWireHashesSince&) const = default;
};
struct InsertKnownWireHash {
  std::string kind;
  std::string content_hash;
  std::optional<std::string> advertised_by;  // kept on this node only, never sent to peers
  base::Instant now;
  bool operator==(const InsertKnownWireHash&) const = default;
};
struct KnownWireHashContains {
  std::string kind;
  std::string content_hash;
  bool operator==(const KnownWireHashContains&) const = default;
};
struct ListKnownWireHashesSince {
  std::string kind;
  std::optional<std::string> after_content_hash;
  std::uint32_t limit = 0;
  bool operator==(const ListKnownWireHashesSince&) const = default;
};
// Evicts entries last advertised before `cutoff`; `bound` only measures what remains.
struct EvictKnownWireHashes {
  base::Instant cutoff;
  std::uint64_t bound = 0;
  bool operator==(const EvictKnownWireHashes&) const = default;
};

// ---- trust, verification and standing ----

struct ReachableUnderScope {
  std::string root;
  std::string signer_key;
  std::string required_scope;  // carried by every edge of the chain
  std::uint32_t max_depth = 0;
  bool operator==(const ReachableUnderScope&) const = default;
};

// The hybrid policy as the request carries it. The window is the wire's time span (u64 seconds),
// wider than the verifier's nanosecond window; the engine converts when it runs the check.
namespace hybrid_policy {
struct Strict {
  bool operator==(const Strict&) const = default;
};
struct SoftFreshness {
  Duration window;
  bool operator==(const SoftFreshness&) const = default;
};
struct Ed25519Fallback {
  bool operator==(const Ed25519Fallback&) const = default;
};
}  // namespace hybrid_policy
using HybridPolicyRequest = std::variant<hybrid_policy::Strict, hybrid_policy::SoftFreshness,
                                         hybrid_policy::Ed25519Fallback>;

// Verifies with the signer's keys as the directory holds them; the request carries no key.
struct VerifyHybridViaDirectory {
  std::vector<std::uint8_t> canonical_bytes;  // an array of byte values on the wire
  std::string signing_key_id;
  std::string ed25519_sig_b64;
  std::optional<std::string> ml_dsa_65_sig_b64;  // none for a hybrid-pending row
  HybridPolicyRequest policy;
  std::optional<Duration> row_age;
  bool operator==(const VerifyHybridViaDirectory&) const = default;
};
struct BuildDelegationGraph {
  std::string from_key;
  std::uint32_t max_depth = 0;  // the directory walks at most 16 hops
  bool operator==(const BuildDelegationGraph&) const = default;
};
// One page of the federation-tier attestation log, about `subject_key_id` when given.
struct ListAttestationLog {
  std::optional<std::string> subject_key_id;
  std::optional<AttestationCursor> cursor;  // the previous page's next_cursor, unchanged
  std::int64_t limit = 0;                   // the directory refuses one outside 1 to 10000
  bool operator==(const ListAttestationLog&) const = default;
};
// One page of the attestations that `filter` selects and the caller may see, after `cursor`.
struct ListScores {
  std::string caller_occurrence_key_id;  // empty: an unauthenticated caller, broad tiers only
  AttestationFilter filter;
  std::optional<AttestationCursor> cursor;  // the previous page's next_cursor, unchanged
  std::int64_t limit = 0;                   // the directory refuses one outside 1 to 10000
  bool operator==(const ListScores&) const = default;
};
// The verdict composed over the `scores` attestations that `filter` selects and the caller may
// see, under the composition policy that `policy` names.
struct ResolveScores {
  std::string caller_occurrence_key_id;
  AttestationFilter filter;
  std::string policy;
  bool trace = false;  // true: the verdict carries the composition's trace
  bool operator==(const ResolveScores&) const = default;
};
struct TrustRootValid {
  std::string user_key_id;
  std::string root_key_id;
  bool operator==(const TrustRootValid&) const = default;
};
struct CapabilityRootsToTrustedRoot {
  std::string user_key_id;
  std::string subject_key_id;
  std::string scope;  // e.g. "infra:serve"
  bool operator==(const CapabilityRootsToTrustedRoot&) const = default;
};
struct ListConsentPeers {
  std::string node_key_id;
  bool operator==(const ListConsentPeers&) const = default;
};
struct ResolveTransitEligibility {
  std::string user_key_id;
  std::string peer_key_id;
  bool operator==(const ResolveTransitEligibility&) const = default;
};
struct WithdrawsAdmissionDepth {
  std::string attestation_id;
  bool operator==(const WithdrawsAdmissionDepth&) const = default;
};
struct TrustDirectionHeldAmong {
  std::vector<std::string> attestation_ids;  // may be empty
  bool operator==(const TrustDirectionHeldAmong&) const = default;
};

// ---- operations without arguments ----

struct ListAnnouncedPeers {
  bool operator==(const ListAnnouncedPeers&) const = default;
};
// The full rebuild of the signed wire index.
struct RebuildSignedWireIndex {
  bool operator==(const RebuildSignedWireIndex&) const = default;
};

// ---- signed-record feeds, each running the list-since operation of the same name ----

struct ListOrgMembershipsSince : FeedRequest {};
struct ListOrganizationsSince : FeedRequest {};
struct ListSignedFamiliesSince : FeedRequest {};
struct ListSignedCommunitiesSince : FeedRequest {};
struct ListSignedLocationProofsSince : FeedRequest {};
struct ListSignedFamilyMembershipRevocationsSince : FeedRequest {};
struct ListSignedCommunityMembershipRevocationsSince : FeedRequest {};
struct ListSignedCommunityMembershipWideningsSince : FeedRequest {};
struct ListSignedKeyRecordsSince : FeedRequest {};
struct ListSignedIdentityOccurrencesSince : FeedRequest {};
struct ListSignedTransportDestinationsSince : FeedRequest {};
struct ListAttestationsSince : FeedRequest {};
struct ListSignedIdentityOccurrenceRevocationsSince : FeedRequest {};
struct ListSignedRevocationsSince : FeedRequest {};
struct ListSignedAccordQuorumEvidenceSince : FeedRequest {};
struct ListSignedFamilyMembershipWideningsSince : FeedRequest {};
struct ListSignedCommunityMembershipListingsSince : FeedRequest {};

}  // namespace directory_op

// The alternatives in the request enumeration's declaration order.
using DirectoryOp = std::variant<
    directory_op::LookupPublicKey, directory_op::PutTransportDestination,
    directory_op::ListTransportDestinationsFor, directory_op::LookupSharedInstanceLease,
    directory_op::AcquireSharedInstanceLease, directory_op::HeartbeatSharedInstance,
    directory_op::ReleaseSharedInstanceLease, directory_op::ListAccordHolders,
    directory_op::PutRevocation, directory_op::PutPublicKey, directory_op::PutLocationProof,
    directory_op::PutIdentityOccurrence, directory_op::PutFamily, directory_op::PutCommunity,
    directory_op::PutAttestation, directory_op::PeerMetadataFor,
    directory_op::ListOrgMembershipsSince, directory_op::ListOrganizationsSince,
    directory_op::ListHeldFountainContent, directory_op::EvictFountainContentToTier,
    directory_op::EvictFountainContentHardDelete, directory_op::ReachableUnderScope,
    directory_op::VerifyHybridViaDirectory, directory_op::BuildDelegationGraph,
    directory_op::AddPeerRecord, directory_op::RemovePeerRecord, directory_op::UpdatePeerAlias,
    directory_op::UpdatePeerTrust, directory_op::UpdatePeerNotes, directory_op::UpdatePeerPolicy,
    directory_op::ApplyReplicatedKeyRecord, directory_op::LookupIdentityForOccurrence,
    directory_op::ListAllTransportDestinations,
    directory_op::ListTransportDestinationsByDestination,
    directory_op::ListSignedIdentityOccurrencesFor, directory_op::ListSignedRecords,
    directory_op::PutIdentityOccurrenceRevocation, directory_op::PutSignedTransportDestination,
    directory_op::ListSignedTransportDestinationsFor, directory_op::ResolveEncryptionKeys,
    directory_op::ListIdentityOccurrenceRevocationsFor, directory_op::ListScores,
    directory_op::ResolveScores, directory_op::ListAttestationLog,
    directory_op::RecordAnnouncedPeer, directory_op::ListAnnouncedPeers,
    directory_op::TrustRootValid, directory_op::CapabilityRootsToTrustedRoot,
    directory_op::ListConsentPeers, directory_op::ListSignedFamiliesSince,
    directory_op::ListSignedCommunitiesSince, directory_op::ListSignedLocationProofsSince,
    directory_op::ListSignedFamilyMembershipRevocationsSince,
    directory_op::ListSignedCommunityMembershipRevocationsSince,
    directory_op::ListSignedCommunityMembershipWideningsSince,
    directory_op::ListSignedKeyRecordsSince, directory_op::ListSignedIdentityOccurrencesSince,
    directory_op::ListSignedTransportDestinationsSince, directory_op::ListAttestationsSince,
    directory_op::ListSignedIdentityOccurrenceRevocationsSince,
    directory_op::LookupSignedRecordByContentHash, directory_op::RebuildSignedWireIndex,
    directory_op::ResolveTransitEligibility, directory_op::RevocationsFor,
    directory_op::ListSignedRevocationsSince, directory_op::ListSignedAccordQuorumEvidenceSince,
    directory_op::ApplyReplicatedAccordEvidence, directory_op::ListWireHashesSince,
    directory_op::InsertKnownWireHash, directory_op::KnownWireHashContains,
    directory_op::ListKnownWireHashesSince, directory_op::EvictKnownWireHashes,
    directory_op::PutAttestationAuthored, directory_op::PutAttestationSynced,
    directory_op::ListSignedFamilyMembershipWideningsSince,
    directory_op::ListSignedCommunityMembershipListingsSince,
    directory_op::ApplyReplicatedAttestation, directory_op::ApplyReplicatedAttestationSynced,
    directory_op::ApplyReplicatedCommunity, directory_op::PutLineageHeadCosign,
    directory_op::WithdrawsAdmissionDepth, directory_op::RevocationsForSubject,
    directory_op::TrustDirectionHeldAmong, directory_op::BlackholeList,
    directory_op::BlackholeUpsert, directory_op::BlackholeRemove, directory_op::BlackholeRecordHit,
    directory_op::BlackholePruneExpired, directory_op::LookupFamily,
    directory_op::LookupCommunity>;

}  // namespace fenra::records
