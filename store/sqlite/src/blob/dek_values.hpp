#pragma once

// Values the community-DEK operations share: the bound form of an epoch and the strict parse of
// a stored key state (the shared one). Pure functions; any thread.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/community_dek/key_states.hpp"

namespace fenra::store::sqlite {

// An epoch of the interface as the INTEGER column binds it: 2^63 or more becomes 2^63 - 1,
// which no stored row carries in practice.
inline std::int64_t bound_epoch(std::uint64_t epoch) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(epoch > kMax ? kMax : epoch);
}

// A stored epoch as the interface returns it: a negative value (which the CHECK excludes) is 0.
inline std::uint64_t stored_epoch(std::int64_t epoch) {
  return epoch < 0 ? 0 : static_cast<std::uint64_t>(epoch);
}

// The column words and their strict parse, shared with every backend.
inline std::string_view key_state_text(federation::CommunityDekKeyState state) noexcept {
  return federation::community_dek::key_state_word(state);
}
inline federation::CommunityDekKeyState parse_community_dek_key_state(std::string_view text) {
  return federation::community_dek::parse_key_state(text);
}

}  // namespace fenra::store::sqlite
