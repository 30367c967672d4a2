/*
 * Tells whether a key holds a role that the accord roster conferred on it. The key must be held,
 * claim the role, pass the co-scrub quorum and not have lost the role since. The answer is worked
 * out from the directory on each call and not cached.
 */
#include "fenra/federation/accord/conferred_roles.hpp"

#include <optional>

#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/accord/co_scrub_quorum.hpp"
#include "fenra/records/key_role_rules.hpp"
#include "fenra/records/withdrawal.hpp"

namespace fenra::federation::accord {

bool has_accord_conferred_role(const FederationDirectory& directory, std::string_view key_id,
                               std::string_view role, std::span<const std::string> roster) {
  const std::optional<records::KeyRecord> stored = directory.lookup_public_key(key_id);
  // The cheap claim test runs first, so keys that do not claim the role cost no signature checks.
  if (!stored || !records::key_claims_role(*stored, role)) return false;
  if (verify_accord_co_scrub(directory, *stored, roster)) return false;  // refusal: not conferred
  const std::optional<records::RoleWithdrawal> tombstone =
      directory.lookup_role_withdrawal(role, key_id);
  // A tombstone naming the key itself as its successor does not count against it.
  return !tombstone || (tombstone->superseded_by && *tombstone->superseded_by == key_id);
}

bool has_accord_conferred_role(const FederationDirectory& directory, std::string_view key_id,
                               std::string_view role) {
  // The anchor's temporary list lives until this full expression ends, so the span over it stays
  // valid during the call.
  return has_accord_conferred_role(directory, key_id, role, accord_holder_bootstrap_anchor());
}

}  // namespace fenra::federation::accord
