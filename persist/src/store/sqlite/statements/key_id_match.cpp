/*
 * Formats the key's own id under an empty label and compares the text after "id-" with the tail of
 * the given id.
 */
#include "store/sqlite/statements/key_id_match.hpp"

#include <string>

#include "fenra/records/key_id.hpp"

namespace fenra::persist::store::sqlite {

bool key_id_matches_pubkey(std::string_view key_id, std::span<const std::uint8_t, 32> public_key) {
  // The empty label gives "id-" and the fingerprint.
  const std::string own = records::format_key_id("", public_key);
  if (own.size() < 3 || !own.starts_with("id-")) return false;
  const std::string_view expected = std::string_view(own).substr(3);
  // In "a-b-XYZ" this finds index 3, so "XYZ" is compared.
  const std::size_t hyphen = key_id.rfind('-');
  if (hyphen == std::string_view::npos) return false;
  return key_id.substr(hyphen + 1) == expected;
}

}  // namespace fenra::persist::store::sqlite
