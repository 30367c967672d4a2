/*
 * Keeps lookups and time bounds that are shared while one chain is checked, in a memo the caller
 * owns. Key records and self-revocations are read from the directory on first use and answered
 * from the memo after that, so later directory changes are not seen through the same memo. The
 * memo also gathers the earliest later instant at which an answer may change.
 */
#include "fenra/federation/founders/chain_check_memo.hpp"

#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/founders/accord_conferred_role.hpp"
#include "fenra/federation/founders/trust_root_refusal.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/roster_signers.hpp"

namespace fenra::federation::founders {

std::vector<std::string> accord_anchors_of(const ChainCheckMemo& memo,
                                           std::string_view operation) {
  // Anchors already placed in the memo are returned as they are. Otherwise they are read afresh,
  // with an empty roster refused, and the result is not written back to the memo.
  if (memo.accord_anchors) return *memo.accord_anchors;
  return require_accord_anchors(operation);
}

void keep_earliest_after(ChainCheckMemo& memo, const base::Instant& instant) noexcept {
  // Instants at or before the memo's own now are dropped, since they cannot mark a future change.
  // With now at 100, offers of 90, 130 and 120 leave 120: the first is past, and the third
  // replaces the second.
  if (instant <= memo.now) return;
  if (!memo.next_change || instant < *memo.next_change) memo.next_change = instant;
}

std::optional<records::KeyRecord> lookup_public_key_cached(ChainCheckMemo& memo,
                                                           const FederationDirectory& directory,
                                                           std::string_view key_id) {
  const std::string key(key_id);
  if (const auto hit = memo.key_records.find(key); hit != memo.key_records.end()) {
    return hit->second;
  }
  std::optional<records::KeyRecord> record = directory.lookup_public_key(key_id);
  // An absent key is cached as an empty record too, so repeated questions about an unknown key
  // reach the directory once.
  memo.key_records.emplace(key, record);
  return record;
}

std::vector<base::Instant> member_self_revocations(ChainCheckMemo& memo,
                                                   const FederationDirectory& directory,
                                                   std::string_view community_key_id,
                                                   std::string_view member_key_id) {
  const std::string community(community_key_id);
  auto entry = memo.self_revocations.find(community);
  // The roster signers are fetched once per community and grouped by member, so asking about
  // further members of that community costs a map lookup.
  if (entry == memo.self_revocations.end()) {
    std::unordered_map<std::string, std::vector<base::Instant>> by_member;
    try {
      const records::RosterSigners signers = directory.community_roster_signers(community_key_id);
      for (const records::RosterSigner& row : signers.revocation_signers) {
        // A revocation counts as the member's own when the member is its authority and nobody
        // cosigned it. Rows without an authority, or with a cosigner, are left out.
        if (row.authority_key_id && *row.authority_key_id == row.member_key_id &&
            row.cosigner_key_ids.empty()) {
          by_member[row.member_key_id].push_back(row.effective_at);
        }
      }
    } catch (const records::FederationError& error) {
      // These two error kinds are taken to mean there are no signer rows to read, and the empty
      // result is cached. Other errors escape before the emplace, so nothing is cached and a later
      // call asks again.
      if (!is_kind(error, "federation_invalid_argument") &&
          !is_kind(error, "federation_ops_proxy_unsupported")) {
        throw;
      }
    }
    entry = memo.self_revocations.emplace(community, std::move(by_member)).first;
  }
  const auto member = entry->second.find(std::string(member_key_id));
  if (member == entry->second.end()) return {};
  return member->second;
}

}  // namespace fenra::federation::founders
