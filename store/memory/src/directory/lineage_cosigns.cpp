// MemoryDirectory: the witnesses' co-signatures of lineage heads. Admission (witness,
// signatures, head and prior head) is the cosign door's; these operations only keep and return
// what it admitted. The store is idempotent by key (lineage, head, witness, signed_at) and never
// replaces a stored row; both checks and the append happen under one hold of the backend lock,
// so of two stores of one key exactly one reports true.

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "fenra/records/lineage_head_cosign.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

bool MemoryDirectory::store_lineage_head_cosign(const records::LineageHeadCosign& cosign) const {
  return backend_->with_state([&](MemoryState& state) {
    const auto key = [](const records::LineageHeadCosign& c) {
      return std::tie(c.lineage_key_id, c.head_digest_sha256_hex, c.witness_key_id, c.signed_at);
    };
    for (const records::LineageHeadCosign& held : state.lineage_head_cosigns) {
      if (key(held) == key(cosign)) return false;
    }
    state.lineage_head_cosigns.push_back(cosign);
    return true;
  });
}

std::vector<records::LineageHeadCosign> MemoryDirectory::list_lineage_head_cosigns_for(
    std::string_view lineage_key_id) const {
  std::vector<records::LineageHeadCosign> rows = backend_->with_state([&](const MemoryState& state) {
    std::vector<records::LineageHeadCosign> kept;
    for (const records::LineageHeadCosign& cosign : state.lineage_head_cosigns) {
      if (cosign.lineage_key_id == lineage_key_id) kept.push_back(cosign);
    }
    return kept;
  });
  // The relational stores' order: signed_at, then witness_key_id, both as text.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return std::tie(a.signed_at, a.witness_key_id) < std::tie(b.signed_at, b.witness_key_id);
  });
  return rows;
}

std::vector<records::Revocation> MemoryDirectory::revocations_for_subject(
    std::string_view revoked_key_sha256_ed25519_raw) const {
  std::vector<records::Revocation> kept = backend_->with_state([&](const MemoryState& state) {
    std::vector<records::Revocation> rows;
    for (const records::Revocation& revocation : state.revocations) {
      if (revocation.revoked_key_sha256_ed25519_raw == revoked_key_sha256_ed25519_raw)
        rows.push_back(revocation);
    }
    return rows;
  });
  // The relational stores' order: newest effective_at first.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.effective_at > b.effective_at; });
  return kept;
}

}  // namespace fenra::store::memory
