#pragma once

// The JSON value forms of the group records that exist only in that form, as row hashes,
// standing digests and hard-case evidence take them: no member is ever left out, an absent text
// is null and an empty list is [], objects ordered by member name. The value form of a role
// withdrawal is codecs::role_withdrawal_value. Pure and infallible.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/records/roster_signers.hpp"

namespace fenra::federation::founders {

// The evidence that a community's lineage has two heads.
struct LineageForkEvidence {
  std::string held_head_digest;
  std::string competing_head_digest;
  std::string fork_digest;                       // the held lineage's version at the fork
  std::vector<std::string> held_witnesses;       // witnesses whose cosigns name the held head
  std::vector<std::string> competing_witnesses;  // the same for the competing head

  bool operator==(const LineageForkEvidence&) const = default;
};

// The signer record of the family plane and one entry of its lists are the roster signers of
// the family.
using FamilyPlaneSigners = records::RosterSigners;
using PlaneSigner = records::RosterSigner;

// Three counts, each possibly absent; what they count is the standing digest's choice.
struct CharterMembers {
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> second;
  std::optional<std::uint32_t> third;

  bool operator==(const CharterMembers&) const = default;
};

// {"authority_key_id", "cosigner_key_ids", "effective_at", "member_key_id"}.
base::json::Value plane_signer_value(const PlaneSigner& entry);
// {"record_authority_key_id", "revocation_signers", "widening_signers"}; null when absent.
base::json::Value family_plane_signers_value(const std::optional<FamilyPlaneSigners>& signers);
// [first, second, third], each a number or null; null when absent.
base::json::Value charter_members_value(const std::optional<CharterMembers>& triple);
// [[a, b], ...] in the given order.
base::json::Value resignations_value(
    const std::vector<std::pair<std::string, std::string>>& resignations);
base::json::Value lineage_fork_evidence_value(const LineageForkEvidence& evidence);

}  // namespace fenra::federation::founders
