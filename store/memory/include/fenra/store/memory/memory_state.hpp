#pragma once

// MemoryState: the whole federation directory of the memory backend, held in process memory and
// never written anywhere. MemoryBackend owns exactly one behind its lock; nothing else holds a
// reference into it, and every answer an operation gives is a copy made under that lock.
//
// Members are declared in the directory's table order. Hashed collections are unordered under a
// randomly keyed hasher: a listing either sorts explicitly or promises no order. Text keys
// compare byte-wise; pair keys compare both texts. A map keyed by a record's key holds exactly
// one row per key. Lists keep insertion order and are scanned linearly.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/accord_evidence.hpp"
#include "fenra/records/accord_store.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/blackhole_record.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/fountain_manifest.hpp"
#include "fenra/records/goal.hpp"
#include "fenra/records/group_version.hpp"
#include "fenra/records/hard_case_event.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/identity_occurrence_history.hpp"
#include "fenra/records/identity_occurrence_revocation.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/key_registration_history.hpp"
#include "fenra/records/lineage_head_cosign.hpp"
#include "fenra/records/location_proof.hpp"
#include "fenra/records/membership.hpp"
#include "fenra/records/organization.hpp"
#include "fenra/records/partner_record.hpp"
#include "fenra/records/peer.hpp"
#include "fenra/records/rendition.hpp"
#include "fenra/records/revocation.hpp"
#include "fenra/records/roster.hpp"
#include "fenra/records/shared_instance_lease.hpp"
#include "fenra/records/supersede_proof.hpp"
#include "fenra/records/touch_claim.hpp"
#include "fenra/records/transport_destination.hpp"
#include "fenra/records/trust_grant.hpp"
#include "fenra/records/wholeness_witness.hpp"
#include "fenra/records/wire_hash.hpp"
#include "fenra/records/withdrawal.hpp"
#include "fenra/store/keyed_hash.hpp"

namespace fenra::store::memory {

template <class V>
using TextMap = std::unordered_map<std::string, V, KeyedHash, KeyEqual>;
using TextSet = std::unordered_set<std::string, KeyedHash, KeyEqual>;
template <class V>
using PairMap = std::unordered_map<TextPair, V, KeyedHash, KeyEqual>;
using PairSet = std::unordered_set<TextPair, KeyedHash, KeyEqual>;

// One consent peer projected from a consent grant this node holds.
struct ConsentPeerEntry {
  std::string node_key_id;
  std::string for_key_id;
  std::string peer_key_id;
  std::string source_attestation_id;
  base::Instant asserted_at;

  bool operator==(const ConsentPeerEntry&) const = default;
};

// One consent peer projected from a consent grant authored on behalf of another key.
struct ConsentPeerForEntry {
  std::string author_key_id;
  std::string for_key_id;
  std::string peer_key_id;
  std::string source_attestation_id;

  bool operator==(const ConsentPeerForEntry&) const = default;
};

// The authority signature a family or community row was stored with, kept beside the row so
// that the row itself stays the plain record.
struct GroupSignatureEnvelope {
  std::string authority_key_id;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;

  bool operator==(const GroupSignatureEnvelope&) const = default;
};

// One admitted accord participation with what this node added when it arrived; its pinned
// key (the seat's Ed25519 key from the standing roster) is the dedup key.
using StoredAccordParticipation = records::StoredAccordParticipation;

// One recorded accord decision with its row hash and when this node first recorded it.
using StoredAccordDecision = records::StoredAccordDecision;

// The signed parts a signed identity occurrence was stored with, kept beside the current row so
// that the row itself stays the plain record.
struct OccurrenceSignature {
  std::string attesting_key_id;
  base::json::Value signed_envelope;
  records::TransportBindingSignature signature;

  bool operator==(const OccurrenceSignature&) const = default;
};

// The authority's parts of a signed location proof, kept beside the proof row.
struct LocationProofSignature {
  std::string authority_key_id;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;

  bool operator==(const LocationProofSignature&) const = default;
};

// One fountain-coded content unit's signed manifest, as admitted.
using FountainManifest = records::FountainManifestV1;

// One coded symbol; the smallest retention_priority values are kept longest.
struct FountainSymbol {
  std::uint8_t retention_priority = 0;
  std::vector<std::uint8_t> symbol_bytes;
};

// A goal as stored: the goal, retirement included, and the row hash of the goal as first put,
// which a repeated put is compared with.
struct StoredGoal {
  records::Goal goal;
  std::string persist_row_hash;
};

struct MemoryState {
  // key_id -> the key record.
  TextMap<records::KeyRecord> key_records;
  // key_id -> the tombstone of its `canonical` role; written once, never changed.
  TextMap<records::CanonicalWithdrawal> canonical_withdrawals;
  // (role, key_id) -> the tombstone of that accord-conferred role; written once, never changed.
  PairMap<records::RoleWithdrawal> role_withdrawals;
  // Attestation rows in insertion order.
  std::vector<records::Attestation> attestations;
  // attestation_id of an admitted `withdraws` row -> the delegation-walk depth it was admitted
  // under.
  TextMap<std::uint32_t> withdraws_depths;
  // attestation_id texts of the trust directions held.
  TextSet trust_directions;
  // Subject key id -> the attestation_id texts naming it in subject_key_ids.
  TextMap<std::vector<std::string>> attestation_subjects;
  // The citation index (directory/attestation_citations.hpp): references_attestation_id -> the
  // ids of the rows naming it, and content key -> the ids of the rows that may bind it.
  TextMap<TextSet> attestations_by_reference;
  TextMap<TextSet> attestations_by_content_key;
  // Key id -> the announced peer.
  TextMap<records::AnnouncedPeer> announced_peers;
  // Key id -> the trust columns of that key's record, once a grant has been written; only keys
  // in key_records have one.
  TextMap<records::TrustRow> trust_grants;
  // Revocation rows in insertion order.
  std::vector<records::Revocation> revocations;
  // Stamps written by the attestation write, by their text key.
  TextMap<base::Instant> attestation_stamps;
  // key_id -> the instant the key record arrived.
  TextMap<base::Instant> key_arrival_stamps;
  // key_id -> the instant of the latest change that must re-serve the key record (consent role,
  // soft peer removal, re-anchor, post-quantum signature attach).
  TextMap<base::Instant> key_modification_stamps;
  // key_id -> the registration proofs a rebind replaced, oldest first.
  TextMap<std::vector<records::KeyRegistrationHistoryRow>> key_registration_history;
  // Record kind name ("Attestation", "Family", ...) -> (record key text -> arrival stamp).
  TextMap<TextMap<base::Instant>> kind_stamps;
  // key_id -> the operator's peer record.
  TextMap<records::PeerMetadataRow> peer_records;
  // family_key_id -> the live family version.
  TextMap<records::Family> families;
  // community_key_id -> the live community version.
  TextMap<records::Community> communities;
  // (cohort word, group key id) -> the live version number; absent means version 1.
  PairMap<std::uint32_t> group_version_counters;
  // (cohort word, group key id) -> the superseded versions, in the order they were superseded.
  // Entries are only ever appended.
  PairMap<std::vector<records::GroupVersion>> group_version_histories;
  // family_key_id -> the accord halt active for it; a resume naming the same halt removes it.
  TextMap<records::ActiveHalt> active_halts;
  // (family_key_id, nonce) pairs issued for accord proposals; never withdrawn.
  PairSet issued_accord_nonces;
  // proposal digest -> the stored accord proposal; the first stored version is final.
  TextMap<records::StoredAccordProposal> accord_proposals;
  // Admitted participations in arrival order; at most one per (proposal_digest, pinned_pubkey).
  std::vector<StoredAccordParticipation> accord_participations;
  // proposal digest -> the one decision on that stored proposal; written once, never changed.
  TextMap<StoredAccordDecision> accord_decisions;
  // Consent peers projected from consent grants, in projection order.
  std::vector<ConsentPeerEntry> consent_peers;
  std::vector<ConsentPeerForEntry> consent_peers_for;
  // Renditions projected from stored attestations: at most one per rendition digest, the newest
  // last; the rows of a retracted or purged attestation go with it.
  std::vector<records::Rendition> blob_renditions;
  // family_key_id / community_key_id -> the authority signature of the live version.
  TextMap<GroupSignatureEnvelope> family_signatures;
  TextMap<GroupSignatureEnvelope> community_signatures;
  // family_key_id -> the proof that authorized the live version, and its roster co-signatures.
  TextMap<records::GroupSupersedeProof> family_supersede_proofs;
  TextMap<std::vector<records::RosterCosignature>> family_cosignatures;
  // community_key_id -> the same for communities.
  TextMap<records::GroupSupersedeProof> community_supersede_proofs;
  TextMap<std::vector<records::RosterCosignature>> community_cosignatures;
  // The families' membership changes in the order they were stored, each in its signed wrapper,
  // which carries the key that signed the change and its cosignatures beside the change.
  std::vector<records::SignedFamilyMembershipWidening> family_membership_widenings;
  std::vector<records::SignedFamilyMembershipRevocation> family_membership_revocations;
  // The communities' membership changes, the same way.
  std::vector<records::SignedCommunityMembershipWidening> community_membership_widenings;
  std::vector<records::SignedCommunityMembershipRevocation> community_membership_revocations;
  // The communities' membership listings in the order they were stored, each with the signature
  // of the member who listed itself; at most one per (community, member, effective_at).
  std::vector<records::SignedCommunityMembershipListing> community_membership_listings;
  // event_id -> the hard case recorded first under it; a later event with a known id is dropped.
  TextMap<records::HardCaseEvent> hard_case_events;
  // Witnesses' lineage-head co-signatures in the order they were stored; at most one per
  // (lineage_key_id, head_digest_sha256_hex, witness_key_id, signed_at), never removed.
  std::vector<records::LineageHeadCosign> lineage_head_cosigns;
  // community_key_id -> the earlier signed versions the live community was stored with.
  TextMap<std::vector<records::SignedCommunity>> community_lineages;
  // (record kind name, content hash) -> the record key: a JSON text naming the stored row (for a
  // key record {"key_id":"..."}). A later write of the same pair replaces the record key.
  PairMap<std::string> signed_wire_index;
  // (identity_key_id, occurrence_key_id) -> the current occurrence of that pair.
  PairMap<records::IdentityOccurrence> identity_occurrences;
  // The same pair -> the signed parts of a signed current row; a pair with an entry is signed.
  PairMap<OccurrenceSignature> identity_occurrence_signatures;
  // Every admitted occurrence assertion in arrival order, once per (identity, occurrence,
  // asserted_at, attesting key); only ever appended.
  std::vector<records::IdentityOccurrenceHistoryRow> identity_occurrence_history;
  // (identity_key_id, occurrence_key_id) -> the one revocation of that binding.
  PairMap<records::IdentityOccurrenceRevocation> identity_occurrence_revocations;
  // (kind, content_hash) -> the latest advertisement of that hash.
  PairMap<records::KnownWireHash> known_wire_hashes;
  // (occurrence_key_id, transport_kind) -> the route of that pair, live or retired.
  PairMap<records::TransportDestination> transport_destinations;
  // The same pair -> the signed parts of a signed route; a pair with an entry is signed.
  PairMap<OccurrenceSignature> transport_destination_signatures;
  // (subject_key_id, asserted_at) -> the location proof asserted then; withdrawn proofs stay.
  std::map<std::pair<std::string, base::Instant>, records::LocationProof> location_proofs;
  // The same key -> the signed parts the proof was admitted with.
  std::map<std::pair<std::string, base::Instant>, LocationProofSignature> location_proof_signatures;
  // attestation_id -> the signed organization / org membership version; never removed.
  TextMap<records::Organization> organizations;
  TextMap<records::OrgMembership> org_memberships;
  // (content_id, corpus_kind) -> the fountain manifest; never removed by an eviction.
  PairMap<FountainManifest> content_manifest;
  // content_id alone -> (symbol_id -> symbol): every manifest of one content_id shares them.
  TextMap<std::map<std::uint32_t, FountainSymbol>> content_symbols;
  // goal_id (lower-case text) -> the goal stored under it; written once, retired at most once.
  TextMap<StoredGoal> goals;
  // instance_name -> the lease held under it; absent while the name is free.
  TextMap<records::SharedInstanceLease> shared_instance_leases;
  // peer_id -> that peer's admitted witnesses, newest first, at most the corpus depth; no two
  // with the same (epoch_id, observed_at_unix_ms).
  TextMap<std::vector<records::StoredWitness>> wholeness_witness_corpus;
  // (identity_key_id, occurrence_key_id) -> the signed parts of a signed occurrence revocation;
  // a pair with an entry was admitted signed and is served by the signed feeds.
  PairMap<OccurrenceSignature> identity_occurrence_revocation_signatures;
  // attestation_id -> the partner record admitted under it, with the steward signatures and
  // threshold of its latest admission; never removed.
  TextMap<records::SignedPartnerRecord> partner_records;
  // (target_key_id, target_kind) -> the admitted touch claim that set the floor; replaced only by
  // a strictly later claim, never removed.
  PairMap<records::SignedTouchClaim> freshness_floors;
  // identity_hash (16 bytes) -> the blackhole rule under it, its row hash kept in the record.
  std::map<std::vector<std::uint8_t>, records::BlackholeRecord> blackhole_rules;
};

}  // namespace fenra::store::memory
