#pragma once

// PostgresDirectory: the PostgreSQL store seen as a FederationDirectory. It holds the opened
// (migrated) backend and answers each operation it carries by taking one pooled client with
// pool_get_with_retry, running that operation's statements on it with bound parameters and
// decoding the rows by column name; the client goes back to the pool when the operation
// returns or throws. Operations it does not carry yet answer through NotCarriedDirectory.
//
// Errors: every operation throws records::FederationError. A pool that gives no client after
// four attempts is the backend case carrying the StoreError's whole display text; a failed
// statement is the backend case "<operation or step>: <client error>"; a row that does not
// decode is the decoder's own backend text ("decode column {}: {}", "{} decode: {}"), with no
// operation prefix in front.
//
// Threads: every operation is const and may be called from any thread at once; the pool, the
// backend's key-id cells and the members below (each guarded where it is declared) are the
// only shared state. Mutual exclusion between writers comes from the statements themselves.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/federation/generated/not_carried_directory.hpp"
#include "fenra/store/common/directory_base.hpp"
#include "fenra/store/postgres/backend.hpp"

namespace fenra::store::postgres {

class PostgresDirectory final : public federation::NotCarriedDirectory {
 public:
  // What a directory is built with besides its backend.
  struct Options {
    // The policy custody evidence is judged against; shared with whoever else reads it. None
    // leaves attestation_roots() answering an empty handle.
    std::shared_ptr<const records::AttestationRoots> custody_verifier = nullptr;
    // The delegation-walk depth under which `withdraws` rows are admitted: 1 to 16.
    std::uint32_t withdraws_walk_depth = 5;
  };

  // Throws FederationError (invalid argument) for a withdraws walk depth outside 1..16.
  PostgresDirectory(std::shared_ptr<PostgresBackend> backend, Options options);
  ~PostgresDirectory() override;

  // The directory over an opened, migrated backend, shared by everything that uses it.
  static std::shared_ptr<PostgresDirectory> create(std::shared_ptr<PostgresBackend> backend);
  static std::shared_ptr<PostgresDirectory> create(std::shared_ptr<PostgresBackend> backend,
                                                   Options options);

  const std::shared_ptr<PostgresBackend>& backend() const noexcept { return backend_; }

  // ---- The accessors (directory_frame.cpp): none touches the database. ----
  const FederationDirectory& as_directory() const override;
  std::shared_ptr<const records::AttestationRoots> attestation_roots() const override;
  std::optional<std::string> node_key_id() const override;
  std::uint32_t withdraws_walk_depth() const override;
  records::StandingCache* standing_cache() const override;
  std::optional<records::PeerQuotaObservation> peer_quota_observation() const override;

  // ---- Key records (directory_keys.cpp). ----
  // put_public_key: the admission insert with every check before anything is written; an
  // identical re-put succeeds and writes nothing, a different record under a taken key_id is a
  // conflict.
  void put_public_key(const records::SignedKeyRecord& record) const override;
  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override;
  std::vector<records::KeyRecord> lookup_keys_for_identity(
      std::string_view identity_ref) const override;
  std::vector<records::KeyRecord> list_keys_by_identity_type(
      std::string_view identity_type) const override;

  // ---- Attestations (directory_attestations.cpp). ----
  // The local-tier writes: replace the attester's local rows of the same dimension, or append;
  // both in one transaction, returning the stored row's id.
  std::string attestation_upsert_local(const records::LocalAttestationInput& input) const override;
  std::string attestation_insert_local(const records::LocalAttestationInput& input) const override;
  // One statement each, nothing cached.
  std::optional<records::Attestation> get_attestation(
      std::string_view attestation_id) const override;
  std::vector<records::Attestation> list_attestations_referencing(
      std::string_view attestation_id) const override;
  std::vector<records::Attestation> list_attestations_for(std::string_view key_id) const override;
  std::vector<records::Attestation> list_attestations_by(std::string_view key_id) const override;
  std::vector<records::Attestation> list_local_tier_attestations(
      std::optional<std::string_view> after, std::uint32_t limit) const override;
  std::vector<records::Attestation> list_attestations_for_migration(
      std::optional<std::string_view> after, std::uint32_t limit) const override;
  std::vector<records::Attestation> attestations_binding_content(
      std::string_view content_hash) const override;
  std::vector<records::Revocation> revocations_for_subject(
      std::string_view revoked_key_sha256_ed25519_raw) const override;

  // ---- Signed record feeds since a cursor (directory_feeds.cpp). ----
  // At most `limit` rows after `since` (position, then tie-break key, strictly), in that order;
  // no cursor starts at the table's beginning. A key row's position is the later of its
  // admission and its last rewrite, so a rewritten row is served again.
  std::vector<records::ServedKeyRecord> list_signed_key_records_since(
      const std::optional<records::FeedPosition>& since, std::uint32_t limit) const override;
  std::vector<records::ServedRevocation> list_signed_revocations_since(
      const std::optional<records::FeedPosition>& since, std::uint32_t limit) const override;

  // ---- Families and communities (directory_groups.cpp). ----
  // The trusted-local family insert: protocol and member checks first, then one statement; a
  // taken family_key_id fails with the database's unique violation ("insert family: {}").
  void put_family_local(const records::Family& family) const override;
  std::optional<records::Family> lookup_family(std::string_view family_key_id) const override;
  // Groups that name the member in their stored roster or in one of their widening rows, each
  // once, by ascending key. Revocations are not consulted.
  std::vector<records::Family> list_families_for_member(
      std::string_view member_identity_key_id) const override;
  std::optional<records::Community> lookup_community(
      std::string_view community_key_id) const override;
  // Only a row that carries an authority (neither NULL nor empty).
  std::optional<records::SignedCommunity> lookup_signed_community(
      std::string_view community_key_id) const override;
  std::vector<records::Community> list_communities_for_member(
      std::string_view member_key_id) const override;
  // Moves the live row into the version history and makes `new_row` live under the next
  // number, in one transaction that locks the live row; the new version must link to the held
  // head. Returns the new version number.
  std::uint32_t supersede_group_row(
      const records::Cohort& cohort, const base::json::Value& new_row,
      const std::optional<base::json::Value>& authorization) const override;
  // Every superseded version, then the live one, by version.
  std::vector<records::GroupVersion> list_group_versions(
      const records::Cohort& cohort, std::string_view group_key_id) const override;

  // The signed group feeds: rows that carry an authority (neither NULL nor empty), after
  // `since` in (admitted_at, group key) order, at most `limit`.
  std::vector<records::ServedFamily> list_signed_families_since(
      const std::optional<records::FeedPosition>& since, std::uint32_t limit) const override;
  std::vector<records::ServedCommunity> list_signed_communities_since(
      const std::optional<records::FeedPosition>& since, std::uint32_t limit) const override;

  // ---- Membership planes (directory_group_feeds.cpp). ----
  // The whole membership history of one group, with no limit or time cut-off; an unknown group
  // gives an empty list.
  std::vector<records::FamilyMembershipRevocation> list_family_membership_revocations_for(
      std::string_view family_key_id) const override;
  std::vector<records::FamilyMembershipWidening> list_family_membership_widenings_for(
      std::string_view family_key_id) const override;
  std::vector<records::CommunityMembershipRevocation> list_community_membership_revocations_for(
      std::string_view community_key_id) const override;
  std::vector<records::CommunityMembershipWidening> list_community_membership_widenings_for(
      std::string_view community_key_id) const override;
  std::vector<records::CommunityMembershipListing> list_community_membership_listings_for(
      std::string_view community_key_id) const override;
  // The group row's authority and the signer and co-signers of each widening and revocation
  // row; an unknown group is an invalid argument.
  records::RosterSigners family_roster_signers(std::string_view family_key_id) const override;
  records::RosterSigners community_roster_signers(std::string_view community_key_id) const override;
  // The signed membership feeds: rows that carry an authority, after `since` in (admitted_at,
  // group key, member, effective_at) order; the cursor id holds the three keys joined by line
  // feeds, effective_at in RFC 3339.
  std::vector<records::ServedFamilyMembershipRevocation>
  list_signed_family_membership_revocations_since(const std::optional<records::FeedPosition>& since,
                                                  std::uint32_t limit) const override;
  std::vector<records::ServedFamilyMembershipWidening>
  list_signed_family_membership_widenings_since(const std::optional<records::FeedPosition>& since,
                                                std::uint32_t limit) const override;
  std::vector<records::ServedCommunityMembershipRevocation>
  list_signed_community_membership_revocations_since(
      const std::optional<records::FeedPosition>& since, std::uint32_t limit) const override;
  std::vector<records::ServedCommunityMembershipWidening>
  list_signed_community_membership_widenings_since(
      const std::optional<records::FeedPosition>& since, std::uint32_t limit) const override;
  std::vector<records::ServedCommunityMembershipListing>
  list_signed_community_membership_listings_since(const std::optional<records::FeedPosition>& since,
                                                  std::uint32_t limit) const override;

  // ---- The signed wire index (wire_index.cpp). ----
  // The refresh of a record's entry after its own write is durable, on a client of its own:
  // the entry is computed by reading the record back through this directory, and every failure
  // (computing it, taking the client, the upsert) is logged and absorbed; a record no longer
  // stored writes and logs nothing. `record_key` is the compact JSON object of the record's
  // key members.
  void upsert_signed_wire_index(std::string_view kind, std::string_view record_key) const;
  // The same for the key record `key_id` (kind "Key"), except that a failure to take the
  // client is thrown (FederationError, backend): the key write then reports it although its
  // row is stored.
  void upsert_key_wire_index(std::string_view key_id) const;

 private:
  void insert_key_record(records::KeyRecord record) const;
  std::string write_local_attestation(const records::LocalAttestationInput& input,
                                      bool replace) const;

  std::shared_ptr<PostgresBackend> backend_;
  // The custody policy, the withdraws walk depth and the standing cache.
  const store::DirectoryFrame frame_;

  // ==== Occurrence-plane feeds, lineage-head co-signatures, cell containment ====
 public:
  // ---- Signed occurrence-plane feeds (directory_occurrence_feeds.cpp). ----
  // At most `limit` rows after `since` in (admitted_at, two key columns) order, strictly; the
  // cursor id holds the two keys joined by a line feed. Location proofs are served when they
  // carry an authority; occurrences, transport destinations (retired ones too) and occurrence
  // revocations when they carry attesting key, envelope and signature.
  std::vector<records::ServedLocationProof> list_signed_location_proofs_since(
      const std::optional<records::FeedPosition>& since, std::uint32_t limit) const override;
  std::vector<records::ServedIdentityOccurrence> list_signed_identity_occurrences_since(
      const std::optional<records::FeedPosition>& since, std::uint32_t limit) const override;
  std::vector<records::ServedTransportDestination> list_signed_transport_destinations_since(
      const std::optional<records::FeedPosition>& since, std::uint32_t limit) const override;
  std::vector<records::ServedIdentityOccurrenceRevocation>
  list_signed_identity_occurrence_revocations_since(
      const std::optional<records::FeedPosition>& since, std::uint32_t limit) const override;

  // ---- Lineage-head co-signatures (directory_lineage_cosigns.cpp). ----
  // True when a new row was stored; an exact repeat of the key is false, never an error.
  bool store_lineage_head_cosign(const records::LineageHeadCosign& cosign) const override;
  // By signed_at (its stored text), then witness.
  std::vector<records::LineageHeadCosign> list_lineage_head_cosigns_for(
      std::string_view lineage_key_id) const override;

  // ---- Cell containment (directory_communities_cells.cpp). ----
  // The geographic communities whose constraint cell contains `cell`, by ascending key.
  std::vector<records::Community> communities_containing(std::string_view cell) const override;
  // ==== end of occurrence-plane feeds, co-signatures, cell containment ====

  // ==== Partner-record and accord-evidence feeds ====
 public:
  // ---- Partner-record feeds (directory_partner_feeds.cpp). ----
  // One statement for both: every row after `since` in (admitted_at, attestation_id) order,
  // strictly, at most `limit`, withdrawn rows included; the cursor id is the attestation_id.
  // The signed feed adds the steward signature set and its threshold to each record.
  std::vector<records::ServedPartnerRecord> list_partner_records_since(
      const std::optional<records::FeedPosition>& since, std::uint32_t limit) const override;
  std::vector<records::SignedPartnerRecord> list_signed_partner_records_since(
      const std::optional<records::FeedPosition>& since, std::uint32_t limit) const override;

  // ---- Accord evidence (directory_accord_feeds.cpp). ----
  // One page of stored proposals in (evidence_at, proposal_digest) order, where evidence_at is
  // the later of the proposal's arrival and its latest participation's; then one bundle per
  // proposal, its participations read through list_accord_participations on a client of their
  // own after the page's client has gone back. A failed participation read ends the call with
  // its own error, unwrapped.
  std::vector<records::AccordQuorumEvidence> list_signed_accord_quorum_evidence_since(
      const std::optional<records::FeedPosition>& since, std::uint32_t limit) const override;
  // A proposal's participations in (server_arrival_at, pinned_pubkey) order, the signed records
  // only; none stored gives an empty list.
  std::vector<records::AccordParticipation> list_accord_participations(
      std::string_view proposal_digest) const override;
  // ==== end of partner-record and accord-evidence feeds ====

  // ==== Withdrawal tombstones and mesh entry ====
 public:
  // ---- Withdrawal tombstones (directory_withdrawals.cpp). ----
  // Written once, never changed: the same content again (successor and authorizing decision;
  // instant and row hash are not compared) succeeds and writes nothing, different content is a
  // conflict. A concurrent insert of one canonical withdrawal fails its loser as a backend
  // error; one of a role withdrawal is decided by re-reading the winner's row.
  void record_canonical_withdrawal(std::string_view key_id,
                                   std::optional<std::string_view> superseded_by,
                                   std::string_view authority_decision_digest) const override;
  std::optional<records::CanonicalWithdrawal> lookup_canonical_withdrawal(
      std::string_view key_id) const override;
  // By ascending key_id.
  std::vector<records::CanonicalWithdrawal> list_canonical_withdrawals() const override;
  void record_role_withdrawal(std::string_view role, std::string_view key_id,
                              std::optional<std::string_view> superseded_by,
                              std::string_view authority_decision_digest) const override;
  // The role word is matched exactly.
  std::optional<records::RoleWithdrawal> lookup_role_withdrawal(
      std::string_view role, std::string_view key_id) const override;

  // ---- Entering the mesh (directory_mesh_entry.cpp). ----
  // A local-tier row crosses once, with its subject projections, in one transaction at a new
  // serve position; a federation-tier row is already in the mesh and nothing is written; the
  // loser of two concurrent crossings of one row gets the "was concurrently promoted" conflict.
  records::MeshCrossingOutcome enter_mesh(
      std::string_view attestation_id, const records::ContextualIntegrity& contextual_integrity,
      const records::TierPromotionCustody& custody) const override;
  // ==== end of withdrawal tombstones and mesh entry ====
};

}  // namespace fenra::store::postgres
