#pragma once

// How a capability roots in a trust root this node trusts: the root, the granting attestation,
// the trust-root verdict on that root and the plane that conferred it. A capability that roots in
// no trusted root has no grant at all (none, not a grant with a flag).

#include <string>

#include "fenra/records/trust_root_verdict.hpp"
#include "fenra/records/verdicts.hpp"

namespace fenra::records {

struct TrustedGrant {
  std::string root_key_id;
  std::string grant_attestation_id;
  TrustRootVerdict verdict;
  ConferralPlane conferral_plane = ConferralPlane::Delegation;

  bool operator==(const TrustedGrant&) const = default;
};

}  // namespace fenra::records
