// The key-state words (see dek_values.hpp).

#include "store/sqlite/blob/dek_values.hpp"

#include <string>

#include "store/sqlite/blob/floor.hpp"

namespace fenra::persist::store::sqlite {

// Writes the same words that parse_community_dek_key_state reads, so a state survives being stored
// and read back.
std::string_view key_state_text(CommunityDekKeyState state) noexcept {
  switch (state) {
    case CommunityDekKeyState::Enabled:
      return "enabled";
    case CommunityDekKeyState::Disabled:
      return "disabled";
    case CommunityDekKeyState::Destroyed:
      return "destroyed";
  }
  // Reached only by a value outside the three enumerators, which thus reads as destroyed, not as
  // enabled.
  return "destroyed";
}

// The match is exact and case-sensitive: "Enabled" or an empty text throws just like an unknown
// word.
CommunityDekKeyState parse_community_dek_key_state(std::string_view text) {
  if (text == "enabled") return CommunityDekKeyState::Enabled;
  if (text == "disabled") return CommunityDekKeyState::Disabled;
  if (text == "destroyed") return CommunityDekKeyState::Destroyed;
  // An unrecognized state never falls back to a permissive one.
  throw BlobError::backend("unknown community DEK key_state " + quoted_debug(text) +
                           " \u2014 refusing to guess;" + std::string(18, ' ') +
                           "an unrecognized state must not default to a permissive one");
}

}  // namespace fenra::persist::store::sqlite
