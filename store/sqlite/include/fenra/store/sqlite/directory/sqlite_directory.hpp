#pragma once

// SqliteDirectory: the SQLite store seen as a FederationDirectory. It holds the opened backend
// (the writer behind its mutex and the reader pool) and answers each operation it carries by
// running that operation's statements on the connection the operation's kind calls for: reads
// on a borrowed reader (on the writer when the store has no readers), writes on the writer, one
// transaction per write. Operations it does not carry yet answer through NotCarriedDirectory.
//
// Threads: every operation is const and may be called from any thread at once; the backend's
// writer mutex and reader pool are the only shared state the operations touch.
//
// The operations it carries are declared from the operation table's sqlite column
// (generated/directory_operations.inc); the class says, area by area, what they do and declares
// each area's own members.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fenra/store/common/community_apply.hpp"
#include "fenra/federation/generated/not_carried_directory.hpp"
#include "fenra/store/common/directory_base.hpp"
#include "fenra/store/common/local_write_batch.hpp"
#include "fenra/store/sqlite/backend.hpp"

namespace fenra::store::sqlite {

class SqliteDirectory final : public federation::NotCarriedDirectory {
 public:
  explicit SqliteDirectory(std::shared_ptr<SqliteBackend> backend);

  // What a directory is built with besides its backend.
  struct Options {
    // The policy custody evidence is judged against; shared with whoever else reads it. None
    // leaves attestation_roots() answering an empty handle.
    std::shared_ptr<const records::AttestationRoots> custody_verifier = nullptr;
    // The delegation-walk depth under which `withdraws` rows are admitted: 1 to 16.
    std::uint32_t withdraws_walk_depth = 5;
  };

  // Throws FederationError (invalid argument) for a withdraws walk depth outside 1..16.
  SqliteDirectory(std::shared_ptr<SqliteBackend> backend, Options options);
  ~SqliteDirectory() override;

  // The directory over an opened (migrated) backend, shared by everything that uses it.
  static std::shared_ptr<SqliteDirectory> create(std::shared_ptr<SqliteBackend> backend);
  static std::shared_ptr<SqliteDirectory> create(std::shared_ptr<SqliteBackend> backend,
                                                 Options options);

  const std::shared_ptr<SqliteBackend>& backend() const noexcept { return backend_; }

  // The operations this directory carries, declared from the operation table's sqlite column;
  // the accessors among them neither touch the database nor block on it. What the others do
  // follows by area, each paragraph naming the file that defines it, with the area's own
  // members.
#include "fenra/store/sqlite/generated/directory_operations.inc"

  // Key records (directory/keys.cpp). Reads run on a borrowed reader (the writer when the store
  // has none); a failed read throws FederationError (backend) "<prefix>: <sqlite error>".

  // Not an interface operation: the stored keys whose identity type has the member "canonical",
  // ascending by key_id, without consent roles or co-signatures.
  std::vector<records::KeyRecord> list_canonical_servers() const;

  // Key record writes (directory/key_writes.cpp). Every check runs before anything is written,
  // and a refusal leaves federation_keys as it was.
  //
  // put_public_key: the admission insert with every check; an identical re-put succeeds and writes
  // nothing, a different record under a taken key_id is a conflict. adopt_scrub_upgrade: a
  // self-signed row takes the anchor-scrubbed record of the same key (one-way).
  // store_rebound_key_record: a self-signed row takes the holder's re-signing, its replaced
  // proof kept in the registration history. apply_replicated_key_record: the replicated door
  // (store/common/key_apply.hpp) over these writes and supersede_canonical_record.

  // Not an interface operation: an anchored canonical row replaced by a newer anchored version
  // of the same key; true when written, false when the row already is it.
  bool supersede_canonical_record(const records::KeyRecord& offered) const;

  // Not an interface operation: the body of put_public_key, consuming the record (its roles are
  // merged from the envelope and its row hash recomputed before it is stored). The path that
  // supersedes a canonical record runs it with the node-exclusivity check skipped.
  enum class NodeExclusivity { kChecked, kSkipped };
  void insert_key_record(records::KeyRecord record, NodeExclusivity node_exclusivity) const;

  // Attestations (directory/attestations.cpp). The local-tier writes (attestation_upsert_local,
  // attestation_insert_local): replace the attester's local rows of the same dimension, or
  // append. The attestation listings: one statement each on a reader, nothing cached.

  // Not an interface operation: the append form of the local-tier write over many inputs, one
  // outcome per input in order (store/common/local_write_batch.hpp). Every input meets the
  // checks of attestation_insert_local, all before any row of the batch is written; the rows
  // that pass are written in one transaction on the writer, each in a savepoint of its own, so
  // the batch costs one commit and a row refused by the database leaves the others. The rows go
  // in attestation id order. When the transaction itself fails, nothing of it is stored and each
  // input that reached it is written again on its own, as attestation_insert_local writes it.
  std::vector<store::LocalWriteOutcome> attestation_insert_local_batch(
      std::span<const records::LocalAttestationInput> inputs) const;

  // The gated attestation write (directory/attestation_write.cpp): put_attestation_with_origin
  // runs the admission gate on readers (its refusals pass unchanged, nothing written), then the
  // row, its subject rows and its withdraws depth row are one transaction on the writer, which
  // also reads back the row hash of an id already held: equal content is AlreadyHeld, a different
  // row a conflict. Throws FederationError: invalid argument "FK constraint violated on
  // attestation insert: ", backend "insert attestation: " and "withdraws depth repair: ". The wire
  // index entry of a new federation-tier row follows the commit, best effort.

  // Families, communities and their membership rows (directory/groups.cpp). Reads run on a
  // borrowed reader (the writer when the store has none), the family write on the writer; a
  // failed statement throws FederationError (backend) "<operation>: <sqlite error>".

  // Identity occurrences (directory/occurrences.cpp): the trusted-local write on the writer, the
  // reads on a borrowed reader (the writer when the store has none); a failed statement throws
  // FederationError (backend) "<operation>: <sqlite error>".

  // The signed sync feeds (directory/sync_feeds.cpp): one page of the table's signed rows
  // strictly after `since` in serve order, at most `limit`, each with its position. One
  // statement on a reader; a failure, or a row that does not decode, throws FederationError
  // (backend) "<operation>: <cause>" and returns nothing partial.

  // Attestation reads (directory/attestation_reads.cpp), one statement each on a reader. The
  // point read answers either tier; the feed lists federation-tier rows only.

  // Post-quantum completion (directory/pqc_completion.cpp): the read of the pending row, then
  // the once-only guarded update on the writer; every refusal comes before the write. The key
  // attach proves the attached ML-DSA-65 key and signature before storing them.

  // list_hybrid_pending_keys, list_hybrid_pending_attestations, list_hybrid_pending_revocations:
  // the batches of rows still waiting for their post-quantum half, oldest first, at most `limit`
  // (negative: all). An envelope that is not JSON fails the whole batch.

  // The signed wire index: the point read by content hash and the full rebuild
  // (directory/wire_lookup.cpp), and the organization feeds the rebuild walks.
  // list_signed_transport_destinations_for, list_signed_identity_occurrence_revocations_for:
  // the signed point reads the index reload goes through for these two kinds.

  // Entering the mesh (directory/mesh_entry.cpp): crosses the local-tier row `attestation_id`
  // into the federation tier over its unchanged envelope, under `custody`, once the shared
  // crossing procedure accepts the row, the custody and `contextual_integrity`. Returns
  // AlreadyInMesh for a federation-tier row (nothing written, nothing else checked) or the
  // Crossed record. Throws FederationError: invalid argument for an unknown id, the crossing's
  // refusals unchanged, backend errors of the value preparation and of the write ("enter_mesh: ",
  // "enter_mesh projection: "), and a conflict when the row left the local tier after it was
  // read.

  // Cell containment (directory/communities_cells.cpp): the geographic communities whose
  // constraint cell contains `cell` (an H3 index in hex), by ascending key; a cell that does not
  // parse gives an empty list. One read of every geographic community on a borrowed reader; a
  // failed statement or a row that does not decode throws FederationError (backend)
  // "communities_containing: <cause>".

  // Partner records (directory/partners.cpp). The put settles a re-offer of a held record by its
  // wire bytes first; any other offer is admitted (skew bound, billing scan, steward roster,
  // column binding, set semantics, quorum policy and steward quorum, revision floor of its
  // licence) before one insert on the writer and its wire-index entry. Reads run on a borrowed
  // reader; a failed statement or a row that does not decode throws FederationError (backend)
  // "<operation>: <cause>".

  // Accord quorum evidence (directory/accord_evidence.cpp): one page of stored proposals on a
  // reader, then the bundles assembled over this directory, one participations read per
  // proposal. A failed proposal read throws FederationError (backend)
  // "list_signed_accord_quorum_evidence_since: <cause>"; a failed participations read its own
  // "list_accord_participations: <cause>", unwrapped.

  // Group supersession (directory/group_versions.cpp): replaces the head of a family or
  // community by a new signed version that names it, keeping the replaced head as a numbered
  // history row. The head read, the link checks, the history insert and the head rewrite are one
  // transaction on the writer under its mutex, so two supersedes of one head are serialized and
  // the later one is judged against the earlier one's result; a refusal or failure leaves head
  // and history as they were. The signed wire index entry follows the commit, best effort.
  // Returns the new head's version.

  // Lineage-head co-signatures (directory/lineage_cosigns.cpp): the keyed insert on the writer,
  // the listing on a borrowed reader (the writer when the store has none). A failure throws
  // FederationError (backend) "store lineage head cosign: <error>" or "list lineage head
  // cosigns: <error>"; a failed store leaves the table unchanged.

  // The accord's live quorum (directory/accord_store.cpp): proposals, participations, decisions,
  // the active halt of a family and the issued nonces. Reads run on a borrowed reader (the
  // writer when the store has none), writes on the writer; every write is one statement, or a
  // hash check and one insert under one hold of the writer mutex, so a refusal or failure
  // leaves the tables as they were. Failures throw FederationError: invalid argument for a
  // record the rules refuse, conflict for a second, different write of an immutable row,
  // backend ("<operation or step>: <error>") for the store's own failures.

  // put_accord_proposal: refused unless this node issued the proposal's nonce for its family
  // (accord_nonce_issued); a proposal whose digest is stored is left as first written, authority
  // signature included. list_accord_proposals_by_payload: the stored rows, in the order of the
  // stored listing (created_at, then digest). put_accord_participation: refused unless the proposal
  // is stored, the member holds a seat of `standing_roster` and the vote verifies against that seat
  // and the proposal. One vote per holder (the seat's pinned Ed25519 key) and proposal: the same
  // participation again is a no-op, any other refused. put_accord_decision: immutable once written:
  // the same decision again is a no-op, a different one refused. set_active_halt,
  // clear_active_halt: at most one active halt per family: setting replaces it; clearing removes it
  // only when its id matches. issue_accord_nonce: a nonce once issued stays issued; issuing it
  // again keeps its first issued_at.

  // Role-withdrawal tombstones (directory/withdrawals.cpp). Recording reads the stored tombstone
  // and inserts the new one on the writer under its mutex, so two recordings of one tombstone
  // are serialized: the second is a no-op when authority and successor match, else it throws
  // FederationError (conflict) and leaves the stored row as it was. Reads run on a borrowed
  // reader (the writer when the store has none). A store failure throws FederationError
  // (backend) "<operation name>: <error>".

  // The store's write of an admitted community row (directory/groups.cpp): inserted with a new
  // serve position and its index entry, or an occupied id decided by check_community_reput. A
  // key the store's foreign keys refuse is FederationError (invalid argument) "FK constraint
  // violated on community insert: ..."; another failure (backend) "insert community: ...".
  store::CommunityWriteOutcome insert_signed_community(
      const records::SignedCommunity& offered) const;

 private:
  std::shared_ptr<SqliteBackend> backend_;
  // The custody policy, the withdraws walk depth and the standing cache.
  const store::DirectoryFrame frame_;
};

}  // namespace fenra::store::sqlite
