#pragma once

// The read side of the commons surface: where an action stands under its cohort's brake, as a
// document that explains the fold in words. The view is pure; the route reads the action, the
// cohort's terms and the fold (blocking directory reads), writes nothing and keeps no state
// between calls; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/rostered_cohort.hpp"
#include "fenra/server/http/message.hpp"

namespace fenra::federation::governance {
struct ReverseQuorumFold;
}

namespace fenra::server::routes::commons {

struct CommonsNode;

// The action row as the view shows it.
struct StandingAction {
  std::string author;  // its attesting_key_id
  base::Instant asserted_at;
};

// The standing document. `forced` replaces the standing the fold gives (the route forces
// "unreadable", "action_unknown" or "cohort_unknown"); with no fold and nothing forced the
// standing is "unreadable", never "quiet".
base::json::Value commons_standing_view(records::RosteredCohort cohort,
                                        std::string_view cohort_key_id, std::string_view action_id,
                                        base::Instant now,
                                        const std::optional<StandingAction>& action,
                                        const fenra::federation::governance::ReverseQuorumFold* fold,
                                        std::optional<std::string_view> forced = std::nullopt);

// GET /v1/commons/standing?cohort=&cohort_key_id=&action_id=[&now=]: owner-only under the
// delegation verb "read_node_state"; 200 with the view, 404 (action or cohort unknown) or 503
// (a read failed, with its text as `error`) with the view, or the gate's and the query's refusals.
http::Response commons_standing(const CommonsNode& node, const http::Request& request);

}  // namespace fenra::server::routes::commons
