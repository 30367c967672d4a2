// open_community_dek_grant (see grant_open.hpp).

#include "fenra/federation/community_dek/grant_open.hpp"

#include <string>

#include "community_dek/epoch_values.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/federation/blob/floor.hpp"

namespace fenra::federation::community_dek {

using blob::quoted_debug;

namespace {

// Holds the private halves from the moment they are loaded, so they are wiped on each way out of
// the scope, including when the unwrap throws.
struct WipedHalves {
  ContentKemPrivateHalves halves;
  ~WipedHalves() {
    crypto::secure_wipe(halves.x25519_private.data(), halves.x25519_private.size());
    crypto::secure_wipe(halves.ml_kem_768_private.data(), halves.ml_kem_768_private.size());
  }
};

struct WipedMaster {
  ContentMasterKey key{};
  ~WipedMaster() { crypto::secure_wipe(key.data(), key.size()); }
};

}  // namespace

// Tries the sources in a fixed order: this node's self-retention wrap, then the destroyed check,
// then the member's grant. The middle check relies on the first having found nothing, so the two
// must not be swapped.
Dek open_community_dek_grant(const BlobStorage& store, std::string_view community_key_id,
                             std::string_view minter_key_id, std::uint64_t epoch,
                             std::string_view member_key_id) {
  // The wrap and grant reads take the signed form, while the key-state read takes the epoch as
  // given. An epoch of 2^63 + 5 becomes 2^63 - 1 and matches no row, where a plain cast would turn
  // it negative.
  const std::int64_t bound = signed_epoch(epoch);

  // This node's own mint: its self-retention wrap, whatever the member grants say.
  if (const std::optional<std::string> wrap =
          store.community_dek_get_self_retention(community_key_id, minter_key_id, bound)) {
    const WipedMaster master{store.resolve_content_master_key()};
    try {
      return at_rest::unwrap_self_wrapped_dek(master.key, *wrap);
    } catch (const at_rest::AtRestCryptoError& error) {
      throw community_dek_crypto_error(error);
    }
  }

  // A key row without a wrap is a destroyed tombstone (the table's invariant); its grants went
  // with it, so nothing else is tried.
  if (store.community_dek_key_state(community_key_id, minter_key_id, epoch)) {
    // The value of the state is not examined: once the wrap read has come back empty, the presence
    // of the row is enough.
    throw BlobError::invalid_argument(
        "community " + quoted_debug(community_key_id) + " epoch " + std::to_string(epoch) +
        " is destroyed \u2014 the key material is gone and this blob is permanently unreadable "
        "(BLOB_ENCRYPTION_AT_REST.md \u00a711.4)");
  }

  // Another node's mint: this member's own grant, if it has one.
  const std::optional<WrappedDek> grant =
      store.community_dek_member_grant_wrap(community_key_id, minter_key_id, bound, member_key_id);
  if (!grant) throw BlobError::not_granted_unnamed(std::string(member_key_id));

  // Loaded only after a grant has been found, so a refused caller never brings the private halves
  // into memory.
  const WipedHalves halves{store.load_content_kem_private_halves()};
  try {
    return at_rest::unwrap_key_grant_v2(halves.halves, grant->wrapped_dek);
  } catch (const at_rest::AtRestCryptoError& error) {
    // A grant exists but cannot be opened here, so this is a backend error and not the not_granted
    // refusal used when there is no row.
    throw BlobError::backend(
        "community " + quoted_debug(community_key_id) + " epoch " + std::to_string(epoch) +
        " (minter " + quoted_debug(minter_key_id) + "): the wrap addressed to " +
        quoted_debug(member_key_id) +
        " does not open with this node's content-KEM identity \u2014 that occurrence's private "
        "half lives on another device (" +
        error.what() + ")");
  }
}

}  // namespace fenra::federation::community_dek
