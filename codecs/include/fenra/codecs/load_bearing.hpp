#pragma once

// The JSON texts of the load-bearing and release verdicts, compact, members in declared order:
// {"yes":{"because":[{"kind","object_id","detail"},…]}}, "no",
// {"unknown":{"family","reason"}}; "yes" or {"no":{"load_bearing","anti_entropy"}} with the
// anti-entropy arm {"satisfied":{"because"}}, {"not_satisfied":{"reason"}} or
// {"unverifiable":{"reason"}}. Every arm is a non-empty text; callers parse and branch.

#include <string>

#include "fenra/records/load_bearing.hpp"

namespace fenra::codecs {

std::string write_load_bearing_verdict(const records::LoadBearingVerdict& verdict);
std::string write_may_release(const records::MayRelease& answer);

}  // namespace fenra::codecs
