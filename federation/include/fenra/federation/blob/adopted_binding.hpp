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
// the single minter that granted `member_key_id` the (community, epoch), else the author; the
// read's failure is returned unchanged, even for a pair the floor would refuse.
std::optional<BlobEpochBinding> resolve_adopted_binding(const BlobStorage& store,
                                                        std::string_view member_key_id,
                                                        const AdoptProvenance& provenance);

}  // namespace fenra::federation::blob
