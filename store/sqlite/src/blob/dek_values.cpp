// The key-state words (see dek_values.hpp).

#include "blob/dek_values.hpp"

#include <string>

#include "fenra/federation/blob/floor.hpp"

namespace fenra::store::sqlite {

using federation::blob::quoted_debug;

// Translates a community epoch's key state to the word kept in the key_state column and back. The
// SQL of the transitions and of blob binding spells the same words out, so a change here must be
// made there and in stored rows too.
std::string_view key_state_text(federation::CommunityDekKeyState state) noexcept {
  switch (state) {
    case federation::CommunityDekKeyState::Enabled:
      return "enabled";
    case federation::CommunityDekKeyState::Disabled:
      return "disabled";
    case federation::CommunityDekKeyState::Destroyed:
      return "destroyed";
  }
  // Reached only by a value outside the three enumerators; being noexcept, the function answers
  // with the most restrictive word.
  return "destroyed";
}

// The match is exact: "Enabled" with a capital throws.
federation::CommunityDekKeyState parse_community_dek_key_state(std::string_view text) {
  if (text == "enabled") return federation::CommunityDekKeyState::Enabled;
  if (text == "disabled") return federation::CommunityDekKeyState::Disabled;
  if (text == "destroyed") return federation::CommunityDekKeyState::Destroyed;
  // An unrecognized state never falls back to a permissive one.
  throw federation::BlobError::backend("unknown community DEK key_state " + quoted_debug(text) +
                           " \u2014 refusing to guess;" + std::string(18, ' ') +
                           "an unrecognized state must not default to a permissive one");
}

}  // namespace fenra::store::sqlite
