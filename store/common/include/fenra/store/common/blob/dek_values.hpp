#pragma once

// Values and rules the community-DEK operations of every relational store share: the bound form
// of an epoch, the strict parse of a stored key state, the bound retention policy, and the
// explanation of a key-state transition the store's guarded statement refused. Pure functions,
// except explain_refused_key_state, which reads through the interface; any thread.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/federation/blob_storage.hpp"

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

// "enabled", "disabled", "destroyed".
std::string_view key_state_text(federation::CommunityDekKeyState state) noexcept;

// Exactly the three words; any other text is BlobError backend "unknown community DEK key_state
// {value} — refusing to guess; ... an unrecognized state must not default to a permissive one".
federation::CommunityDekKeyState parse_community_dek_key_state(std::string_view text);

// After the store's guarded transition changed nothing: says why from what the store holds now
// (destroyed, no key, the current epoch, live blobs under an epoch to destroy) as BlobError
// invalid argument. Returns when nothing stands in the way any more (the row moved between the
// transition and these reads).
void explain_refused_key_state(const federation::BlobStorage& store,
                               std::string_view community_key_id, std::string_view minter_key_id,
                               std::uint64_t epoch, federation::CommunityDekKeyState target);

}  // namespace fenra::store::blob
