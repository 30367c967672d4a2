/*
 * Recovers a blob's data key from its wrapped grant rows. The self-retention row is unwrapped with
 * the store's content master key, a viewer's row with this node's content-KEM private halves, and
 * the first wins when present. That route does not look at the viewer, so the read must be
 * authorized before these functions are called.
 */
#include "fenra/federation/at_rest/viewer_dek.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/blob/floor.hpp"

namespace fenra::federation::at_rest {

namespace {

// Wipes the private halves however the unwrap ends.
struct WipedHalves {
  ContentKemPrivateHalves halves;
  ~WipedHalves() {
    crypto::secure_wipe(halves.x25519_private.data(), halves.x25519_private.size());
    crypto::secure_wipe(halves.ml_kem_768_private.data(), halves.ml_kem_768_private.size());
  }
};

}  // namespace

Dek self_retention_dek(const BlobStorage& store, const WrappedDek& self_row) {
  ContentMasterKey key = store.resolve_content_master_key();
  const Dek master{std::span<const std::uint8_t, 32>(key)};
  // Wiped before the unwrap, so the raw array is already cleared if that throws.
  crypto::secure_wipe(key.data(), key.size());
  try {
    return unwrap_self_wrapped_dek(master.bytes(), self_row.wrapped_dek);
  } catch (const AtRestCryptoError& error) {
    throw at_rest_crypto_error(error);
  }
}

Dek unwrap_blob_dek_for_viewer(const BlobStorage& store, const BlobHash& at_rest_sha256,
                               std::string_view viewer_key_id) {
  // A self-retention row that fails to unwrap throws; the viewer's grant is not tried as a
  // fallback.
  if (const std::optional<WrappedDek> self_row =
          store.get_at_rest_grant(at_rest_sha256, kSelfRetentionRecipient)) {
    return self_retention_dek(store, *self_row);
  }
  return unwrap_viewer_grant(store, at_rest_sha256, viewer_key_id,
                             store.get_at_rest_grant(at_rest_sha256, viewer_key_id));
}

Dek unwrap_viewer_grant(const BlobStorage& store, const BlobHash& at_rest_sha256,
                        std::string_view viewer_key_id, const std::optional<WrappedDek>& grant) {
  if (!grant) throw BlobError::not_granted(std::string(viewer_key_id), at_rest_sha256);
  const WipedHalves halves{store.load_content_kem_private_halves()};
  try {
    return unwrap_key_grant_v2(halves.halves, grant->wrapped_dek);
  } catch (const AtRestCryptoError& error) {
    // A backend error and not not_granted: the grant row exists, but this node could not open it.
    throw BlobError::backend("at-rest blob " + base::hex_encode(at_rest_sha256) +
                             ": no persist self-retention grant, and the wrap addressed to " +
                             blob::quoted_debug(viewer_key_id) +
                             " does not open with this node's content-KEM identity \u2014 that "
                             "occurrence's private half lives on another device (" +
                             error.what() + ")");
  }
}

}  // namespace fenra::federation::at_rest
