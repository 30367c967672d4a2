#pragma once

// A family: a small named group of federation identities (a household, say) deciding by a
// declared consensus protocol. The record carries no signature of its own; its authority
// signature travels beside it. Texts are kept exactly as given: the protocol grammar, key ids
// and an empty roster are judged at admission, and the roster keeps its order and repeats.

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"

namespace fenra::records {

struct FamilyMember {
  std::string key_id;
  base::Instant joined_at;
  // "founder" or "member" in use; the exact word "founder" is what founder rules look for.
  std::optional<std::string> role;

  bool operator==(const FamilyMember&) const = default;
};

// Fields in their wire order.
struct Family {
  std::string family_key_id;  // the family's own key record; its identity
  std::string family_name;
  std::vector<FamilyMember> members;
  base::Instant founded_at;
  std::string consensus_protocol;  // founder_only, unanimous, majority, quorum:m/n, ...
  // When true, no later version may change consensus_protocol.
  bool consensus_protocol_entrenched = false;
  std::optional<base::Instant> dissolved_at;  // none while the family lives
  std::string prev_head_digest;               // empty: succeeds no lineage head
  std::string charter_digest;                 // empty: names no charter
  // Empty on a new submission; the backend computes it.
  std::string persist_row_hash;

  bool operator==(const Family&) const = default;
};

}  // namespace fenra::records
