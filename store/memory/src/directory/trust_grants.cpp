// MemoryDirectory: trust grants, kept beside the key records they belong to. The proofs run
// before the backend lock is taken (they read the directory themselves); the write is one step
// under the lock.

#include "fenra/federation/rules/trust_grants.hpp"

#include <string>
#include <vector>

#include "fenra/records/federation_error.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

namespace rules = federation::rules;

// A key has at most one trust row. A second grant replaces the whole row, including granter,
// domains and expiry, rather than merging with it.
void MemoryDirectory::grant_trust(const records::SignedTrustGrant& grant) const {
  rules::check_trust_grant_authority(*this, grant);
  const records::TrustGrant& g = grant.grant;
  rules::validate_trust_grant(g);
  const base::Instant now = backend_->now();
  backend_->with_state([&](MemoryState& state) {
    // Tested in the same hold as the insert, so the key record cannot disappear between the two.
    if (!state.key_records.contains(g.key)) {
      throw records::FederationError::invalid_argument(
          "federation_keys row " + g.key + " does not exist \u2014 call put_public_key first");
    }
    state.trust_grants.insert_or_assign(
        g.key, records::TrustRow{g.key, g.trust_type, g.trust_relationship, g.trust_domains,
                                 g.trusted_by, now, g.expires_at});
  });
}

// Revoking keeps the row and ends it through expires_at, so lookup_trust can still return it
// afterwards.
void MemoryDirectory::revoke_trust(const records::SignedTrustRevocation& revocation) const {
  if (revocation.key.empty())
    throw records::FederationError::invalid_argument("key must be non-empty");
  rules::check_trust_revocation_authority(*this, revocation);
  const base::Instant now = backend_->now();
  backend_->with_state([&](MemoryState& state) {
    const auto row = state.trust_grants.find(revocation.key);
    // With no grant or no key record there is nothing to end, and the call returns quietly without
    // judging the revoker.
    if (row == state.trust_grants.end() || !state.key_records.contains(revocation.key)) return;
    // Needs the granter from the stored row, hence its place inside the hold, ahead of the change.
    rules::check_trust_revoker(revocation.key, row->second.trusted_by, revocation.revoked_by);
    // Expiry only moves earlier. At now = 80, an expiry of 100 or none becomes 80, while one of 50
    // stays 50, so repeating a revocation does not prolong the grant.
    if (!row->second.expires_at || *row->second.expires_at > now) row->second.expires_at = now;
  });
}

std::optional<records::TrustRow> MemoryDirectory::lookup_trust(std::string_view key_id) const {
  return backend_->with_state([&](const MemoryState& state) -> std::optional<records::TrustRow> {
    const auto row = state.trust_grants.find(key_id);
    // A row whose key record is absent is treated as no trust, the same test list_trusted_keys
    // applies.
    if (row == state.trust_grants.end() || !state.key_records.contains(key_id)) return std::nullopt;
    return row->second;
  });
}

std::vector<records::TrustRow> MemoryDirectory::list_trusted_keys(
    const records::TrustFilter& filter) const {
  // One clock reading serves the whole listing, so every row is judged against the same instant.
  const base::Instant now = backend_->now();
  std::vector<records::TrustRow> rows = backend_->with_state([&](const MemoryState& state) {
    std::vector<records::TrustRow> kept;
    for (const auto& [key, row] : state.trust_grants) {
      if (state.key_records.contains(key) && rules::trust_row_listed(row, filter, now)) {
        kept.push_back(row);
      }
    }
    return kept;
  });
  rules::sort_trust_rows(rows);
  return rows;
}

}  // namespace fenra::store::memory
