#pragma once

// What the SQLite and PostgreSQL task and thought stores share: the column lists, the
// errors of the two services, the listing's WHERE clause (rendered once for both dialects,
// every caller value a bound parameter), the JSON column text and the next-page cursor.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/json/value.hpp"
#include "fenra/store/common/graph/node_filter_sql.hpp"
#include "fenra/store/common/tasks/task.hpp"
#include "fenra/store/common/tasks/thought.hpp"
#include "fenra/store/lens_service_error.hpp"

namespace fenra::store::tasks::detail {

using graph::detail::Dialect;
using graph::detail::RenderedSql;
using graph::detail::SqlParam;
using lens::LensServiceError;

inline constexpr std::string_view kTasks = "tasks";
inline constexpr std::string_view kThoughts = "thoughts";

// The eighteen task columns and the fifteen thought columns, in record order.
inline constexpr std::string_view kTaskColumns =
    "task_id, channel_id, description, status, priority, created_at, updated_at, "
    "parent_task_id, context_json, outcome_json, retry_count, signed_by, signature, signed_at, "
    "updated_info_available, updated_info_content, agent_occurrence_id, images_json";
inline constexpr std::string_view kThoughtColumns =
    "thought_id, source_task_id, channel_id, thought_type, status, created_at, updated_at, "
    "round_number, content, context_json, thought_depth, ponder_notes_json, parent_thought_id, "
    "final_action_json, agent_occurrence_id";

using Kind = LensServiceError::Kind;

inline LensServiceError error(std::string_view service, Kind kind, const std::string& message) {
  return LensServiceError(service, kind, message);
}
inline LensServiceError invalid(std::string_view service, const std::string& message) {
  return error(service, Kind::InvalidArgument, message);
}
inline LensServiceError backend(std::string_view service, const std::string& message) {
  return error(service, Kind::Backend, message);
}

// invalid argument "{field} required" for an empty id.
void require_id(std::string_view service, std::string_view field, std::string_view id);
// invalid argument "limit must be in [1, 10000], got {}".
void check_limit(std::string_view service, std::int64_t limit);

// The compact text of a JSON column, none for an absent value; internal "json encode: {}".
std::optional<std::string> json_text(std::string_view service,
                                     const std::optional<base::json::Value>& value);

// Building blocks of the listings: a bound text, a bound instant (six-digit UTC text, cast on
// PostgreSQL), a "{column} = " condition and a "{head}" instant condition when the value is set,
// and the keyset condition "(updated_at, {id_column}) < (ts, id)" after refusing a cursor
// version other than "v1" with "{cursor_type} version {} unsupported".
std::string text_param(RenderedSql& sql, std::string value);
std::string instant_param(RenderedSql& sql, const base::Instant& instant);
void add_if(RenderedSql& sql, const std::optional<std::string>& value, std::string_view column);
void add_if(RenderedSql& sql, const std::optional<base::Instant>& value,
            std::string_view condition_head);
void add_cursor(RenderedSql& sql, std::string_view service, std::string_view cursor_type,
                std::string_view id_column, const std::optional<ListCursor>& cursor);
// The limit as the last bound value, its placeholder numbered in both dialects ("?n", "$n").
std::string add_limit(RenderedSql& sql, std::int64_t limit);

// The filter's conditions in member order, then the cursor's (after refusing a version other
// than "v1" with "{cursor_type} version {} unsupported"); "TRUE" or "1=1" when there are none.
RenderedSql render_task_listing(const TaskFilter& filter, const std::optional<ListCursor>& cursor,
                                Dialect dialect);
RenderedSql render_thought_listing(const ThoughtFilter& filter,
                                   const std::optional<ListCursor>& cursor, Dialect dialect);
std::string where_text(const RenderedSql& sql);

// A page holding exactly `limit` rows continues after its last one.
template <typename Page, typename IdOf>
void set_next_cursor(Page& page, std::int64_t limit, IdOf&& id_of) {
  if (page.items.empty() || static_cast<std::int64_t>(page.items.size()) != limit) return;
  const auto& last = page.items.back();
  page.next_cursor = ListCursor{std::string(kCursorVersion), last.updated_at, id_of(last)};
}

// The descendant walk: a recursive set of ids (UNION, so an id met again through a cycle of
// parent links adds nothing and the walk ends), then the rows of those ids in the walk's order.
std::string descendants_statement(Dialect dialect);

}  // namespace fenra::store::tasks::detail
