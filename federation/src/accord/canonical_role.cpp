/*
 * Answers whether a key holds the canonical role, and ends that role by withdrawal or by
 * replacement. Both ending paths first verify the accord quorum against the anchored holder seats
 * and write afterwards, so a refusal throws before this code has written anything.
 */
#include "fenra/federation/accord/canonical_role.hpp"

#include <optional>
#include <string>
#include <vector>

#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/accord/evidence_admission.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/key_role_rules.hpp"
#include "fenra/records/withdrawal.hpp"

namespace fenra::federation::accord {

bool is_canonical(const FederationDirectory& directory, std::string_view key_id) {
  const std::optional<records::KeyRecord> record = directory.lookup_public_key(key_id);
  if (!record || !records::identity_type_set_has(record->identity_type, "canonical")) return false;
  // Any withdrawal on record ends the role, including one that names a successor, whatever the
  // stored identity type still claims.
  return !directory.lookup_canonical_withdrawal(key_id).has_value();
}

void withdraw_canonical(const FederationDirectory& directory, std::string_view key_id,
                        std::string_view proposal_digest) {
  const std::vector<std::string> anchors = accord_holder_bootstrap_anchor();
  // The absent successor is part of what the quorum must have approved: the payload digest is
  // computed without one.
  const std::string digest = verify_canonical_withdraw_authority(
      directory, proposal_digest, "withdraw_canonical", key_id, std::nullopt, anchors);
  directory.record_canonical_withdrawal(key_id, std::nullopt, digest);
}

void supersede_canonical(const FederationDirectory& directory, std::string_view old_key_id,
                         const records::SignedKeyRecord& successor,
                         std::string_view proposal_digest) {
  const std::vector<std::string> anchors = accord_holder_bootstrap_anchor();
  const std::string& successor_key_id = successor.record.key_id;
  const std::string digest = verify_canonical_withdraw_authority(
      directory, proposal_digest, "supersede_canonical", old_key_id, successor_key_id, anchors);
  // The successor is stored before the old key is withdrawn. If storing it throws, the old key
  // keeps its role, instead of being withdrawn with no successor held.
  directory.put_public_key(successor);
  directory.record_canonical_withdrawal(old_key_id, successor_key_id, digest);
}

}  // namespace fenra::federation::accord
