#pragma once

// MemoryDirectory: the memory backend seen as a FederationDirectory. It shares one MemoryBackend
// (the state behind the memory backend lock, the custody verifier, the key ids) and answers each
// operation it carries from that state. Operations it does not carry yet answer through
// NotCarriedDirectory.
//
// Threads: every operation is const and may be called from any thread at once. Each operation
// runs its checks that read the directory (role admissions, member lookups) before it takes the
// lock, because those reads take the lock themselves; the lock is then held once for the
// existence tests and the writes that depend on them, and never across a call into another
// operation.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/federation/generated/not_carried_directory.hpp"
#include "fenra/store/common/community_apply.hpp"
#include "fenra/store/common/local_write_batch.hpp"
#include "fenra/store/memory/backend.hpp"

namespace fenra::records {
class StandingCache;
}

namespace fenra::store::memory {

class MemoryDirectory final : public federation::NotCarriedDirectory {
 public:
  explicit MemoryDirectory(std::shared_ptr<MemoryBackend> backend);
  ~MemoryDirectory() override;

  static std::shared_ptr<MemoryDirectory> create(std::shared_ptr<MemoryBackend> backend);

  const std::shared_ptr<MemoryBackend>& backend() const noexcept { return backend_; }

  // The operations this directory carries, declared from the operation table's memory column.
#include "fenra/store/memory/generated/directory_operations.inc"

  // Not an interface operation: the append form of the local-tier write over many inputs, one
  // outcome per input in order (store/common/local_write_batch.hpp): each input is the write of
  // attestation_insert_local on its own (the memory store has no commit to share), a refused
  // one leaving the others.
  std::vector<store::LocalWriteOutcome> attestation_insert_local_batch(
      std::span<const records::LocalAttestationInput> inputs) const;

  // Not an interface operation: puts `record` into the key table as it stands, unless a record
  // is held under its key id (that one is left unchanged), under one hold; true when written.
  // The caller has made every check a key write makes and set the row hash; the final genesis
  // verification seeds its scratch store's accord holders with it.
  bool seed_key_record_if_absent(records::KeyRecord record) const;

  // What the carried operations do, by area:
  //
  // Accessors: none takes the memory backend lock.
  //
  // Key records (directory/keys.cpp). put_public_key checks everything before the hold; an
  // identical re-put succeeds and writes nothing, a different record under a taken key_id is a
  // conflict. set_consent_role gives the key a modification stamp. adopt_scrub_upgrade,
  // store_rebound_key_record and the canonical supersession: the shared checks
  // (federation/rules), then one hold that rewrites the row only while it is still the row the
  // checks read; apply_replicated_key_record: the replicated door over them
  // (store/common/key_apply.hpp).
  //
  // The local-tier attestation writes (directory/local_attestations.cpp): the upsert replaces the
  // attester's local rows of the same dimension, the insert appends.
  //
  // The gated attestation write (directory/attestation_write.cpp): put_attestation_with_origin
  // runs the admission gate (its refusals pass unchanged, nothing written), then one hold of the
  // lock stores the admitted row with its subject index entries, its withdraws depth and its
  // stamp, or finds the id held: equal content (by the recomputed row hash) is AlreadyHeld, a
  // different row a conflict. The wire index entry of a new federation-tier row follows.
  //
  // Attestation reads (directory/attestations.cpp): one scan under the lock, copies out.
  //
  // Mesh entry (directory/mesh_entry.cpp): crosses the local-tier row `attestation_id` into the
  // federation tier once the shared crossing procedure accepts it, with a fresh arrival stamp.
  // AlreadyInMesh for a federation-tier row (nothing written). Throws FederationError: invalid
  // argument for an unknown id, the crossing's refusals unchanged, and a conflict when the row
  // was promoted by another caller after it was read.
  //
  // Families and communities (directory/groups.cpp). family_roster_signers: the family's own
  // authority and the signer and cosigners of each of its membership widenings and revocations,
  // in no defined order; an unknown family is an invalid argument. communities_containing: the
  // geographic communities whose constraint cell contains `cell` (an H3 cell in hex), by
  // ascending key; a cell that does not parse matches none.
  //
  // Membership listings (directory/membership_listings.cpp): the write settles a byte-identical
  // re-offer, runs the shared admission before the lock, then one hold tests the room and member
  // key, finds a held (room, member, effective_at) unchanged or stores the row with its arrival
  // stamp; the wire index entry follows a stored row. The signed feed orders by (stamp, room,
  // member, effective_at), a row's stamp being its arrival stamp (its effective_at without one).
  //
  // The signed wire index point read (directory/wire_lookup.cpp): the index entry under the lock,
  // the record reloaded outside it and re-hashed; a stale entry answers none after one WARN.
  //
  // Group versions (directory/group_versions.cpp). A supersede replaces the live row of an existing
  // family or community by a new signed version chained to it (the supersede proof and the
  // prev_head_digest name the live hash), keeps the replaced row as a numbered history entry
  // and returns the new version number; a refusal changes nothing. list_group_versions: every
  // superseded version, then the live one, by ascending version.

 private:
  // The family with its signature envelope, proof and cosignatures; none without an envelope.
  std::optional<records::SignedFamily> lookup_signed_family(std::string_view family_key_id) const;
  // The store's write of an admitted community row (directory/groups.cpp).
  store::CommunityWriteOutcome insert_signed_community(
      const records::SignedCommunity& offered) const;
  // The wire bytes of the stored family or community a "Family" / "Community" record key names,
  // in its signed form; none for another kind, a key that names none, or an unsigned group.
  std::optional<std::string> group_wire_bytes(std::string_view kind,
                                              std::string_view record_key) const;
  // The signed wire index entry of a stored family or community, read back through this
  // directory.
  WireIndexEntry group_wire_entry() const;
  std::string write_local_attestation(const records::LocalAttestationInput& input,
                                      bool replace) const;
  // The signed wire index entry of a stored key record, read back through this directory.
  WireIndexEntry key_wire_entry() const;
  // An anchored canonical row replaced by a newer anchored version of the same key; true when
  // written, false when the row already is it.
  bool supersede_canonical_record(const records::KeyRecord& offered) const;

  std::shared_ptr<MemoryBackend> backend_;
  // Internally locked; lives and dies with this directory, never persisted.
  const std::unique_ptr<records::StandingCache> standing_cache_;
};

}  // namespace fenra::store::memory
