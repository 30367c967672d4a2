// open_sealed_row (see sealed_row.hpp).

#include "fenra/federation/sealed_read/sealed_row.hpp"

#include <variant>

namespace fenra::federation::sealed_read {

// Rebuilds the envelope from the stored inline bytes and lets the cascade open it for the viewer,
// with one cascade call per sealed tier.
BlobBytes open_sealed_row(const BlobStorage& store, const ViewerCascade& cascade,
                          const BlobHash& sha256, CryptoTier tier, std::string_view viewer_key_id,
                          const std::optional<ByteView>& aad) {
  std::optional<BlobBody> body = store.get_blob(sha256);
  auto* inline_body = body ? std::get_if<blob_body::Inline>(&*body) : nullptr;
  // A missing blob and a body that is not inline end in the same refusal.
  if (inline_body == nullptr) throw BlobError::not_held(sha256);
  const AtRestEnvelope envelope = at_rest::sealed_blob_envelope(sha256, tier, inline_body->bytes);
  switch (tier) {
    case CryptoTier::InvisibleEncrypted:
      return cascade.open_at_rest_envelope(sha256, viewer_key_id, envelope, aad);
    case CryptoTier::CommunityDek:
      return cascade.open_community_dek_envelope(sha256, viewer_key_id, envelope, aad);
    case CryptoTier::Plaintext:
      break;
  }
  // Reached by the plaintext tier: the stored bytes are handed back undecrypted, moved out of the
  // local body.
  return std::move(inline_body->bytes);
}

}  // namespace fenra::federation::sealed_read
