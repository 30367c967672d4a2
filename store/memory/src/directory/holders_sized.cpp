// MemoryDirectory: the holders of a blob with the byte length each signed for (the puller's
// budget read). One hold of the lock copies the blob's claims that their own attester has not
// withdrawn or recanted; the shared fold (store/common/sized_holders.hpp) keeps the ones that
// bind the blob with a usable size.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/federation/blob/holds_bytes.hpp"
#include "fenra/store/common/sized_holders.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"
#include "fenra/store/memory/memory_state.hpp"

namespace fenra::store::memory {

namespace {

// The (attester, referenced id) of a withdraws or recants, or none for any other row.
std::optional<std::pair<std::string_view, std::string_view>> retraction_of(
    const records::Attestation& row) {
  if (row.attestation_type != "withdraws" && row.attestation_type != "recants") return std::nullopt;
  if (!row.attestation_envelope.is_object()) return std::nullopt;
  const base::json::Value* named = row.attestation_envelope.find("references_attestation_id");
  if (named == nullptr || !named->is_string()) return std::nullopt;
  return std::pair<std::string_view, std::string_view>(row.attesting_key_id, named->as_string());
}

}  // namespace

std::vector<std::pair<std::string, std::uint64_t>> MemoryDirectory::list_holders_sized(
    const std::array<std::uint8_t, 32>& blob_sha256) const {
  const std::string tag = federation::blob::holds_bytes_tag(blob_sha256);
  std::vector<HolderClaim> claims = backend_->with_state([&](const MemoryState& state) {
    // A claim is out when its own attester retracted it.
    std::set<std::pair<std::string_view, std::string_view>> retracted;
    for (const records::Attestation& row : state.attestations) {
      if (auto pair = retraction_of(row)) retracted.insert(*pair);
    }
    std::vector<HolderClaim> out;
    for (const records::Attestation& claim : state.attestations) {
      if (claim.attestation_type != tag) continue;
      if (retracted.contains({claim.attesting_key_id, claim.attestation_id})) continue;
      out.push_back({claim.attesting_key_id, claim.attestation_id, claim.attestation_envelope});
    }
    return out;
  });
  return fold_sized_holders(std::move(claims), base::hex_encode(blob_sha256));
}

}  // namespace fenra::store::memory
