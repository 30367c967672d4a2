#pragma once

// The memo of one canonical-community check (a chain check, a supersede, an ingest): its
// reference instant, the earliest later instant at which a verdict of the check may change, and
// the directory answers the check shares, so that a check asking about many founders over many
// versions reads each fact once. It is the evaluation context of a standing decision as well.
//
// Ownership and threads: the operation that starts a check creates the memo and lends it
// exclusively to every step; it is never shared between checks or threads and holds no lock.
// Entries are never changed or removed while it lives; errors are never kept, so a failed read is
// repeated by the next question.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::founders {

struct ChainCheckMemo {
  explicit ChainCheckMemo(base::Instant now_instant) : now(now_instant) {}

  // The accord family's membership change instants, loaded once by the first live question.
  std::optional<std::vector<base::Instant>> accord_change_instants;
  // Key id -> the record the directory held at the first successful read, or none.
  std::unordered_map<std::string, std::optional<records::KeyRecord>> key_records;
  // Key id -> the outcome of the accord steward test.
  std::unordered_map<std::string, bool> steward_verdicts;
  // Community key id -> member key id -> the instants of that member's self-revocations.
  std::unordered_map<std::string, std::unordered_map<std::string, std::vector<base::Instant>>>
      self_revocations;
  // The reference instant of the whole check; read only.
  base::Instant now;
  // The earliest instant after `now` at which an answer of the check may change; only lowered.
  std::optional<base::Instant> next_change;
  // The accord-holder seats the steward test verifies conferrals against; absent means the
  // built-in seed (refused as "no constitutional root yet" while the build carries none).
  std::optional<std::vector<std::string>> accord_anchors;
};

// The seats of `memo`, or the built-in seed (see require_accord_anchors).
std::vector<std::string> accord_anchors_of(const ChainCheckMemo& memo,
                                           std::string_view operation);

// The evaluation context of a standing decision is the same object.
using StandingContext = ChainCheckMemo;

// Lowers `next_change` to `instant` when it lies strictly after `now` and is earlier than the
// bound held (or no bound is held); otherwise changes nothing.
void keep_earliest_after(ChainCheckMemo& memo, const base::Instant& instant) noexcept;

// The key's record through the memo: a hit answers a copy (none included) without a read; a
// miss reads lookup_public_key and keeps the answer. A lookup error passes unchanged and is not
// kept.
std::optional<records::KeyRecord> lookup_public_key_cached(ChainCheckMemo& memo,
                                                           const FederationDirectory& directory,
                                                           std::string_view key_id);

// The effective_at of each revocation of the community that removed `member_key_id` on the
// member's own authority with no cosigner, in the order the directory lists them. The community's
// roster signers are read once per memo; an unknown community (federation_invalid_argument) and
// a directory without the listing (federation_ops_proxy_unsupported) count as no revocations and
// are kept as such; every other error passes unchanged and keeps nothing.
std::vector<base::Instant> member_self_revocations(ChainCheckMemo& memo,
                                                   const FederationDirectory& directory,
                                                   std::string_view community_key_id,
                                                   std::string_view member_key_id);

}  // namespace fenra::federation::founders
