#pragma once

// The canonical shapes of a group's consensus protocol, checked by every backend before it
// stores a family.

#include <string_view>

namespace fenra::persist::federation::rules {

// founder_only, unanimous, majority, quorum:M/N, reverse_quorum:M/N:W (W the objection window
// in seconds), weighted:<x> and custom:<x> with a non-empty <x>; M and N decimal with N above
// zero and M not above N.
bool is_valid_consensus_protocol(std::string_view protocol);

}  // namespace fenra::persist::federation::rules
