#pragma once

// Whether a dimension lies in a consent grant's families: the rule the replication crossing
// applies, shared with the node's read of how far its own rows are covered. Pure; any thread.

#include <string>
#include <string_view>
#include <vector>

namespace fenra::federation::crossing {

// Whether some family is a byte-wise prefix of `dimension` and the namespace grammar accepts the
// dimension exactly as given; false for no families (the grammar is then not asked).
bool dimension_matches_families(const std::vector<std::string>& families,
                                std::string_view dimension);

}  // namespace fenra::federation::crossing
