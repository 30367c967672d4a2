#pragma once

// The write door for blob content: cleartext at any of the seven cohort scopes goes in; the tier
// comes from the directory (resolve_write_tier) and the bytes are stored accordingly —
//   plaintext: in clear through the attested blob write, which announces this node's
//     holds-bytes claim;
//   community_dek: sealed under the community's current epoch key by the community write
//     (community_dek::seal_community_blob), read back and stored through the attested blob
//     write;
//   invisible_encrypted (self, family): sealed under a fresh key and cascaded
//     (store_invisible_encrypted_blob); no holds-bytes claim.
// The perceptual-hash matcher runs exactly once on the cleartext of every write, whatever the
// tier. The door signs nothing and emits nothing itself: the outcome names the key-grant axis
// its caller announces.
//
// Written once over the store interfaces; the signer is this node's local signer (the author
// key id of every row and the holder of every holds-bytes claim). One pass, no state between
// calls, no lock; the signer and the matcher may block, so async callers run it on the
// blocking pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/federation/at_rest/cascade.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/community_dek/minting.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/key_grants/key_grant_set.hpp"

namespace fenra::records {
class LocalSigner;
}

namespace fenra::federation::at_rest {

struct ScopedWrite {
  std::string cohort_scope;
  BlobBytes plaintext;
  // The community for community/affiliations; the owner's identity key id for self, the family
  // key id for family; ignored for the commons scopes.
  std::optional<std::string> community_key_id;
  std::optional<std::string> media_type;
  // Bound into the seal of an encrypted tier, never stored; refused at the plaintext tier.
  std::optional<BlobBytes> associated_data;
};

struct ScopedWriteOutcome {
  BlobHash at_rest_sha256{};  // of the cleartext (plaintext tier) or of the sealed envelope
  CryptoTier tier = CryptoTier::Plaintext;
  std::optional<std::uint64_t> epoch;  // community tier only
  GrantReport report;                  // granted, excluded and the roster
  std::optional<key_grants::KeyGrantAxis> axis;

  // True when the bytes are sealed and no member holds a wrap of their key.
  bool readable_by_nobody() const noexcept {
    return tier != CryptoTier::Plaintext && report.roster_granted.empty();
  }
};

// The community key step's report in the door's form (the same partition, by device and member).
GrantReport report_of(community_dek::GrantReport report);

// Before anything else the current time is taken (the instant of any holds-bytes claim) and
// the author key id formed from the signer. Refusals (invalid argument): the tier's
// (resolve_write_tier); "cohort_scope {"word"} resolves to the plaintext tier; associated data
// has nothing to bind to — a plaintext row is not sealed"; "community_key_id required";
// "cohort_scope {"word"} requires the owner (self) or family key id in the community_key_id
// argument"; the perceptual-hash matcher's; backend "community cascade stored no inline body".
// Other failures of a step pass unchanged; what a step stored before a later failure stays.
ScopedWriteOutcome put_blob_scoped(const BlobStorage& store, const FederationDirectory& directory,
                                   const records::LocalSigner& signer, const ScopedWrite& write);

}  // namespace fenra::federation::at_rest
