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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/federation/generated/not_carried_directory.hpp"
#include "fenra/store/common/community_apply.hpp"
#include "fenra/store/common/directory_base.hpp"
#include "fenra/store/common/local_write_batch.hpp"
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

  // The operations this directory carries, declared from the operation table's postgres
  // column; each is defined in the file its area names below.
#include "fenra/store/postgres/generated/directory_operations.inc"

  std::vector<store::LocalWriteOutcome> attestation_insert_local_batch(
      std::span<const records::LocalAttestationInput> inputs) const;

  // What the carried operations do, by area:
  //
  // The accessors (directory/postgres_directory.cpp): none touches the database.
  //
  // Key records (directory/keys.cpp). put_public_key: the admission insert with every check
  // before anything is written; an identical re-put succeeds and writes nothing, a different
  // record under a taken key_id is a conflict. adopt_scrub_upgrade, store_rebound_key_record and
  // supersede_canonical_record: one guarded rewrite each after the shared checks
  // (federation/rules); apply_replicated_key_record: the replicated door over them
  // (store/common/key_apply.hpp).
  //
  // Attestations (directory/attestations.cpp). The local-tier writes (attestation_upsert_local,
  // attestation_insert_local): replace the attester's local rows of the same dimension, or
  // append; both in one transaction, returning the stored row's id. The reads: one statement
  // each, nothing cached.
  //
  // Not an interface operation: attestation_insert_local_batch, the append form over many inputs
  // with one outcome per input in order (store/common/local_write_batch.hpp). Every input meets
  // the checks of attestation_insert_local, all before any row of the batch is written; the rows
  // that pass are written on one client in one transaction, each in a savepoint of its own, so a
  // row the database refuses leaves the others. The rows go in attestation id order, so batches
  // sharing ids wait for one another instead of deadlocking. When the transaction itself fails,
  // nothing of it is stored and each input that reached it is written again on its own, as
  // attestation_insert_local writes it.
  //
  // Signed attestations (directory/attestation_admission.cpp). put_attestation_with_origin: the
  // admission gate first, then the admitted row exactly as the gate gives it, with its
  // withdrawal depth row and its subject rows, in one transaction; a new federation-tier row
  // then gets its wire index entry. An id already held is already held when the held row hash
  // is the offered one (nothing written but a missing withdrawal depth row), else a conflict.
  //
  // Signed record feeds since a cursor (directory/sync_feeds.cpp: key records, revocations): at
  // most `limit` rows after `since` (position, then tie-break key, strictly), in that order; no
  // cursor starts at the table's beginning. A key row's position is the later of its admission
  // and its last rewrite, so a rewritten row is served again.
  //
  // Families and communities (directory/groups.cpp). put_family_local: the trusted-local family
  // insert: protocol and member checks first, then one statement; a taken family_key_id fails
  // with the database's unique violation ("insert family: {}"). list_families_for_member:
  // groups that name the member in their stored roster or in one of their widening rows, each
  // once, by ascending key; revocations are not consulted. lookup_signed_community: only a row
  // that carries an authority (neither NULL nor empty). supersede_group_row: moves the live row
  // into the version history and makes `new_row` live under the next number, in one
  // transaction that locks the live row; the new version must link to the held head; returns
  // the new version number. list_group_versions: every superseded version, then the live one,
  // by version. The signed group feeds: rows that carry an authority (neither NULL nor empty),
  // after `since` in (admitted_at, group key) order, at most `limit`.
  //
  // Membership planes (directory/group_feeds.cpp). The *_for listings: the whole membership
  // history of one group, with no limit or time cut-off; an unknown group gives an empty list.
  // The roster signers: the group row's authority and the signer and co-signers of each
  // widening and revocation row; an unknown group is an invalid argument. The signed
  // membership feeds: rows that carry an authority, after `since` in (admitted_at, group key,
  // member, effective_at) order; the cursor id holds the three keys joined by line feeds,
  // effective_at in RFC 3339.
  //
  // Signed occurrence-plane feeds (directory/occurrence_feeds.cpp): at most `limit` rows after
  // `since` in (admitted_at, two key columns) order, strictly; the cursor id holds the two keys
  // joined by a line feed. Location proofs are served when they carry an authority;
  // occurrences, transport destinations (retired ones too) and occurrence revocations when they
  // carry attesting key, envelope and signature.
  //
  // Lineage-head co-signatures (directory/lineage_cosigns.cpp). store_lineage_head_cosign: true
  // when a new row was stored; an exact repeat of the key is false, never an error.
  // list_lineage_head_cosigns_for: by signed_at (its stored text), then witness.
  //
  // Cell containment (directory/communities_cells.cpp): the geographic communities whose
  // constraint cell contains `cell`, by ascending key.
  //
  // Partner-record feeds (directory/partners.cpp): one statement for both: every row after
  // `since` in (admitted_at, attestation_id) order, strictly, at most `limit`, withdrawn rows
  // included; the cursor id is the attestation_id. The signed feed adds the steward signature
  // set and its threshold to each record.
  //
  // Accord evidence (directory/accord_evidence.cpp). list_signed_accord_quorum_evidence_since: one
  // page of stored proposals in (evidence_at, proposal_digest) order, where evidence_at is the
  // later of the proposal's arrival and its latest participation's; then one bundle per
  // proposal, its participations read through list_accord_participations on a client of their
  // own after the page's client has gone back. A failed participation read ends the call with
  // its own error, unwrapped. list_accord_participations: a proposal's participations in
  // (server_arrival_at, pinned_pubkey) order, each with its pinned key, arrival stamp and row
  // hash; none stored gives an empty list.
  //
  // Withdrawal tombstones (directory/withdrawals.cpp): written once, never changed: the same
  // content again (successor and authorizing decision; instant and row hash are not compared)
  // succeeds and writes nothing, different content is a conflict. A concurrent insert of one
  // canonical withdrawal fails its loser as a backend error; one of a role withdrawal is
  // decided by re-reading the winner's row. list_canonical_withdrawals: by ascending key_id.
  // lookup_role_withdrawal: the role word is matched exactly.
  //
  // Entering the mesh (directory/mesh_entry.cpp): a local-tier row crosses once, with its
  // subject projections, in one transaction at a new serve position; a federation-tier row is
  // already in the mesh and nothing is written; the loser of two concurrent crossings of one
  // row gets the "was concurrently promoted" conflict.

  // ---- The signed wire index (directory/wire_index.cpp). ----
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

  // Not an interface operation: the stored keys whose identity type has the member "canonical",
  // ascending by key_id (byte order), without consent roles or co-signatures. The engine's
  // canonical mesh reads them; the LIKE prefilter also matches words that merely contain
  // "canonical", which the member test drops.
  std::vector<records::KeyRecord> list_canonical_servers() const;

  // An accord-holder seed row (genesis/seed_rows.hpp checked it) as this node's own key row,
  // past the admission of ordinary writes; a key id already stored is left untouched (false).
  bool insert_genesis_seed_row(const records::KeyRecord& checked) const;

  // The store's write of an admitted community row (directory/groups.cpp): inserted with a new
  // serve position and its index entry, or an occupied id decided by check_community_reput. A
  // key the store's foreign keys refuse is FederationError (invalid argument) "FK constraint
  // violated on community insert: ..."; another failure (backend) "insert community: ...".
  store::CommunityWriteOutcome insert_signed_community(
      const records::SignedCommunity& offered) const;

 private:
  void insert_key_record(records::KeyRecord record) const;
  // Not an interface operation: an anchored canonical row replaced by a newer anchored version
  // of the same key; true when written, false when the row already is it.
  bool supersede_canonical_record(const records::KeyRecord& offered) const;
  // The insert of a checked row; a taken key id is the idempotent re-put of an identical row
  // (false) or, when `taken_id_conflicts`, a conflict for any other; otherwise just false.
  bool write_key_row(const records::KeyRecord& record,
                     const std::vector<std::uint8_t>& content_hash, bool taken_id_conflicts) const;
  std::string write_local_attestation(const records::LocalAttestationInput& input,
                                      bool replace) const;

  std::shared_ptr<PostgresBackend> backend_;
  // The custody policy, the withdraws walk depth and the standing cache.
  const store::DirectoryFrame frame_;
};

}  // namespace fenra::store::postgres
