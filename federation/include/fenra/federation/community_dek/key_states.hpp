#pragma once

// The key state of a community DEK epoch and the guarded move between states.
//
// An epoch (community, minter, epoch) that this node minted is Enabled (new seals may use it
// while it is also the counter's current epoch), Disabled (no new seals; it still opens what it
// sealed) or Destroyed (the key material is gone; final). The stored words are "enabled",
// "disabled" and "destroyed"; messages name a target by its variant name.
//
// Written once over BlobStorage for every backend. The checks of the move read outside the
// store's transition, which re-checks every condition itself; a refused move changes nothing.
// Any thread.

#include <cstdint>
#include <string_view>

#include "fenra/federation/blob_storage.hpp"

namespace fenra::federation::community_dek {

// "enabled", "disabled", "destroyed": the column words.
std::string_view key_state_word(CommunityDekKeyState state) noexcept;
// "Enabled", "Disabled", "Destroyed": the form messages print.
std::string_view key_state_name(CommunityDekKeyState state) noexcept;

// Exactly the three column words; anything else (a capitalised word included) is BlobError
// backend "unknown community DEK key_state {value} — refusing to guess; ... an unrecognized
// state must not default to a permissive one", never a default.
CommunityDekKeyState parse_key_state(std::string_view text);

// Moves one epoch to `target`. Refusals (BlobError invalid argument), in this order: no key
// row ("community {c} has no DEK at epoch {e} (minter {m})"), a destroyed epoch asked for
// another state, a Disabled/Destroyed target for the counter's current epoch (0 when it has no
// pointer row), a destroy while live bindings remain (with their count); then the store's own
// guarded transition, whose errors pass unchanged.
void transition_community_dek_key_state(const BlobStorage& store, std::string_view community_key_id,
                                        std::string_view minter_key_id, std::uint64_t epoch,
                                        CommunityDekKeyState target);

// For a backend whose guarded update changed no row: the refusal that names why, from what
// the store holds now (no row; destroyed; the current epoch for a target other than Enabled;
// for a destroy, always the live-binding refusal with the count read again, since a destroy
// that did not happen must not pass as done). An enable or disable with no reason left (the
// row moved between the update and these reads) returns. Reads only.
void refuse_unchanged_key_state_move(const BlobStorage& store, std::string_view community_key_id,
                                     std::string_view minter_key_id, std::uint64_t epoch,
                                     CommunityDekKeyState target);

}  // namespace fenra::federation::community_dek
