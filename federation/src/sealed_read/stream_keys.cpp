// stream_grant_for_recipient and open_stream_dek_for_recipient (see stream_keys.hpp).

#include "fenra/federation/sealed_read/stream_keys.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "fenra/crypto/secret.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::sealed_read {

namespace {

StreamEpochKey key_of(const at_rest::Dek& dek) {
  StreamEpochKey key{};
  std::copy(dek.bytes().begin(), dek.bytes().end(), key.begin());
  return key;
}

// Wipes the private halves when the unwrap is done, whichever way it ends.
struct WipedHalves {
  ContentKemPrivateHalves halves;
  ~WipedHalves() {
    crypto::secure_wipe(halves.x25519_private.data(), halves.x25519_private.size());
    crypto::secure_wipe(halves.ml_kem_768_private.data(), halves.ml_kem_768_private.size());
  }
};

}  // namespace

std::optional<StreamDekRecipientGrant> stream_grant_for_recipient(
    const BlobStorage& store, const audience::AudienceResolver& audience,
    std::string_view stream_id, std::string_view recipient_key_id, std::uint64_t epoch) {
  const std::optional<std::string> owner = store.stream_key_state(stream_id).owner_key_id;
  if (!owner) return std::nullopt;
  for (StreamDekRecipientGrant& grant :
       store.stream_dek_grants_for_recipient(stream_id, epoch, recipient_key_id)) {
    if (grant.sealer_key_id == *owner) return std::move(grant);
    bool speaks_for_owner = false;
    try {
      speaks_for_owner = audience::in_self_collective(audience, grant.sealer_key_id, *owner);
    } catch (const records::FederationError& error) {
      // A sealer that cannot be placed ends the walk: a later grant is not taken in its stead.
      throw BlobError::backend(std::string("stream grant sealer: ") + error.what());
    }
    if (speaks_for_owner) return std::move(grant);
  }
  return std::nullopt;
}

std::optional<StreamEpochKey> open_stream_dek_for_recipient(
    const BlobStorage& store, const audience::AudienceResolver& audience,
    std::string_view stream_id, std::string_view recipient_key_id, std::uint64_t epoch) {
  const std::optional<StreamDekRecipientGrant> grant =
      stream_grant_for_recipient(store, audience, stream_id, recipient_key_id, epoch);
  if (!grant) return std::nullopt;
  // This node sealed the epoch and the grant's sealer owns it: its own copy opens here whatever
  // device the grant's wrap was made for.
  for (const StreamKeyRow& row : store.stream_dek_list(stream_id)) {
    if (row.epoch != epoch || row.owner_key_id != grant->sealer_key_id) continue;
    ContentMasterKey raw = store.resolve_content_master_key();
    const crypto::SecretBytes<32> master(raw);
    crypto::secure_wipe(raw.data(), raw.size());
    try {
      return key_of(at_rest::unwrap_self_wrapped_dek(master.bytes(), row.self_retention_wrap));
    } catch (const at_rest::AtRestCryptoError& error) {
      throw BlobError::backend(error.what());
    }
  }
  WipedHalves halves{store.load_content_kem_private_halves()};
  try {
    return key_of(at_rest::unwrap_key_grant_v2(halves.halves, grant->wrapped_dek));
  } catch (const at_rest::AtRestCryptoError& error) {
    throw BlobError::backend(
        "stream " + std::string(stream_id) + " epoch " + std::to_string(epoch) +
        ": the wrap addressed to " + std::string(recipient_key_id) +
        " does not open with this node's content-KEM identity \u2014 that occurrence's private "
        "half lives on another device (" + error.what() + ")");
  }
}

}  // namespace fenra::federation::sealed_read
