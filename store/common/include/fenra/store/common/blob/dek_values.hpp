#pragma once

// Values the community-DEK operations of every relational store share: the bound form of an
// epoch and of the retention policy, and (forwarded from the community-key layer) the key-state
// words, their parse and the explanation of a refused transition. Pure functions, except
// explain_refused_key_state, which reads through the interface; any thread.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/community_dek/key_states.hpp"

namespace fenra::store::blob {

// An epoch of the interface as a signed 64-bit column binds it: 2^63 or more becomes 2^63 - 1,
// which no stored row carries in practice.
inline std::int64_t bound_epoch(std::uint64_t epoch) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(epoch > kMax ? kMax : epoch);
}

// A stored epoch as the interface returns it: a negative value (which the CHECK excludes) is 0.
inline std::uint64_t stored_epoch(std::int64_t epoch) {
  return epoch < 0 ? 0 : static_cast<std::uint64_t>(epoch);
}

// A retention policy beyond the signed range is stored as none: keep every past epoch, the safe
// side.
inline std::optional<std::int64_t> bound_retain_past_epochs(std::optional<std::uint64_t> retain) {
  if (retain && *retain <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(*retain);
  }
  return std::nullopt;
}

// The key-state words, their strict parse and the diagnosis of a refused transition are the
// community-key layer's own (federation/community_dek/key_states.hpp), named here for the stores.
inline std::string_view key_state_text(federation::CommunityDekKeyState state) noexcept {
  return federation::community_dek::key_state_word(state);
}
inline federation::CommunityDekKeyState parse_community_dek_key_state(std::string_view text) {
  return federation::community_dek::parse_key_state(text);
}
inline void explain_refused_key_state(const federation::BlobStorage& store,
                                      std::string_view community_key_id,
                                      std::string_view minter_key_id, std::uint64_t epoch,
                                      federation::CommunityDekKeyState target) {
  federation::community_dek::refuse_unchanged_key_state_move(store, community_key_id,
                                                             minter_key_id, epoch, target);
}

}  // namespace fenra::store::blob
