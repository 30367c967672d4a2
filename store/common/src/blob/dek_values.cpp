/*
 * Converts community DEK key states to and from their text words, and turns a refused state change
 * into an error that says why. The two conversions treat the unknown differently: an unlisted enum
 * value becomes "destroyed", while an unlisted word throws. The explainer reads the current epoch,
 * the epoch's key state and, for a destroy, the count of objects still sealed under it, then
 * throws the first reason that fits.
 */
#include "fenra/store/common/blob/dek_values.hpp"

#include <string>

#include "fenra/federation/blob/floor.hpp"

namespace fenra::store::blob {

using federation::blob::quoted_debug;

std::string_view key_state_text(federation::CommunityDekKeyState state) noexcept {
  switch (state) {
    case federation::CommunityDekKeyState::Enabled:
      return "enabled";
    case federation::CommunityDekKeyState::Disabled:
      return "disabled";
    case federation::CommunityDekKeyState::Destroyed:
      return "destroyed";
  }
  // Reached only by a value outside the enumerators, which gets the least permissive word. Leaving
  // out a default label lets the compiler warn when a new enumerator has no case.
  return "destroyed";
}

// The match is exact and case-sensitive, so "Enabled" or an empty text throws.
federation::CommunityDekKeyState parse_community_dek_key_state(std::string_view text) {
  if (text == "enabled") return federation::CommunityDekKeyState::Enabled;
  if (text == "disabled") return federation::CommunityDekKeyState::Disabled;
  if (text == "destroyed") return federation::CommunityDekKeyState::Destroyed;
  // An unrecognized state never falls back to a permissive one.
  throw federation::BlobError::backend("unknown community DEK key_state " + quoted_debug(text) +
                                       " \u2014 refusing to guess;" + std::string(18, ' ') +
                                       "an unrecognized state must not default to a permissive one");
}

// Returns normally when no reason fits, for example when disabling an existing, undestroyed epoch
// 3 while epoch 5 is current, so a caller cannot count on a throw.
void explain_refused_key_state(const federation::BlobStorage& store,
                               std::string_view community_key_id, std::string_view minter_key_id,
                               std::uint64_t epoch, federation::CommunityDekKeyState target) {
  const bool destroy = target == federation::CommunityDekKeyState::Destroyed;
  const bool allow_current = target == federation::CommunityDekKeyState::Enabled;
  const std::uint64_t current = store.community_dek_current_epoch(community_key_id, minter_key_id);
  const std::optional<federation::CommunityDekKeyState> state =
      store.community_dek_key_state(community_key_id, minter_key_id, epoch);
  const std::string community = quoted_debug(community_key_id);
  const std::string epoch_text = std::to_string(epoch);
  // An empty optional never equals Destroyed, so an absent key passes here and gets its own
  // message from the next test.
  if (state == federation::CommunityDekKeyState::Destroyed) {
    throw federation::BlobError::invalid_argument(
        "community " + community + " epoch " + epoch_text +
        " is destroyed; the key material is gone and no state transition brings it back");
  }
  if (!state) {
    throw federation::BlobError::invalid_argument("no community DEK at (" + community + ", minter " +
                                                  quoted_debug(minter_key_id) + ", epoch " +
                                                  epoch_text + ")");
  }
  // Enabling the current epoch is let through; disabling or destroying it is not.
  if (!allow_current && epoch == current) {
    throw federation::BlobError::invalid_argument(
        "refusing to move community " + community + " epoch " + epoch_text + " to " +
        std::string(key_state_text(target)) +
        ": it is the CURRENT epoch \u2014 rotate first (BLOB_ENCRYPTION_AT_REST.md \u00a711.4)");
  }
  if (destroy) {
    const std::uint64_t count =
        store.community_dek_epoch_object_count(community_key_id, minter_key_id, epoch);
    throw federation::BlobError::invalid_argument(
        "refusing to destroy community " + community + " epoch " + epoch_text + ": " +
        std::to_string(count) +
        " object(s) on this node are still sealed under it. Destroying the DEK would ORPHAN "
        "them, not erase them \u2014 re-seal or evict first (BLOB_ENCRYPTION_AT_REST.md "
        "\u00a711.4)");
  }
}

}  // namespace fenra::store::blob
