#pragma once

// The engine's adopt of one sealed blob received from a peer, written once over whichever
// backend the engine runs (its BlobStorage and FederationDirectory): the ordered checks, the
// hold decision, the signing of this node's holds_bytes claim, the one storage operation
// (adopt_sealed_blob_at) and the projection of key grants that arrived before the bytes.
// Nothing is written before the storage operation, so every refusal before it leaves the store
// untouched; after it, the blob and its claim stay even when the projection fails.
//
// Blocking: runs on the caller's thread (async callers go through the blocking pool). Holds no
// lock of its own; the engine parts it calls take theirs.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/audience/holding.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/blob/adopted_binding.hpp"

namespace fenra::records {
class LocalSigner;
}

namespace fenra::engine {

using federation::blob::AdoptProvenance;

enum class AdoptDisposition {
  Announce,   // store and record this node's holds_bytes claim
  LocalOnly,  // store, announce nothing
};

struct AdoptOutcome {
  federation::BlobHash sha256{};                // the SHA-256 of the stored envelope
  bool announced = false;           // the disposition was Announce
  std::uint64_t pending_wraps = 0;  // at-rest grants projected from pending key-grant sets
  bool operator==(const AdoptOutcome&) const = default;
};

// What the adopt needs of the engine that runs it. Each member throws on failure; the
// procedure wraps the texts its steps name and passes the rest on as thrown.
class AdoptEngine {
 public:
  virtual ~AdoptEngine() = default;
  virtual const federation::BlobStorage& blobs() const = 0;
  virtual const federation::FederationDirectory& directory() const = 0;
  virtual const federation::audience::AudienceResolver& audience() const = 0;
  // Replaces every remaining placeholder minter on the active backend; throws base::Error.
  virtual void resolve_minter_sentinel() const = 0;
  // The signer of a holds_bytes claim: engine::announcing_signer over the engine's signer and
  // node key id (announcing_signer.hpp); none when the engine holds no hybrid LocalSigner (the
  // adopt refuses that later, once the bytes and provenance have been judged). Throws BlobError
  // for a node key that cannot be read or a signer that is not this node's identity.
  virtual const records::LocalSigner* announcing_signer() const = 0;
  // This node's federation key id; throws base::Error.
  virtual std::string local_derived_key_id() const = 0;
  // The disk-pressure monitor's current snapshot; none when the engine runs no monitor.
  virtual std::optional<federation::audience::DiskPressureSnapshot> disk_pressure() const = 0;
  // Whether the node counts a key as its own; empty when the engine keeps no such component.
  virtual std::function<bool(std::string_view)> own_key_test() const = 0;
  // Builds and hybrid-signs this node's holds_bytes claim; stores nothing. Throws BlobError.
  virtual federation::SignedHoldsBytesClaim emit_holds_bytes_claim(
      const federation::BlobHash& sha256, std::string attestation_id, base::Instant now,
      std::string attesting_key_id, std::uint64_t size,
      const records::LocalSigner& signer) const = 0;
};

// The engine's preparation of every sealed door: its minter sentinel resolved (BlobError backend
// "V145 minter sentinel (#848): {cause}").
void resolve_sentinel_for_door(const AdoptEngine& engine);
// This node as a hold decision sees it: its federation key id (BlobError backend "local derived
// key id: {cause}"), its own-key test and the disk-pressure snapshot of now.
federation::audience::HoldContext adopt_hold_context(const AdoptEngine& engine);

// Adopts `envelope` under `provenance`. Throws BlobError: "V145 minter sentinel (#848): {cause}"
// and "local derived key id: {cause}" (backend); the signer's refusals; the envelope shape and
// provenance refusals; "adopt: {scope} content is structurally invisible — ..." for an Announce
// of self or family content; the hold decision's refusals; the claim's signing refusals; the
// storage operation's refusals; backend "pending key_grant projection: {cause}".
AdoptOutcome adopt_sealed_blob(const AdoptEngine& engine, federation::BlobBytes envelope,
                               const AdoptProvenance& provenance, AdoptDisposition disposition);

// Adopts one child of a paged (v3) sealed manifest under `provenance` and relates it to its
// root at `child_index`; answers the child's address. The root must be held first (BlobError not
// held naming the root; nothing is adopted). The child is adopted as adopt_sealed_blob does it
// with LocalOnly (a child never carries a claim of its own; its refusals unchanged). Then, in a
// transaction of its own: invalid argument "child index exceeds i64" for an index at or above
// 2^63, not held naming the root or the child when either is gone, invalid argument "manifest
// {root} child {index} is already recorded as {recorded}, not {child}" when the index holds
// another child. The adopted child stays stored when its relation is refused or fails.
federation::BlobHash adopt_sealed_manifest_child(const AdoptEngine& engine,
                                                 const federation::BlobHash& root_sha256,
                                                 std::uint64_t child_index,
                                                 federation::BlobBytes envelope,
                                                 const AdoptProvenance& provenance);

}  // namespace fenra::engine
