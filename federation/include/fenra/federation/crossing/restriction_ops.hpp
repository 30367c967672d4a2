#pragma once

// What a consent grant's restrictions do to a crossing row: the transform operations they ask
// for. Pure; any thread.

#include <vector>

#include "fenra/records/consent_policy.hpp"

namespace fenra::federation::crossing {

// The strip operations a grant's restrictions ask for, in restriction order: one per
// `strip_field` (its path copied); a recipient capability is honoured as a withhold, never as a
// transform, and gives none.
std::vector<records::StripField> strip_ops_of_restrictions(
    const std::vector<records::RestrictionOp>& restrictions);

}  // namespace fenra::federation::crossing
