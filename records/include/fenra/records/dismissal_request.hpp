#pragma once

// The body of the commons request that lifts one named objection raised under a group's reverse
// quorum. It is sent twice: first with `dry_run` true, which answers with the envelope the
// co-signers must sign, then with `dry_run` false, the envelope echoed back unchanged and the
// co-signers' signatures attached. Only read: the node never emits it.

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::records {

// The group action the dismissal belongs to; flat members of the body on the wire.
struct DismissalActionRef {
  std::string cohort;  // the group's cohort word; which words are allowed is the handler's call
  std::string cohort_key_id;
  std::string action_id;
  std::string grounds;
  bool operator==(const DismissalActionRef&) const = default;
};

struct DismissalRequest {
  DismissalActionRef action;
  std::string objection_id;
  bool dry_run = false;
  // As received, numbers in their decimal text, so the handler can compare it with the envelope
  // it would produce. None when absent or null.
  std::optional<base::json::Value> stamped_envelope;
  std::vector<ScrubSig> additional_scrubs;  // the four-member form
  bool operator==(const DismissalRequest&) const = default;
};

}  // namespace fenra::records
