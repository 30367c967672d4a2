/*
 * Feeds labelled JSON values into a running SHA-256 and renders the finished hash as hex text.
 */
#include "fenra/federation/standing/digest_section.hpp"

#include <string>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::federation::standing {

void hash_digest_section(crypto::Sha256& hasher, std::string_view label,
                         const base::json::Value& value) {
  // The NUL after the label keeps label and value apart, so label "ab" with "c" hashes differently
  // from "a" with "bc".
  static constexpr char kSeparator[1] = {'\0'};
  hasher.update(label);
  hasher.update(std::string_view(kSeparator, 1));
  // Writing a value tree cannot fail, so every value contributes its text.
  hasher.update(base::json::write_compact_sorted(value));
  hasher.update(std::string_view(kSeparator, 1));
}

std::string finish_hex_digest(crypto::Sha256& hasher) {
  const auto digest = hasher.finish();
  return base::hex_encode(digest);
}

}  // namespace fenra::federation::standing
