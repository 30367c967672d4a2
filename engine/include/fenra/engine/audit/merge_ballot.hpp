#pragma once

// Ranking two competing revocations by their merge ballots, for host code that holds the
// ballots' JSON and not the stored revocation table.

#include <string_view>

namespace fenra::engine::audit {

// Reads `a_json`, then `b_json`, as merge ballots and returns -1 when `a` wins, 1 when `b` wins
// and 0 on a tie (records::merge_order). A ballot that does not read throws EngineError
// kInvalidArgument "a_json decode: {reader's text}" (or "b_json decode: ..."); `a` is read
// first, so two bad ballots report `a_json`.
int verify_coord_compare_for_merge(std::string_view a_json, std::string_view b_json);

}  // namespace fenra::engine::audit
