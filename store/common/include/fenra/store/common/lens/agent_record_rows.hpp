#pragma once

// What the SQLite and PostgreSQL ceremony and deferral stores share: the column lists and the
// two list statements (every caller value a bound parameter, numbered in the order the filter's
// members are added, the limit last), each refusing a limit outside [1, 10000] first.

#include <cstdint>
#include <string>
#include <string_view>

#include "fenra/store/agent_records.hpp"
#include "fenra/store/common/tasks/task_rows.hpp"

namespace fenra::store::agent_records::detail {

using tasks::detail::Dialect;
using tasks::detail::RenderedSql;

inline constexpr std::string_view kCeremonyColumns =
    "ceremony_id, timestamp, creator_agent_id, creator_human_id, wise_authority_id, "
    "new_agent_id, new_agent_name, new_agent_purpose, new_agent_description, "
    "creation_justification, expected_capabilities, ethical_considerations, "
    "template_profile_hash, ceremony_status";
// PostgreSQL names the timestamp column quoted.
inline constexpr std::string_view kPgCeremonyColumns =
    "ceremony_id, \"timestamp\", creator_agent_id, creator_human_id, wise_authority_id, "
    "new_agent_id, new_agent_name, new_agent_purpose, new_agent_description, "
    "creation_justification, expected_capabilities, ethical_considerations, "
    "template_profile_hash, ceremony_status";
inline constexpr std::string_view kDeferralColumns =
    "message_id, task_id, thought_id, package, created_at, resolved_at, resolution_notes";

// `statement` receives the whole SELECT.
RenderedSql render_ceremony_list(const CeremonyFilter& filter, std::int64_t limit,
                                 Dialect dialect, std::string& statement);
RenderedSql render_active_deferrals(const DeferralFilter& filter, std::int64_t limit,
                                    Dialect dialect, std::string& statement);

}  // namespace fenra::store::agent_records::detail
