#pragma once

// The envelope of a `withdraws` this node writes to retract one of its earlier rows:
// {"kind":"withdraws","references_attestation_id","references_attestation_type"}. Which
// withdrawals stand is withdraws_rule.hpp's question.
//
// Pure: cannot fail, any thread.

#include <string>

#include "fenra/base/json/value.hpp"

namespace fenra::federation::admission {

base::json::Object withdraws_envelope(const std::string& referenced_attestation_id,
                                      const std::string& referenced_attestation_type);

}  // namespace fenra::federation::admission
