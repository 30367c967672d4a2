/*
 * Decides whether a viewer may read a stored blob by looking for a grant in the form its crypto
 * tier uses. Plaintext needs none, the community tier goes through the epoch the blob is bound to,
 * and the invisible tier tries a grant on the blob before grants on streams containing it. Success
 * is a plain return and refusal an exception, so callers must let the exception stop the read.
 */
#include "fenra/federation/at_rest/read_authorization.hpp"

#include <optional>
#include <string>

#include "fenra/base/encoding.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/federation/sealed_read/stream_keys.hpp"

namespace fenra::federation::at_rest {

bool holds_viewer_grant(const BlobStorage& store, const BlobHash& at_rest_sha256,
                        std::string_view viewer_key_id) {
  // The store's own wrap is kept as a grant row under this recipient name; without the test, a
  // viewer id equal to it would match that row.
  if (viewer_key_id == kSelfRetentionRecipient) return false;
  return store.get_at_rest_grant(at_rest_sha256, viewer_key_id).has_value();
}

void require_blob_dek_binding(std::string_view viewer_key_id, const BlobStorage& store,
                              const audience::AudienceResolver& audience,
                              const BlobHash& at_rest_sha256, CryptoTier tier) {
  switch (tier) {
    case CryptoTier::Plaintext:
      return;
    case CryptoTier::CommunityDek: {
      const std::optional<BlobEpochBinding> binding =
          store.community_dek_blob_epoch(at_rest_sha256);
      if (!binding) {
        throw BlobError::backend("blob " + base::hex_encode(at_rest_sha256) +
                                 " is recorded at tier " +
                                 std::string(crypto_tier_name(CryptoTier::CommunityDek)) +
                                 " but carries no community-DEK binding");
      }
      // The blob's own epoch decides: a later rotation neither grants nor takes it away.
      if (store.community_dek_has_member_grant(binding->community_key_id,
                                               binding->minter_key_id,
                                               static_cast<std::int64_t>(binding->epoch),
                                               viewer_key_id)) {
        return;
      }
      break;
    }
    case CryptoTier::InvisibleEncrypted: {
      if (holds_viewer_grant(store, at_rest_sha256, viewer_key_id)) return;
      // A chunk may sit at several stream positions, and one granted epoch is enough. With
      // positions in epochs 2 and 5 and a grant for 5 only, the second pass lets the viewer
      // through.
      for (const StreamPosition& position : store.stream_positions_of_chunk(at_rest_sha256)) {
        if (sealed_read::stream_grant_for_recipient(store, audience, position.stream_id,
                                                    viewer_key_id, position.chunk.epoch)) {
          return;
        }
      }
      break;
    }
  }
  // Reached whenever no case returned, so refusal is the default outcome.
  throw BlobError::not_granted(std::string(viewer_key_id), at_rest_sha256);
}

}  // namespace fenra::federation::at_rest
