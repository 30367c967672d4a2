// Key-state words and the guarded key-state move (see key_states.hpp).

#include "fenra/federation/community_dek/key_states.hpp"

#include <string>

#include "fenra/federation/blob/floor.hpp"

namespace fenra::federation::community_dek {

using blob::quoted_debug;

namespace {

// Builds the refusal without throwing it, so that the move and the later explanation of an
// unchanged move use the same words.
BlobError destroyed_refusal(std::string_view community_key_id, std::uint64_t epoch) {
  return BlobError::invalid_argument(
      "community " + quoted_debug(community_key_id) + " epoch " + std::to_string(epoch) +
      " is destroyed; the key material is gone and no state transition brings it back");
}

}  // namespace

// These lowercase words are the ones parse_key_state reads back, so the two functions must change
// together.
std::string_view key_state_word(CommunityDekKeyState state) noexcept {
  switch (state) {
    case CommunityDekKeyState::Enabled:
      return "enabled";
    case CommunityDekKeyState::Disabled:
      return "disabled";
    case CommunityDekKeyState::Destroyed:
      return "destroyed";
  }
  // Reached only by a value outside the enum. The function cannot throw, so it answers with the
  // most restrictive state.
  return "destroyed";
}

// The capitalized form is for refusal messages; parse_key_state does not accept it.
std::string_view key_state_name(CommunityDekKeyState state) noexcept {
  switch (state) {
    case CommunityDekKeyState::Enabled:
      return "Enabled";
    case CommunityDekKeyState::Disabled:
      return "Disabled";
    case CommunityDekKeyState::Destroyed:
      return "Destroyed";
  }
  return "Destroyed";
}

// The match is exact, including case: "enabled" parses, while "Enabled" throws.
CommunityDekKeyState parse_key_state(std::string_view text) {
  if (text == "enabled") return CommunityDekKeyState::Enabled;
  if (text == "disabled") return CommunityDekKeyState::Disabled;
  if (text == "destroyed") return CommunityDekKeyState::Destroyed;
  // An unrecognized state never falls back to a permissive one.
  throw BlobError::backend("unknown community DEK key_state " + quoted_debug(text) +
                           " \u2014 refusing to guess;" + std::string(18, ' ') +
                           "an unrecognized state must not default to a permissive one");
}

// Moves an epoch between enabled and disabled, or to destroyed, which is final. The checks run
// from the cheapest fact to the object count, and the store is written only after all of them
// pass.
void transition_community_dek_key_state(const BlobStorage& store, std::string_view community_key_id,
                                        std::string_view minter_key_id, std::uint64_t epoch,
                                        CommunityDekKeyState target) {
  const std::string community = quoted_debug(community_key_id);
  const std::string epoch_text = std::to_string(epoch);
  const std::optional<CommunityDekKeyState> state =
      store.community_dek_key_state(community_key_id, minter_key_id, epoch);
  if (!state) {
    throw BlobError::invalid_argument("community " + community + " has no DEK at epoch " +
                                      epoch_text + " (minter " + quoted_debug(minter_key_id) + ")");
  }
  // Asking to destroy an epoch that is already destroyed is not refused here; it goes on through
  // the checks below.
  if (*state == CommunityDekKeyState::Destroyed && target != CommunityDekKeyState::Destroyed) {
    throw destroyed_refusal(community_key_id, epoch);
  }
  // Enabling a disabled epoch skips these checks, since it neither strands the current pointer nor
  // loses a key.
  if (target != CommunityDekKeyState::Enabled) {
    // With the current epoch at 4, disabling 4 is refused and disabling 3 is allowed. A rotation
    // must therefore advance the counter before it retires the old epoch.
    if (epoch == store.community_dek_current_epoch(community_key_id, minter_key_id)) {
      throw BlobError::invalid_argument(
          "refusing to move community " + community + " epoch " + epoch_text + " to " +
          std::string(key_state_name(target)) +
          ": it is the CURRENT epoch. The pointer would keep naming it and every later write "
          "would fail \u2014 rotate first (BLOB_ENCRYPTION_AT_REST.md \u00a711.4)");
    }
    // Objects are counted only for a destroy, because a disabled epoch can still decrypt what was
    // sealed under it.
    if (target == CommunityDekKeyState::Destroyed) {
      const std::uint64_t count =
          store.community_dek_epoch_object_count(community_key_id, minter_key_id, epoch);
      if (count > 0) {
        throw BlobError::invalid_argument(
            "refusing to destroy community " + community + " epoch " + epoch_text + ": " +
            std::to_string(count) +
            " object(s) are still sealed under it. Destroying the DEK would ORPHAN them, not "
            "erase them \u2014 re-seal them under a live epoch or evict them from every holder "
            "first (BLOB_ENCRYPTION_AT_REST.md \u00a710.5)");
      }
    }
  }
  store.community_dek_set_key_state(community_key_id, minter_key_id, epoch, target);
}

// Reads the state, the pointer and the count again and throws the refusal that fits what it finds.
// It returns normally only if the row exists, is not destroyed, and the target is either Enabled
// or Disabled for an epoch other than the current one. A Destroyed target always ends in a throw.
void refuse_unchanged_key_state_move(const BlobStorage& store, std::string_view community_key_id,
                                     std::string_view minter_key_id, std::uint64_t epoch,
                                     CommunityDekKeyState target) {
  const std::optional<CommunityDekKeyState> state =
      store.community_dek_key_state(community_key_id, minter_key_id, epoch);
  const std::string community = quoted_debug(community_key_id);
  const std::string epoch_text = std::to_string(epoch);
  if (!state) {
    throw BlobError::invalid_argument("no community DEK at (" + community + ", minter " +
                                      quoted_debug(minter_key_id) + ", epoch " + epoch_text + ")");
  }
  // Stricter than transition_community_dek_key_state: a destroyed row is refused here whatever the
  // target, even Destroyed.
  if (*state == CommunityDekKeyState::Destroyed) throw destroyed_refusal(community_key_id, epoch);
  // The pointer is read only when the target is not Enabled, and it is tested before the count, so
  // a destroy of the current epoch is told to rotate first and not to re-seal.
  if (target != CommunityDekKeyState::Enabled &&
      epoch == store.community_dek_current_epoch(community_key_id, minter_key_id)) {
    throw BlobError::invalid_argument(
        "refusing to move community " + community + " epoch " + epoch_text + " to " +
        std::string(key_state_name(target)) +
        ": it is the CURRENT epoch \u2014 rotate first (BLOB_ENCRYPTION_AT_REST.md \u00a711.4)");
  }
  if (target == CommunityDekKeyState::Destroyed) {
    const std::uint64_t count =
        store.community_dek_epoch_object_count(community_key_id, minter_key_id, epoch);
    // A destroy that did not happen is never reported as done: even when the count read
    // again is 0 (the last binding went away after the update), the key material is still there.
    throw BlobError::invalid_argument(
        "refusing to destroy community " + community + " epoch " + epoch_text + ": " +
        std::to_string(count) +
        " object(s) on this node are still sealed under it. Destroying the DEK would ORPHAN "
        "them, not erase them \u2014 re-seal or evict first (BLOB_ENCRYPTION_AT_REST.md "
        "\u00a711.4)");
  }
}

}  // namespace fenra::federation::community_dek
