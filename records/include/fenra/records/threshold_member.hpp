#pragma once

// One pinned seat of a threshold roster: the member's id and the public keys its quorum
// signatures are verified against.

#include <cstdint>
#include <optional>
#include <string>

namespace fenra::records {

enum class ThresholdRole : std::uint8_t { founder, member };

struct ThresholdMember {
  std::string member_id;
  std::optional<ThresholdRole> role;      // left unset where only the keys matter
  std::string ed25519_public_key_base64;  // standard base64 of the 32-byte key
  std::optional<std::string> mldsa65_public_key_base64;

  bool operator==(const ThresholdMember&) const = default;
};

}  // namespace fenra::records
