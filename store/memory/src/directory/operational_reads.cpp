// MemoryDirectory: the full-history reads of the planes of signed records kept append-only per
// business id: a subject's location proofs, oldest assertion first, and the organizations and
// org memberships of one org_id by attestation_id (byte order). Withdrawn and superseded rows
// are part of the history; resolving the current state is the caller's.
//
// Threads: each read copies and orders its rows under one hold of the memory backend lock.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

namespace {

constexpr std::int64_t kEarliest = std::numeric_limits<std::int64_t>::min();

// The rows of `rows` (attestation_id -> row) whose org_id is `org_id`, by attestation_id.
template <typename Row>
std::vector<Row> org_history(const TextMap<Row>& rows, std::string_view org_id) {
  std::vector<Row> out;
  for (const auto& [id, row] : rows) {
    if (row.org_id == org_id) out.push_back(row);
  }
  std::sort(out.begin(), out.end(),
            [](const Row& a, const Row& b) { return a.attestation_id < b.attestation_id; });
  return out;
}

}  // namespace

std::vector<records::LocationProof> MemoryDirectory::list_location_proofs_for(
    std::string_view subject_key_id) const {
  return backend_->with_state([&](const MemoryState& state) {
    // The map orders by (subject, asserted_at): one subject's proofs are one ascending range.
    std::vector<records::LocationProof> out;
    for (auto it = state.location_proofs.lower_bound({std::string(subject_key_id), base::Instant{
                                                          kEarliest, 0}});
         it != state.location_proofs.end() && it->first.first == subject_key_id; ++it) {
      out.push_back(it->second);
    }
    return out;
  });
}

std::vector<records::Organization> MemoryDirectory::list_organizations_for(
    std::string_view org_id) const {
  return backend_->with_state(
      [&](const MemoryState& state) { return org_history(state.organizations, org_id); });
}

std::vector<records::OrgMembership> MemoryDirectory::list_org_memberships_for(
    std::string_view org_id) const {
  return backend_->with_state(
      [&](const MemoryState& state) { return org_history(state.org_memberships, org_id); });
}

}  // namespace fenra::store::memory
