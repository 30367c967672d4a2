#pragma once

// The quorum's authorization that a new version of a family or community replaces the one
// before it. The supersession rules hold it against the stored group: the prior row hash must
// name the version this node holds, and the envelope must bind the new version's content.

#include <string>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/records/roster.hpp"

namespace fenra::records {

struct GroupSupersedeProof {
  std::string prior_persist_row_hash;  // lower-case hex row hash of the replaced version
  // The membership-change payload the prior roster agreed to, held opaquely (null is a value).
  // The signatures cover its RFC 8785 bytes, which do not depend on member order.
  base::json::Value change_envelope;
  std::vector<ThresholdSignature> quorum_signatures;  // in the order given

  bool operator==(const GroupSupersedeProof&) const = default;
};

}  // namespace fenra::records
