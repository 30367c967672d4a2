#include "fenra/store/common/sized_holders.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "fenra/federation/rules/content_binding.hpp"

namespace fenra::store {

namespace {

// The plain decimal u64 that `size` is written as, or 0 when it is not one (0 is never a size).
std::uint64_t signed_claim_size(const base::json::Value& envelope) {
  if (!envelope.is_object()) return 0;
  const base::json::Value* size = envelope.find("size");
  if (size == nullptr || !size->is_number()) return 0;
  const std::string& text = size->as_number().text;
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace

std::vector<std::pair<std::string, std::uint64_t>> fold_sized_holders(
    std::vector<HolderClaim> claims, std::string_view digest_hex) {
  // Holder first, then claim id: the first qualifying claim of a run is the holder's answer.
  std::sort(claims.begin(), claims.end(), [](const HolderClaim& a, const HolderClaim& b) {
    if (a.attesting_key_id != b.attesting_key_id) return a.attesting_key_id < b.attesting_key_id;
    return a.attestation_id < b.attestation_id;
  });
  std::vector<std::pair<std::string, std::uint64_t>> holders;
  for (const HolderClaim& claim : claims) {
    if (!holders.empty() && holders.back().first == claim.attesting_key_id) continue;
    if (!federation::rules::envelope_binds_content(claim.envelope, digest_hex)) continue;
    const std::uint64_t size = signed_claim_size(claim.envelope);
    if (size == 0) continue;
    holders.emplace_back(claim.attesting_key_id, size);
  }
  return holders;
}

}  // namespace fenra::store
