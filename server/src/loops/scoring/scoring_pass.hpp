#pragma once

// One pass of the capacity scorer: the newest `window` trace summaries grouped by agent, each
// registered agent scored in ascending agent order, one after another, and one summary line that
// says which plane stopped a pass that authored nothing. A pass keeps nothing once it returns.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "loops/scoring/score_subject.hpp"

namespace fenra::engine {
struct EngineParts;
}

namespace fenra::server::loops::scoring {

// The newest `limit` summaries, newest first, as the trace read path's unauthenticated scope
// lets them through. Throws base::Error with the store's text, or the no-read-backend text.
std::vector<store::read_query::TraceSummary> read_scoring_summaries(
    const engine::EngineParts& engine, std::uint64_t limit);

// The number of attestations authored, or the first read's error text.
std::variant<std::uint64_t, std::string> run_scoring_pass(const engine::EngineParts& engine,
                                                          const engine::EngineServices& services,
                                                          std::string_view attester,
                                                          const ScorerParams& params);

}  // namespace fenra::server::loops::scoring
