/*
 * Builds and runs one SELECT that folds the events of each trace into a single row of averages,
 * flags and labels. The statement builder collects conditions and bound values side by side, and
 * the value at position n of the list belongs to placeholder ?n, so both must grow in the same
 * order. The runner then binds the list from 1 upward on a reader connection, steps through the
 * groups and decodes each by column position. Three places therefore have to agree: the select
 * list with the decoder, and the placeholders with the value list.
 */
#include "fenra/store/sqlite/repository_rows.hpp"

#include <string>
#include <string_view>
#include <variant>

#include "fenra/store/common/read_query/read_error.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

namespace {

namespace rq = read_query;

// Fourteen columns, read by position in this order. SQLite's json_extract gives JSON true as 1
// and JSON null as NULL, so MIN of a flag is false when any event said false and MAX of one is
// true when any said true.
constexpr std::string_view kSelectList =
    "MAX(deployment_domain) AS deployment_domain, MAX(agent_id_hash) AS agent_id_hash, "
    "AVG(CASE WHEN event_type = 'DMA_RESULTS' THEN json_extract(payload, "
    "'$.csdma_plausibility_score') END) AS plausibility, "
    "AVG(CASE WHEN event_type = 'DMA_RESULTS' THEN json_extract(payload, "
    "'$.dsdma_domain_alignment') END) AS alignment, "
    "MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, "
    "'$.conscience_passed') END) AS conscience_passed, "
    "MAX(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, "
    "'$.action_was_overridden') END) AS action_was_overridden, "
    "MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, "
    "'$.entropy_passed') END) AS entropy_passed, "
    "MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, "
    "'$.coherence_passed') END) AS coherence_passed, "
    "MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, "
    "'$.optimization_veto_passed') END) AS optimization_veto_passed, "
    "MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, "
    "'$.epistemic_humility_passed') END) AS epistemic_humility_passed, "
    "MAX(CASE WHEN event_type = 'ACTION_RESULT' THEN json_extract(payload, "
    "'$.action_executed') END) AS selected_action, "
    "MIN(CASE WHEN event_type = 'ACTION_RESULT' THEN json_extract(payload, '$.success') END) "
    "AS action_success, "
    "MAX(CASE WHEN event_type = 'IDMA_RESULT' THEN json_extract(payload, "
    "'$.idma_fragility_flag') END) AS fragility_flag, "
    "MAX(CASE WHEN event_type = 'IDMA_RESULT' THEN json_extract(payload, '$.idma_phase') END) "
    "AS fragility_phase";

// Repeats the fragility_flag aggregate as a group condition. One flagged event among several keeps
// the trace; a trace with no IDMA_RESULT event, or none carrying the flag, gives NULL = 1, which
// is not true, and is dropped.
constexpr std::string_view kFragileOnly =
    "MAX(CASE WHEN event_type = 'IDMA_RESULT' THEN json_extract(payload, "
    "'$.idma_fragility_flag') END) = 1";

// "<column> IN (?n,?n+1,...)" with each member bound as text, in list order.
void in_list(rq::SqlClause& where, std::vector<std::string>& conditions, std::string_view column,
             const std::vector<std::string>& members) {
  // An empty list means no restriction on the column, so no condition is added; "IN ()" would
  // match nothing.
  if (members.empty()) return;
  std::string condition = std::string(column) + " IN (";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) condition += ',';
    where.values.emplace_back(members[i]);
    // The value was appended just above, so the new size is its 1-based placeholder. With the two
    // window bounds already in place, two agent hashes become "agent_id_hash IN (?3,?4)".
    condition += "?" + std::to_string(where.values.size());
  }
  condition += ')';
  conditions.push_back(std::move(condition));
}

// A column that is NULL or not text comes back empty instead of being converted: a payload whose
// action is the number 3 gives no text.
std::optional<std::string> text_at(const Statement& row, int column) {
  if (row.column_type(column) != ColumnType::kText) return std::nullopt;
  return row.column_text(column);
}

// Integers are accepted and widened, so a whole-number score is not lost; NULL, the average when
// no event carried a score, gives an empty result.
std::optional<double> real_at(const Statement& row, int column) {
  const ColumnType type = row.column_type(column);
  if (type != ColumnType::kReal && type != ColumnType::kInteger) return std::nullopt;
  return row.column_double(column);
}

// NULL stays empty, which keeps "no event reported this flag" apart from a reported false.
std::optional<bool> flag_at(const Statement& row, int column) {
  if (row.column_type(column) != ColumnType::kInteger) return std::nullopt;
  return row.column_int64(column) != 0;
}

// The indexes follow kSelectList; a column inserted in the middle of that list shifts every later
// index here.
rq::RepositoryTraceRow decode(const Statement& row) {
  rq::RepositoryTraceRow out;
  out.deployment_domain = text_at(row, 0);
  out.agent_id_hash = text_at(row, 1);
  out.plausibility = real_at(row, 2);
  out.alignment = real_at(row, 3);
  out.conscience_passed = flag_at(row, 4);
  out.action_was_overridden = flag_at(row, 5);
  out.entropy_passed = flag_at(row, 6);
  out.coherence_passed = flag_at(row, 7);
  out.optimization_veto_passed = flag_at(row, 8);
  out.epistemic_humility_passed = flag_at(row, 9);
  out.selected_action = text_at(row, 10);
  out.action_success = flag_at(row, 11);
  out.fragility_flag = flag_at(row, 12);
  out.fragility_phase = text_at(row, 13);
  return out;
}

}  // namespace

rq::SqlClause repository_rows_statement(const rq::RepositoryFilter& filter,
                                        const rq::CallerScope& scope) {
  rq::SqlClause where;
  std::vector<std::string> conditions;
  where.values.emplace_back(rq::record_instant_text(filter.window.since));
  // The window is half-open: an event exactly at until falls outside, so adjoining windows do not
  // count it twice. ?1 and ?2 are written out, so the two bounds must stay the first values added.
  conditions.push_back("ts >= ?1");
  where.values.emplace_back(rq::record_instant_text(filter.window.until));
  conditions.push_back("ts < ?2");
  in_list(where, conditions, "agent_id_hash", filter.agent_id_hashes);
  in_list(where, conditions, "deployment_domain", filter.deployment_domains);
  in_list(where, conditions, "cohort_scope", filter.cohort_scope_in);
  // The count of values so far is passed in because the visibility values are appended right after
  // them: with the window and two hashes there are 4, so the fragment's first placeholder has to
  // be ?5.
  rq::SqlClause visibility = rq::scope_visibility_sql(
      scope, "cohort_scope", "cohort_target_id", std::nullopt, std::nullopt, where.values.size());
  conditions.push_back(std::move(visibility.sql));
  for (rq::SqlValue& v : visibility.values) where.values.push_back(std::move(v));

  std::vector<std::string> having;
  if (!filter.task_classes.empty()) having.push_back(rq::task_class_having(filter.task_classes));
  if (filter.fragility_only) having.emplace_back(kFragileOnly);

  // WHERE picks events before they are grouped, so a trace that straddles the window is summarised
  // from the events inside it. The window bounds are pushed unconditionally, so the list is not
  // empty and WHERE has something to follow it.
  std::string sql = "SELECT " + std::string(kSelectList) + " FROM trace_events WHERE ";
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    if (i > 0) sql += " AND ";
    sql += conditions[i];
  }
  // No ORDER BY follows, so callers cannot rely on the order of the rows.
  sql += " GROUP BY trace_id ";
  if (!having.empty()) {
    sql += "HAVING ";
    for (std::size_t i = 0; i < having.size(); ++i) {
      if (i > 0) sql += " AND ";
      sql += having[i];
    }
  }
  where.sql = std::move(sql);
  return where;
}

std::vector<rq::RepositoryTraceRow> repository_trace_rows(SqliteBackend& backend,
                                                          const rq::RepositoryFilter& filter,
                                                          const rq::CallerScope& scope) {
  const rq::SqlClause statement = repository_rows_statement(filter, scope);
  return backend.run_reader_task([&](Connection& connection) {
    // The lambda is called at once so that the statement can be initialised inside a try and still
    // live for the rest of the task.
    Statement query = [&] {
      try {
        return connection.prepare_uncached(statement.sql);
      } catch (const std::exception& error) {
        throw rq::ReadError::backend(std::string("get_repository_statistics prepare: ") +
                                     error.what());
      }
    }();
    try {
      int index = 1;
      for (const rq::SqlValue& value : statement.values) {
        // Each alternative of the variant goes to the bind overload for its own type.
        std::visit([&](const auto& v) { query.bind(index, v); }, value);
        ++index;
      }
    } catch (const std::exception& error) {
      throw rq::ReadError::backend(std::string("get_repository_statistics query: ") +
                                   error.what());
    }
    std::vector<rq::RepositoryTraceRow> rows;
    // A failure part way throws and discards the rows gathered so far, so the caller gets the full
    // result or an error. Each row is decoded before the next step moves the statement on.
    while (true) {
      try {
        if (!query.step()) break;
      } catch (const std::exception& error) {
        throw rq::ReadError::backend(std::string("get_repository_statistics row: ") +
                                     error.what());
      }
      rows.push_back(decode(query));
    }
    return rows;
  });
}

}  // namespace fenra::store::sqlite
