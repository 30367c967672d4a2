// transition_community_dek_key_state (see key_state_door.hpp).

#include "blob/key_state_door.hpp"

#include <string>

#include "blob/dek_values.hpp"
#include "fenra/federation/blob/floor.hpp"

namespace fenra::store::sqlite {

using federation::blob::quoted_debug;

// Runs every refusal check before the single write at the end, so a refused transition changes
// nothing. The checks go from general to specific: the epoch exists, it is not being revived, it
// is not current, and nothing is still sealed under it.
void transition_community_dek_key_state(const federation::BlobStorage& store, std::string_view community_key_id,
                                        std::string_view minter_key_id, std::uint64_t epoch,
                                        federation::CommunityDekKeyState target) {
  const std::string community = quoted_debug(community_key_id);
  const std::string epoch_text = std::to_string(epoch);
  const std::optional<federation::CommunityDekKeyState> state =
      store.community_dek_key_state(community_key_id, minter_key_id, epoch);
  if (!state) {
    throw federation::BlobError::invalid_argument("community " + community + " has no DEK at epoch " +
                                      epoch_text + " (minter " + quoted_debug(minter_key_id) + ")");
  }
  // Destroyed to Destroyed is let through, but still has to pass the current-epoch and
  // object-count checks below.
  if (*state == federation::CommunityDekKeyState::Destroyed && target != federation::CommunityDekKeyState::Destroyed) {
    throw federation::BlobError::invalid_argument(
        "community " + community + " epoch " + epoch_text +
        " is destroyed; the key material is gone and no state transition brings it back");
  }
  // Enabling skips both checks below, so the current epoch may be enabled. For other targets, if
  // epoch 7 is current, a request for 7 is refused while one for 6 goes on.
  if (target != federation::CommunityDekKeyState::Enabled) {
    if (epoch == store.community_dek_current_epoch(community_key_id, minter_key_id)) {
      throw federation::BlobError::invalid_argument(
          "refusing to move community " + community + " epoch " + epoch_text + " to " +
          std::string(key_state_text(target)) +
          ": it is the CURRENT epoch. The pointer would keep naming it and every later write "
          "would fail \u2014 rotate first (BLOB_ENCRYPTION_AT_REST.md \u00a711.4)");
    }
    // Objects are counted only for destruction, where a single remaining one is enough to refuse;
    // other targets never run the count.
    if (target == federation::CommunityDekKeyState::Destroyed) {
      const std::uint64_t count =
          store.community_dek_epoch_object_count(community_key_id, minter_key_id, epoch);
      if (count > 0) {
        throw federation::BlobError::invalid_argument(
            "refusing to destroy community " + community + " epoch " + epoch_text + ": " +
            std::to_string(count) +
            " object(s) are still sealed under it. Destroying the DEK would ORPHAN them, not "
            "erase them \u2014 re-seal them under a live epoch or evict them from every holder "
            "first (BLOB_ENCRYPTION_AT_REST.md \u00a710.5)");
      }
    }
  }
  // Reached even when the epoch is already in the target state, so repeating an allowed transition
  // calls the store again.
  store.community_dek_set_key_state(community_key_id, minter_key_id, epoch, target);
}

}  // namespace fenra::store::sqlite
