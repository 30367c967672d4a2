// MemoryDirectory: the canonical-role and role withdrawal tombstones.
//
// A tombstone is written once and never changed: recording it again with the same content (the
// same successor and authorizing decision) succeeds and keeps the first row's instant and hash;
// different content over it is a conflict. The row and its hash are built before the lock is
// taken; the existence test and the insert run in one hold, so of two concurrent first records
// exactly one inserts. The caller has verified the accord decision before it records.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/codecs/withdrawal.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/row_hash.hpp"
#include "fenra/records/withdrawal.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

namespace {

using records::FederationError;

std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// Whether two tombstones of one key (and role) say the same: the successor and the decision.
template <typename Tombstone>
bool same_content(const Tombstone& stored, const Tombstone& offered) {
  return stored.superseded_by == offered.superseded_by &&
         stored.authority_decision_digest == offered.authority_decision_digest;
}

}  // namespace

void MemoryDirectory::record_canonical_withdrawal(
    std::string_view key_id, std::optional<std::string_view> superseded_by,
    std::string_view authority_decision_digest) const {
  records::CanonicalWithdrawal withdrawal;
  withdrawal.key_id = std::string(key_id);
  withdrawal.withdrawn_at = backend_->now();
  withdrawal.authority_decision_digest = std::string(authority_decision_digest);
  withdrawal.superseded_by = owned(superseded_by);
  withdrawal.persist_row_hash =
      records::compute_persist_row_hash(codecs::canonical_withdrawal_value(withdrawal));
  backend_->with_state([&](MemoryState& state) {
    const auto [stored, inserted] = state.canonical_withdrawals.try_emplace(withdrawal.key_id,
                                                                            withdrawal);
    if (!inserted && !same_content(stored->second, withdrawal)) {
      throw FederationError::conflict("canonical_role_withdrawal for " + withdrawal.key_id +
                                      " already exists with different content");
    }
  });
}

std::optional<records::CanonicalWithdrawal> MemoryDirectory::lookup_canonical_withdrawal(
    std::string_view key_id) const {
  return backend_->with_state(
      [&](const MemoryState& state) -> std::optional<records::CanonicalWithdrawal> {
        const auto found = state.canonical_withdrawals.find(std::string(key_id));
        if (found == state.canonical_withdrawals.end()) return std::nullopt;
        return found->second;
      });
}

std::vector<records::CanonicalWithdrawal> MemoryDirectory::list_canonical_withdrawals() const {
  std::vector<records::CanonicalWithdrawal> rows = backend_->with_state([](const MemoryState& state) {
    std::vector<records::CanonicalWithdrawal> copies;
    copies.reserve(state.canonical_withdrawals.size());
    for (const auto& [key_id, row] : state.canonical_withdrawals) copies.push_back(row);
    return copies;
  });
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.key_id < b.key_id; });
  return rows;
}

void MemoryDirectory::record_role_withdrawal(std::string_view role, std::string_view key_id,
                                             std::optional<std::string_view> superseded_by,
                                             std::string_view authority_decision_digest) const {
  records::RoleWithdrawal withdrawal;
  withdrawal.role = std::string(role);
  withdrawal.key_id = std::string(key_id);
  withdrawal.withdrawn_at = backend_->now();
  withdrawal.authority_decision_digest = std::string(authority_decision_digest);
  withdrawal.superseded_by = owned(superseded_by);
  withdrawal.persist_row_hash =
      records::compute_persist_row_hash(codecs::role_withdrawal_value(withdrawal));
  backend_->with_state([&](MemoryState& state) {
    const auto [stored, inserted] = state.role_withdrawals.try_emplace(
        TextPair{withdrawal.role, withdrawal.key_id}, withdrawal);
    if (!inserted && !same_content(stored->second, withdrawal)) {
      throw FederationError::conflict("role_withdrawal (" + withdrawal.role + ", " +
                                      withdrawal.key_id + ") already exists with different content");
    }
  });
}

std::optional<records::RoleWithdrawal> MemoryDirectory::lookup_role_withdrawal(
    std::string_view role, std::string_view key_id) const {
  return backend_->with_state(
      [&](const MemoryState& state) -> std::optional<records::RoleWithdrawal> {
        const auto found =
            state.role_withdrawals.find(TextPair{std::string(role), std::string(key_id)});
        if (found == state.role_withdrawals.end()) return std::nullopt;
        return found->second;
      });
}

}  // namespace fenra::store::memory
