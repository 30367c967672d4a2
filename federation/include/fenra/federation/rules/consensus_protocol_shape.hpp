#pragma once

// The canonical shapes of a group's consensus protocol, checked by every backend before it
// stores a family.

#include <string_view>

namespace fenra::federation::rules {

// The canonical forms the consensus evaluator reads (governance::is_canonical_form).
bool is_valid_consensus_protocol(std::string_view protocol);

}  // namespace fenra::federation::rules
