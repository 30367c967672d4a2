/*
 * Opens an inline at-rest envelope for a viewer. The viewer's grant only decides whether the read
 * is allowed; the data key comes from the self-retention row, and the viewer's own wrap is not
 * opened here. Grant check, body fetch, parsing, key unwrap and decryption run in that order, and
 * a failure at any of them throws.
 */
#include "fenra/federation/at_rest/self_family_read.hpp"

#include <optional>
#include <string>
#include <variant>

#include "fenra/base/encoding.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/at_rest/read_authorization.hpp"
#include "fenra/federation/at_rest/viewer_dek.hpp"

namespace fenra::federation::at_rest {

BlobBytes get_blob_for_viewer(const BlobStorage& store, const BlobHash& at_rest_sha256,
                              std::string_view viewer_key_id) {
  if (!holds_viewer_grant(store, at_rest_sha256, viewer_key_id)) {
    throw BlobError::not_granted(std::string(viewer_key_id), at_rest_sha256);
  }
  const std::optional<BlobBody> body = store.get_blob(at_rest_sha256);
  if (!body) throw BlobError::not_held(at_rest_sha256);
  const auto* inline_body = std::get_if<blob_body::Inline>(&*body);
  if (inline_body == nullptr) {
    throw BlobError::invalid_argument("at-rest blob is not an inline ciphertext envelope");
  }
  AtRestEnvelope envelope;
  try {
    envelope = parse_at_rest_envelope(inline_body->bytes);
  } catch (const AtRestCryptoError& error) {
    throw at_rest_crypto_error(error);
  }
  const std::optional<WrappedDek> self_row =
      store.get_at_rest_grant(at_rest_sha256, kSelfRetentionRecipient);
  if (!self_row) {
    throw BlobError::backend("at-rest blob " + base::hex_encode(at_rest_sha256) +
                             " has a viewer grant but no persist self-retention row (corrupt "
                             "cascade state)");
  }
  // Kept outside the try below, so a key that fails to unwrap is not reported as a body that did
  // not open.
  const Dek dek = self_retention_dek(store, *self_row);
  try {
    // No associated data is passed, so an envelope sealed with some fails its tag check here.
    return aes_gcm_open(dek.bytes(), std::nullopt, envelope);
  } catch (const AtRestCryptoError&) {
    // The viewer's grant authorized the read: a body that does not open is the seal's failure.
    throw BlobError::seal_did_not_open(at_rest_sha256);
  }
}

}  // namespace fenra::federation::at_rest
