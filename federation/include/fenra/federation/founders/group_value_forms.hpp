#pragma once

// The JSON value forms of the group records that exist only in that form, as row hashes,
// standing digests and hard-case evidence take them: no member is ever left out, an absent text
// is null and an empty list is [], objects ordered by member name. The value form of a role
// withdrawal is codecs::role_withdrawal_value. Pure and infallible.

#include <string>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/records/roster_signers.hpp"

namespace fenra::federation::founders {

// The evidence that a community's lineage has two heads.
struct LineageEquivocationEvidence {
  std::string held_head_digest;
  std::string competing_head_digest;
  std::string fork_digest;                       // the held lineage's version at the fork
  std::vector<std::string> held_witnesses;       // witnesses whose cosigns name the held head
  std::vector<std::string> competing_witnesses;  // the same for the competing head

  bool operator==(const LineageEquivocationEvidence&) const = default;
};

base::json::Value roster_signer_entry_value(const records::RosterSigner& entry);
base::json::Value roster_signers_value(const records::RosterSigners& signers);
base::json::Value lineage_equivocation_evidence_value(const LineageEquivocationEvidence& evidence);

}  // namespace fenra::federation::founders
