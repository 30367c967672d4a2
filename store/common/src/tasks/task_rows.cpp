/*
 * Renders the SQL pieces shared by the task and thought listings. A listing starts from an empty
 * RenderedSql with its dialect set, adds a condition for each filter that is present, and ends
 * with the cursor. Values travel as parameters and only their placeholders enter the text, whereas
 * column names are pasted in as given and so must come from code. The dialect has to be set before
 * an instant is added, because it decides the placeholder's form.
 */
#include "fenra/store/common/tasks/task_rows.hpp"

#include <exception>
#include <utility>

#include "fenra/base/json/writer.hpp"
#include "fenra/store/common/audit/audit_rows.hpp"

namespace fenra::store::tasks::detail {

std::string text_param(RenderedSql& sql, std::string value) {
  return sql.add_text(std::move(value), true);
}

std::string instant_param(RenderedSql& sql, const base::Instant& instant) {
  // Both dialects keep microseconds and cut finer digits (PostgreSQL would round them).
  const std::string at = sql.add_text(store::micros_text(instant), true);
  // The instant is bound as text, so PostgreSQL gets a cast to compare it as a time; SQLite
  // compares the text itself.
  return sql.dialect == Dialect::kSqlite ? at : at + "::timestamptz";
}

void add_if(RenderedSql& sql, const std::optional<std::string>& value, std::string_view column) {
  if (value) sql.conditions.push_back(std::string(column) + " = " + text_param(sql, *value));
}

// The head carries the column, the operator and the trailing space, for example "updated_at >= ",
// because time filters use differing operators while the text overload always uses equality.
void add_if(RenderedSql& sql, const std::optional<base::Instant>& value,
            std::string_view condition_head) {
  if (value) sql.conditions.push_back(std::string(condition_head) + instant_param(sql, *value));
}

void add_cursor(RenderedSql& sql, std::string_view service, std::string_view cursor_type,
                std::string_view id_column, const std::optional<ListCursor>& cursor) {
  if (!cursor) return;
  // Checked before any parameter is added; a cursor of another version is refused, not read as if
  // it had this layout.
  if (cursor->version != kCursorVersion) {
    throw invalid(service,
                  std::string(cursor_type) + " version " + cursor->version + " unsupported");
  }
  const std::string ts = instant_param(sql, cursor->last_ts);
  const std::string id = text_param(sql, cursor->last_id);
  // A row comparison: the id breaks ties between equal times. After a cursor (T, "b"), the row (T,
  // "a") qualifies, (T, "b") does not, and any earlier time does. Pages join without gaps or
  // repeats only if the listing is sorted by both columns descending.
  sql.conditions.push_back("(updated_at, " + std::string(id_column) + ") < (" + ts + ", " + id +
                           ")");
}

// Binds the limit without testing it; the range test is in check_limit, which has to be called
// separately.
std::string add_limit(RenderedSql& sql, std::int64_t limit) {
  SqlParam param;
  param.kind = SqlParam::Kind::kInt64;
  param.number = limit;
  return sql.add(std::move(param), true);
}

void require_id(std::string_view service, std::string_view field, std::string_view id) {
  if (id.empty()) throw invalid(service, std::string(field) + " required");
}

void check_limit(std::string_view service, std::int64_t limit) {
  if (limit < 1 || limit > kMaxPageLimit) {
    // The upper bound is spelled out in the message, so it must be changed along with
    // kMaxPageLimit.
    throw invalid(service, "limit must be in [1, 10000], got " + std::to_string(limit));
  }
}

// Sorted keys make objects that differ only in member order produce the same text. An absent value
// stays nullopt and does not turn into the JSON text "null".
std::optional<std::string> json_text(std::string_view service,
                                     const std::optional<base::json::Value>& value) {
  if (!value) return std::nullopt;
  try {
    return base::json::write_compact_sorted(*value);
  } catch (const std::exception& e) {
    throw error(service, Kind::Internal, std::string("json encode: ") + e.what());
  }
}

RenderedSql render_task_listing(const TaskFilter& filter, const std::optional<ListCursor>& cursor,
                                Dialect dialect) {
  RenderedSql sql;
  sql.dialect = dialect;
  add_if(sql, filter.agent_occurrence_id, "agent_occurrence_id");
  if (filter.status) {
    sql.conditions.push_back("status = " +
                             text_param(sql, std::string(as_sql_str(*filter.status))));
  }
  add_if(sql, filter.channel_id, "channel_id");
  add_if(sql, filter.parent_task_id, "parent_task_id");
  add_if(sql, filter.updated_after, "updated_at >= ");
  // This bound includes its own instant, while the created_before bound on the next line excludes
  // it.
  add_if(sql, filter.updated_before, "updated_at <= ");
  add_if(sql, filter.created_before, "created_at < ");
  add_if(sql, filter.created_after, "created_at >= ");
  add_cursor(sql, kTasks, "TaskCursor", "task_id", cursor);
  return sql;
}

RenderedSql render_thought_listing(const ThoughtFilter& filter,
                                   const std::optional<ListCursor>& cursor, Dialect dialect) {
  RenderedSql sql;
  sql.dialect = dialect;
  add_if(sql, filter.source_task_id, "source_task_id");
  if (filter.status) {
    sql.conditions.push_back("status = " +
                             text_param(sql, std::string(thought_status_word(*filter.status))));
  }
  add_if(sql, filter.agent_occurrence_id, "agent_occurrence_id");
  add_if(sql, filter.parent_thought_id, "parent_thought_id");
  add_if(sql, filter.updated_after, "updated_at >= ");
  add_if(sql, filter.updated_before, "updated_at <= ");
  add_if(sql, filter.created_before, "created_at < ");
  add_if(sql, filter.created_after, "created_at >= ");
  add_cursor(sql, kThoughts, "ThoughtCursor", "thought_id", cursor);
  return sql;
}

// The result is put where a condition is required, so an unfiltered listing still needs an
// expression that is true for each row.
std::string where_text(const RenderedSql& sql) {
  if (sql.conditions.empty()) return sql.dialect == Dialect::kPostgres ? "TRUE" : "1=1";
  return sql.where();
}

// Selects a thought and everything below it, shallowest first, with the id settling ties. The root
// is bound by the caller as the first parameter. UNION, unlike UNION ALL, drops ids already found,
// so the recursion ends even if parent links form a loop.
std::string descendants_statement(Dialect dialect) {
  const bool pg = dialect == Dialect::kPostgres;
  const std::string table = pg ? "fenralens.thoughts" : "fenralens_thoughts";
  const std::string root = pg ? "$1" : "?1";
  std::string columns;
  {
    // Every column qualified by the row alias, in record order.
    std::string_view rest = kThoughtColumns;
    // Turns "a, b" into "t.a, t.b". The split relies on the exact separator ", "; without the
    // space, two columns would pass as one name and only the first would be qualified.
    while (!rest.empty()) {
      const auto comma = rest.find(", ");
      const std::string_view name = rest.substr(0, comma);
      if (!columns.empty()) columns += ", ";
      columns += "t." + std::string(name);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
    }
  }
  return "WITH RECURSIVE descendants(thought_id) AS ( SELECT thought_id FROM " + table +
         " WHERE thought_id = " + root + " UNION SELECT c.thought_id FROM " + table +
         " c JOIN descendants d ON c.parent_thought_id = d.thought_id ) SELECT " + columns +
         " FROM " + table +
         " t JOIN descendants USING (thought_id) ORDER BY t.thought_depth ASC, t.thought_id ASC";
}

}  // namespace fenra::store::tasks::detail
