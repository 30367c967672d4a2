#pragma once

// Role withdrawal tombstones. A canonical withdrawal retires a key's canonical role; a role
// withdrawal retires one conferred role of a key. Both name the accord decision that authorized
// them and, for a supersede, the successor key. Each carries its row hash, computed over the
// other fields.

#include <optional>
#include <string>

#include "fenra/base/instant.hpp"

namespace fenra::records {

struct CanonicalWithdrawal {
  std::string key_id;
  base::Instant withdrawn_at;
  std::string authority_decision_digest;     // proposal digest of the authorizing decision
  std::optional<std::string> superseded_by;  // successor key id; absent for a plain withdrawal
  std::string persist_row_hash;

  bool operator==(const CanonicalWithdrawal&) const = default;
};

struct RoleWithdrawal {
  std::string role;  // the withdrawn role token
  std::string key_id;
  base::Instant withdrawn_at;  // when this node first recorded the withdrawal
  std::string authority_decision_digest;
  std::optional<std::string> superseded_by;
  std::string persist_row_hash;

  bool operator==(const RoleWithdrawal&) const = default;
};

}  // namespace fenra::records
