#pragma once

// Which geographic communities contain a location cell: the selection every directory backend
// applies to the geographic communities its store reads, so that the rule is written once.
//
// A community's constraint cell is read from its policy object: `cohort_subkind` the string
// "geographic" and `geographic_constraint` an object with a string `cell_id`. A community is
// kept when that cell and the asked cell both parse as H3 cells and the constraint cell is the
// asked cell or one of its ancestors. Anything else drops the community without an error, so an
// asked cell that does not parse selects nothing.
//
// Threads: no state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/records/community.hpp"

namespace fenra::federation::geo {

// The constraint cell text of `community`, or nothing when its policy names none.
std::optional<std::string> constraint_cell_of(const records::Community& community);

// The communities of `candidates`, in their order, whose constraint cell contains `cell`.
std::vector<records::Community> communities_containing_cell(
    std::vector<records::Community> candidates, std::string_view cell);

}  // namespace fenra::federation::geo
