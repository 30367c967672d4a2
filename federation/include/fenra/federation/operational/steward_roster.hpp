#pragma once

// The federation's live steward roster as this node's directory knows it: the key records whose
// identity type is exactly "steward", valid at `now` (valid_from not after it; no valid_until or
// `now` before it), with no revocation held against them (the revocations of the SHA-256 of the
// key's stored Ed25519 public key, the subject every revocation names). Every steward is a root
// steward and a `founder` member of the key directory its quorum signatures are verified
// against.
//
// Reads through the directory only (its own locks); writes nothing.

#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/threshold_member.hpp"

namespace fenra::federation::operational {

struct StewardRoster {
  std::vector<records::ThresholdMember> key_directory;  // in the listing's order
  std::vector<std::string> root_stewards;               // the same keys' ids

  bool operator==(const StewardRoster&) const = default;
};

// Throws records::FederationError (OperationalAuthority) "steward roster resolve: {cause}" when
// the listing fails and "steward revocation fold: {cause}" when a revocation read fails.
StewardRoster resolve_steward_roster(const FederationDirectory& directory, base::Instant now);

}  // namespace fenra::federation::operational
