// unwrap_epoch_dek (see dek_unwrap.hpp).

#include "blob/dek_unwrap.hpp"

#include <string>

#include "fenra/crypto/secret.hpp"
#include "blob/dek_values.hpp"
#include "fenra/federation/blob/floor.hpp"

namespace fenra::store::sqlite {

using federation::blob::quoted_debug;
using federation::at_rest::AtRestCryptoError;
using federation::at_rest::unwrap_key_grant_v2;
using federation::at_rest::unwrap_self_wrapped_dek;

namespace {

// Wipes the private halves when the unwrap is done with them.
struct WipedHalves {
  federation::ContentKemPrivateHalves halves;
  // The destructor body runs before the member is destroyed, so both buffers still exist when they
  // are overwritten.
  ~WipedHalves() {
    crypto::secure_wipe(halves.x25519_private.data(), halves.x25519_private.size());
    crypto::secure_wipe(halves.ml_kem_768_private.data(), halves.ml_kem_768_private.size());
  }
};

// Holds the content master key for one unwrap. The destructor also runs when the unwrap throws, so
// the key is wiped on that path too.
struct WipedMaster {
  federation::ContentMasterKey key{};
  ~WipedMaster() { crypto::secure_wipe(key.data(), key.size()); }
};

}  // namespace

// Tries the sources in a fixed order: own wrap, destroyed check, member grant. The second step
// depends on the first, because a key-state row means destroyed only once no wrap was found for
// it.
std::optional<Dek> unwrap_epoch_dek(const federation::BlobStorage& store, std::string_view community_key_id,
                                    std::string_view minter_key_id, std::int64_t epoch,
                                    std::string_view member_key_id) {
  // This node's own mint: the self-retention wrap, whatever the member grants say.
  if (const std::optional<std::string> wrap =
          store.community_dek_get_self_retention(community_key_id, minter_key_id, epoch)) {
    const WipedMaster master{store.resolve_content_master_key()};
    try {
      return unwrap_self_wrapped_dek(master.key, *wrap);
    } catch (const AtRestCryptoError& error) {
      // Only a crypto failure is translated here; errors of the store itself pass through
      // unchanged.
      throw federation::BlobError::backend(std::string("community DEK cascade crypto: ") + error.what());
    }
  }

  // A row without a wrap is only possible for a destroyed epoch (the table's CHECK).
  const std::uint64_t epoch_number = stored_epoch(epoch);
  // Only the presence of a state is tested, not its value. An epoch minted by a peer has no such
  // row and goes on to the grant lookup.
  if (store.community_dek_key_state(community_key_id, minter_key_id, epoch_number)) {
    throw federation::BlobError::invalid_argument(
        "community " + quoted_debug(community_key_id) + " epoch " + std::to_string(epoch) +
        " is destroyed \u2014 the key material is gone and this blob is permanently unreadable "
        "(BLOB_ENCRYPTION_AT_REST.md \u00a711.4)");
  }

  // A peer's mint: this member's grant, if any.
  const std::optional<federation::WrappedDek> grant =
      store.community_dek_member_grant_wrap(community_key_id, minter_key_id, epoch, member_key_id);
  if (!grant) return std::nullopt;

  // Loaded only after a grant was found, so a member without one never brings the private halves
  // into memory.
  const WipedHalves halves{store.load_content_kem_private_halves()};
  try {
    return unwrap_key_grant_v2(halves.halves, grant->wrapped_dek);
  } catch (const AtRestCryptoError& error) {
    // A grant that does not open is an error and not none, since callers read none as having no
    // grant.
    throw federation::BlobError::backend(
        "community " + quoted_debug(community_key_id) + " epoch " + std::to_string(epoch) +
        " (minter " + quoted_debug(minter_key_id) + "): the wrap addressed to " +
        quoted_debug(member_key_id) +
        " does not open with this node's content-KEM identity \u2014 that occurrence's private "
        "half lives on another device (" +
        error.what() + ")");
  }
}

}  // namespace fenra::store::sqlite
