#include "fenra/edge/content.hpp"

#include <algorithm>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/hash.hpp"

namespace fenra::edge {

records::MissReason miss_reason_for(BlobChunkRefusal refusal) noexcept {
  switch (refusal) {
    case BlobChunkRefusal::Withdrawn:
      return records::MissReason::Withdrawn;
    case BlobChunkRefusal::Revoked:
      return records::MissReason::Revoked;
    case BlobChunkRefusal::DiskPressure:
      return records::MissReason::DiskPressure;
    case BlobChunkRefusal::PolicyDenied:
    case BlobChunkRefusal::ChunkNotInNamedDag:
      break;
  }
  return records::MissReason::PolicyDenied;
}

std::string_view scope_kind_word(const records::CohortScope& scope) noexcept {
  switch (scope.kind) {
    case records::CohortScope::Kind::Public:
      return "public";
    case records::CohortScope::Kind::SelfOnly:
      return "self";
    case records::CohortScope::Kind::Family:
      return "family";
    case records::CohortScope::Kind::Cohort:
      break;
  }
  return "cohort";
}

std::string_view arrival_scope_word(const std::optional<AddressBinding>& binding) noexcept {
  return binding ? scope_kind_word(binding->scope) : std::string_view("federation");
}

std::string hex32(const records::Digest32& digest) { return base::hex_encode(digest); }

std::optional<records::Digest32> decode_hex32(std::string_view text) noexcept {
  if (text.size() != 64) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  records::Digest32 out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int high = nibble(text[2 * i]);
    const int low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return out;
}

}  // namespace fenra::edge
