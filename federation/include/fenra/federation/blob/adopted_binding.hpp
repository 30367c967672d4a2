#pragma once

// The binding under which a sealed blob received from a peer is recorded. Written once over the
// BlobStorage interface. The binding is the author's fact and is recorded as declared: no check
// that the epoch is current or that any key state allows it; only the minter may be derived,
// from the member grants this node holds. Any thread; one read at most.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/federation/blob_storage.hpp"

namespace fenra::federation::audience {
class AudienceResolver;
}  // namespace fenra::federation::audience

namespace fenra::federation::blob {

// The provenance a sealed blob from a peer arrives with.
struct AdoptProvenance {
  std::string author_key_id;  // the attester of the attestation that references the blob
  std::string cohort_scope;
  std::optional<std::string> community_key_id;
  std::optional<std::uint64_t> epoch;
  CryptoTier tier = CryptoTier::InvisibleEncrypted;
  std::optional<std::string> minter_key_id;
};

// None for an invisible_encrypted provenance, the (community, minter, epoch) for a
// community_dek one. Refusals (invalid argument), in this order: plaintext ("adopt: provenance
// at {scope} declares plaintext; ..."), a community_dek provenance without community or epoch,
// a named minter that is blank, then the storage floor on (scope, tier). An unnamed minter is
// chosen among the minters that granted `member_key_id` the (community, epoch): with `audience`
// given, the single one of them that speaks for the author (its key and the author's share a
// self collective) wins, since each member node mints its own key for an epoch and only the
// author's node sealed the body; when none of them speaks for the author (or no audience is
// given) the single granting minter, else the author, whose stranded binding the admission of
// the right set re-points later. Read and directory failures are returned unchanged, even for
// a pair the floor would refuse.
std::optional<BlobEpochBinding> resolve_adopted_binding(
    const BlobStorage& store, std::string_view member_key_id, const AdoptProvenance& provenance,
    const audience::AudienceResolver* audience = nullptr);

}  // namespace fenra::federation::blob
