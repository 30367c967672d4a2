// The community-tier reads (see read.hpp).

#include "fenra/federation/community_dek/read.hpp"

#include <string>

#include "community_dek/epoch_values.hpp"
#include "community_dek/evicted_refusal.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/federation/at_rest/viewer_dek.hpp"
#include "fenra/federation/community_dek/cascade_directory.hpp"
#include "fenra/federation/community_dek/entitlement.hpp"
#include "fenra/federation/community_dek/grant_open.hpp"

namespace fenra::federation::community_dek {

namespace {

BlobError no_binding(const BlobHash& sha) {
  return BlobError::invalid_argument("at-rest blob " + base::hex_encode(sha) +
                                     " carries no community-DEK binding");
}

// Runs an opening under the blob's DEK with the refusals of this cascade: a tag that does not
// verify is seal_did_not_open naming the blob, any other crypto failure this cascade's.
template <typename Open>
auto with_blob_community_dek(const BlobStorage& store, const BlobHash& at_rest_sha256,
                             std::string_view viewer_key_id, Open&& open) {
  // The key is resolved outside the try block, so a missing binding or grant reaches the caller
  // just as the resolver raised it, and only failures of the opening itself are translated below.
  const Dek dek = resolve_blob_community_dek(store, at_rest_sha256, viewer_key_id);
  try {
    return open(dek.bytes());
  } catch (const at_rest::AtRestCryptoError& error) {
    if (error.kind() == at_rest::AtRestCryptoError::Kind::SealDidNotOpen) {
      throw BlobError::seal_did_not_open(at_rest_sha256);
    }
    throw community_dek_crypto_error(error);
  }
}

}  // namespace

// The blob's own binding decides which epoch key is used, not the minter's current epoch. A blob
// bound to epoch 4 is therefore still opened through the epoch 4 grant after the pointer has moved
// to 5, and a viewer who holds a grant for epoch 5 alone is refused.
Dek resolve_blob_community_dek(const BlobStorage& store, const BlobHash& at_rest_sha256,
                               std::string_view viewer_key_id) {
  const std::optional<BlobEpochBinding> binding = store.community_dek_blob_epoch(at_rest_sha256);
  if (!binding) throw no_binding(at_rest_sha256);
  // The minter is part of the lookup because epochs are counted per community and minter: two
  // minters of one community can both have an epoch 3, and a grant on one says nothing about the
  // other.
  if (!store.community_dek_has_member_grant(binding->community_key_id, binding->minter_key_id,
                                            signed_epoch(binding->epoch), viewer_key_id)) {
    throw BlobError::not_granted(std::string(viewer_key_id), at_rest_sha256);
  }
  try {
    return open_community_dek_grant(store, binding->community_key_id, binding->minter_key_id,
                                    binding->epoch, viewer_key_id);
  } catch (const BlobError& error) {
    // The opening names no blob; this is the one it was for.
    if (error.kind() == BlobError::Kind::NotGranted) {
      throw BlobError::not_granted(std::string(viewer_key_id), at_rest_sha256);
    }
    // Other kinds keep their identity, so that a different failure is not mistaken for a missing
    // grant.
    throw;
  }
}

// The associated data must equal what the blob was sealed with. GCM authenticates it along with
// the ciphertext, so a difference in either ends as seal_did_not_open and yields no plaintext.
BlobBytes open_with_blob_community_dek(const BlobStorage& store, const BlobHash& at_rest_sha256,
                                       std::string_view viewer_key_id,
                                       const at_rest::AtRestEnvelope& envelope,
                                       const AssociatedData& associated_data) {
  return with_blob_community_dek(store, at_rest_sha256, viewer_key_id, [&](at_rest::DekView key) {
    return at_rest::aes_gcm_open(key, associated_data, envelope);
  });
}

// Takes the same key path and refusals as the variant above, but decrypts in the caller's buffer.
// The returned span owns no bytes, so that buffer must stay alive for as long as the result is
// read.
std::span<std::uint8_t> open_with_blob_community_dek_in_place(
    const BlobStorage& store, const BlobHash& at_rest_sha256, std::string_view viewer_key_id,
    const at_rest::AtRestEnvelopeView& envelope, std::span<std::uint8_t> in_place,
    const AssociatedData& associated_data) {
  return with_blob_community_dek(store, at_rest_sha256, viewer_key_id, [&](at_rest::DekView key) {
    return at_rest::aes_gcm_open_in_place(key, associated_data, envelope, in_place);
  });
}

// Eviction and grant are settled before the body is loaded. A viewer without a grant thus gets
// not_granted whether or not the body is held, and learns nothing about its presence.
BlobBytes read_blob_for_community_viewer(const BlobStorage& store,
                                         const FederationDirectory& directory,
                                         const BlobHash& at_rest_sha256,
                                         std::string_view viewer_key_id) {
  const std::optional<CommunityBlobBinding> binding =
      store.community_dek_blob_binding(at_rest_sha256);
  if (!binding) throw no_binding(at_rest_sha256);
  // Both ways out of this branch throw. A viewer entitled to the epoch is told of the eviction,
  // while anyone else gets the same not_granted as for a live blob.
  if (binding->evicted_at) {
    if (viewer_entitled_to_epoch(store, directory, binding->binding, viewer_key_id)) {
      throw evicted_refusal(at_rest_sha256, *binding);
    }
    throw BlobError::not_granted(std::string(viewer_key_id), at_rest_sha256);
  }
  const BlobEpochBinding& epoch = binding->binding;
  // The resolver repeats this check when the key is opened; it is made here as well so that
  // not_granted takes precedence over not_held and over a malformed body.
  if (!store.community_dek_has_member_grant(epoch.community_key_id, epoch.minter_key_id,
                                            signed_epoch(epoch.epoch), viewer_key_id)) {
    throw BlobError::not_granted(std::string(viewer_key_id), at_rest_sha256);
  }

  const std::optional<BlobBody> body = store.get_blob(at_rest_sha256);
  if (!body) throw BlobError::not_held(at_rest_sha256);
  // The pointer refers into the optional above, so body has to outlive each use of inline_body.
  const auto* inline_body = std::get_if<blob_body::Inline>(&*body);
  if (inline_body == nullptr) {
    throw BlobError::invalid_argument("at-rest blob " + base::hex_encode(at_rest_sha256) +
                                      " is not an inline body");
  }
  at_rest::AtRestEnvelope envelope;
  try {
    envelope = at_rest::parse_at_rest_envelope(inline_body->bytes);
  } catch (const at_rest::AtRestCryptoError& error) {
    throw community_dek_crypto_error(error);
  }
  // The engine's community write seals without associated data, so this read opens without.
  return open_with_blob_community_dek(store, at_rest_sha256, viewer_key_id, envelope, std::nullopt);
}

// The caller names the tier, and the tier picks the key: CommunityDek goes through the epoch
// grant, any other sealed tier through a key wrapped for this viewer and this blob. The envelope
// is parsed before either key is looked up, so a malformed body is reported ahead of a missing
// grant.
BlobBytes read_community_dek_blob(const BlobStorage& store, const BlobHash& at_rest_sha256,
                                  std::string_view viewer_key_id, CryptoTier tier,
                                  const AssociatedData& associated_data) {
  if (tier == CryptoTier::Plaintext) {
    throw BlobError::invalid_argument("read_community_dek_blob: blob " +
                                      base::hex_encode(at_rest_sha256) +
                                      " is at the plaintext tier; it is not sealed");
  }
  const std::optional<BlobBody> body = store.get_blob(at_rest_sha256);
  // An absent body and one that is not inline both become null here and end as not_held, where
  // read_blob_for_community_viewer tells the two apart.
  const auto* inline_body = body ? std::get_if<blob_body::Inline>(&*body) : nullptr;
  if (inline_body == nullptr) throw BlobError::not_held(at_rest_sha256);
  // A malformed body at a sealed tier is corruption, never plaintext to hand back.
  const at_rest::AtRestEnvelope envelope =
      at_rest::sealed_blob_envelope(at_rest_sha256, tier, inline_body->bytes);
  if (tier == CryptoTier::CommunityDek) {
    return open_with_blob_community_dek(store, at_rest_sha256, viewer_key_id, envelope,
                                        associated_data);
  }
  const Dek dek = at_rest::unwrap_blob_dek_for_viewer(store, at_rest_sha256, viewer_key_id);
  try {
    return at_rest::aes_gcm_open(dek.bytes(), associated_data, envelope);
  } catch (const at_rest::AtRestCryptoError& error) {
    if (error.kind() == at_rest::AtRestCryptoError::Kind::SealDidNotOpen) {
      throw BlobError::seal_did_not_open(at_rest_sha256);
    }
    // Failures on this path are translated by the at-rest tier's own mapping, not by the community
    // cascade's.
    throw at_rest::at_rest_crypto_error(error);
  }
}

}  // namespace fenra::federation::community_dek
