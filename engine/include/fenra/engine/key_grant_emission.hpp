#pragma once

// Emission of key grant sets: the per-axis emission that carries the full current set of one
// axis as a hybrid-signed attestation of this node, the re-emission door that does the same
// with a given LocalSigner, and the pending pass that emits every set the node owes and has not
// carried (at engine construction, from the edge's emitter and on demand).
//
// The emission ledger makes them safe to repeat and to run at once: the watermark is read
// before the set is assembled and marked last, so a grant written meanwhile leaves the axis
// dirty, and a mark never moves the ledger back. A set emitted twice is absorbed by receivers.
// A community without a live moderator may not federate key material: its refusal is "no set
// emitted", logged at WARN, and the axis stays dirty for a later pass.
//
// Blocking: store reads, signing and the directory write block the calling thread; async
// callers run these on the blocking pool. No lock is held across a call.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/key_grants/key_grant_set.hpp"

namespace fenra::records {
class LocalSigner;
}

namespace fenra::engine {

struct EngineServices;

// What an emission needs besides the engine services: the store's blob side and the
// construction-time repairs it must see done first.
struct KeyGrantEmitter {
  const EngineServices& services;
  const federation::BlobStorage& storage;
  // Resolves the per-minter migration's placeholder minter to this node's key id; returns at
  // once after its first success. Empty: nothing to resolve. Throws base::Error.
  std::function<void()> resolve_minter_sentinel;
  // Wraps every retained epoch this node minted to each device of an active member that lacks
  // it, at the given instant. Empty: no sweep on this engine. Throws base::Error.
  std::function<void(const base::Instant&)> rewrap_own_epochs_to_member_devices;
  // The node's own hybrid identity, when the engine holds one that is its node identity: the
  // sets are then signed by it through the federation-tier emit, under its derived key id,
  // which is also the node key id the pass owes sets for. Null: the engine's composed signer
  // (emit_attestation_self) and the key id of its classical signer.
  const records::LocalSigner* signer = nullptr;
};

// The per-axis emission. Returns the emitted attestation's id, or none when the node holds no
// wrap for the axis or the community has no live moderator. Throws federation::BlobError:
// backend "V145 minter sentinel (#848): {cause}", backend "key_grant ledger: key_grant: {cause}",
// the assembly's own error, or attestation emission failed "key_grant set for {axis debug} could
// not be emitted — the bytes are stored, the key cannot follow them until this succeeds
// ({cause})".
std::optional<std::string> emit_key_grant_set(const KeyGrantEmitter& emitter,
                                              const federation::key_grants::KeyGrantAxis& axis);

// The hybrid-only signer check of the doors that sign at federation tier: the signer's derived
// key id must be `node_identity` and it must hold an ML-DSA-65 key. Throws
// federation::BlobError attestation emission failed with the refusal as its cause.
void require_attester_signer(const records::LocalSigner& signer, std::string_view node_identity);

// The re-emission door's body: the same steps as emit_key_grant_set with `signer` (no sentinel
// resolution; the federation-tier emit with the given signer). Throws records::FederationError
// (assembly failures as backend "key_grant: {blob error}") or the ledger's BlobError unchanged.
std::optional<std::string> emit_key_grant(const EngineServices& services,
                                          const federation::BlobStorage& storage,
                                          const records::LocalSigner& signer,
                                          const federation::key_grants::KeyGrantAxis& axis);

// The pending pass: resolve the sentinel, derive this node's key id, run the member-device
// re-wrap sweep (its failure is logged at WARN and the pass goes on), then emit every dirty axis
// in list order, one at a time. Returns the number of sets emitted; the first failing axis ends
// the pass (the axes before it stay marked). Throws federation::BlobError.
std::uint64_t emit_pending_key_grants(const KeyGrantEmitter& emitter);

}  // namespace fenra::engine
