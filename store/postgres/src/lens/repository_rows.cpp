/*
 * Folds the events of each trace into one row with a single grouped query. The time window, the
 * list filters and the caller's visibility become WHERE conditions with numbered parameters; the
 * task classes and the fragility flag go into HAVING, because they judge a whole trace. WHERE
 * works before the grouping, so the aggregates see just the events that are inside the window and
 * visible to the caller. The statement is built apart from its execution, and then the result is
 * read by column name. Pool, query and decoding failures are raised as backend ReadErrors.
 */
#include "fenra/store/postgres/repository_rows.hpp"

#include <string_view>

#include "fenra/store/common/read_query/read_error.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/visibility.hpp"

namespace fenra::store::postgres {

namespace {

namespace rq = read_query;
using rq::ReadError;
using rq::TaskClass;

// Fourteen columns in the order of RepositoryTraceRow. The text maxima compare under "C" (byte
// order), as SQLite's do, so both stores pick the same value for a trace whose events differ.
constexpr std::string_view kSelectList =
    "MAX(deployment_domain COLLATE \"C\") AS deployment_domain, "
    "MAX(agent_id_hash COLLATE \"C\") AS agent_id_hash, "
    "AVG((payload->>'csdma_plausibility_score')::float8) FILTER (WHERE event_type = "
    "'DMA_RESULTS') AS plausibility, "
    "AVG((payload->>'dsdma_domain_alignment')::float8) FILTER (WHERE event_type = "
    "'DMA_RESULTS') AS alignment, "
    "BOOL_AND((payload->>'conscience_passed')::bool) FILTER (WHERE event_type = "
    "'CONSCIENCE_RESULT') AS conscience_passed, "
    "BOOL_OR((payload->>'action_was_overridden')::bool) FILTER (WHERE event_type = "
    "'CONSCIENCE_RESULT') AS action_was_overridden, "
    "BOOL_AND((payload->>'entropy_passed')::bool) FILTER (WHERE event_type = "
    "'CONSCIENCE_RESULT') AS entropy_passed, "
    "BOOL_AND((payload->>'coherence_passed')::bool) FILTER (WHERE event_type = "
    "'CONSCIENCE_RESULT') AS coherence_passed, "
    "BOOL_AND((payload->>'optimization_veto_passed')::bool) FILTER (WHERE event_type = "
    "'CONSCIENCE_RESULT') AS optimization_veto_passed, "
    "BOOL_AND((payload->>'epistemic_humility_passed')::bool) FILTER (WHERE event_type = "
    "'CONSCIENCE_RESULT') AS epistemic_humility_passed, "
    "MAX((payload->>'action_executed') COLLATE \"C\") FILTER (WHERE event_type = "
    "'ACTION_RESULT') AS selected_action, "
    "BOOL_AND((payload->>'success')::bool) FILTER (WHERE event_type = 'ACTION_RESULT') AS "
    "action_success, "
    "BOOL_OR((payload->>'idma_fragility_flag')::bool) FILTER (WHERE event_type = "
    "'IDMA_RESULT') AS fragility_flag, "
    "MAX((payload->>'idma_phase') COLLATE \"C\") FILTER (WHERE event_type = 'IDMA_RESULT') AS "
    "fragility_phase";

// The aggregate is spelled out again because PostgreSQL does not accept a select alias in HAVING.
// A trace without a flag yields NULL, which is not true, so it is dropped.
constexpr std::string_view kFragileOnly =
    "BOOL_OR((payload->>'idma_fragility_flag')::bool) FILTER (WHERE event_type = "
    "'IDMA_RESULT') = true";

// Judges a trace by the greatest task_id among its events. The underscore is escaped because LIKE
// treats a bare one as any character: 'qa\_%' matches qa_7 but not qab7.
std::string_view class_predicate(TaskClass task_class) {
  switch (task_class) {
    case TaskClass::kQaEval:
      return "MAX(task_id) LIKE 'qa\\_%' OR MAX(task_id) LIKE 'qa-eval%'";
    case TaskClass::kDiscord:
      return "MAX(task_id) LIKE 'discord\\_%' AND POSITION('wakeup' IN MAX(task_id)) = 0";
    case TaskClass::kRealUserDiscord:
      return "MAX(task_id) LIKE 'real\\_user\\_discord\\_%'";
    case TaskClass::kRealUserCli:
      return "MAX(task_id) LIKE 'real\\_user\\_cli\\_%'";
    case TaskClass::kRealUserApi:
      return "MAX(task_id) LIKE 'real\\_user\\_api\\_%'";
    case TaskClass::kWakeupRitual:
      // Ids of real users are left out, so real_user_cli_wakeup counts as kRealUserCli and not as
      // a wakeup.
      return "POSITION('wakeup' IN MAX(task_id)) > 0 AND MAX(task_id) NOT LIKE 'real\\_user\\_%'";
    case TaskClass::kOther:
      break;
  }
  // The remainder: a task id must exist and match none of the patterns above. A new class needs
  // its negation added here too, or its traces would also count as kOther.
  return "MAX(task_id) IS NOT NULL AND MAX(task_id) NOT LIKE 'qa\\_%' AND MAX(task_id) NOT LIKE "
         "'qa-eval%' AND MAX(task_id) NOT LIKE 'real\\_user\\_discord\\_%' AND MAX(task_id) NOT "
         "LIKE 'real\\_user\\_cli\\_%' AND MAX(task_id) NOT LIKE 'real\\_user\\_api\\_%' AND "
         "MAX(task_id) NOT LIKE 'discord\\_%' AND POSITION('wakeup' IN MAX(task_id)) = 0";
}

template <typename Read>
auto column(std::string_view name, Read&& read) {
  try {
    return read();
  } catch (const std::exception& error) {
    throw ReadError::backend("decode column " + std::string(name) + ": " + error.what());
  }
}

}  // namespace

// Each predicate gets its own parentheses because some contain OR, and the outer pair lets the
// whole be joined with AND: two classes give ((A) OR (B)). The span must not be empty, since "()"
// is not valid SQL; repository_rows_statement checks that before calling.
std::string task_class_having_predicate(std::span<const TaskClass> classes) {
  std::string out = "(";
  for (std::size_t i = 0; i < classes.size(); ++i) {
    if (i > 0) out += " OR ";
    out += '(';
    out += class_predicate(classes[i]);
    out += ')';
  }
  out += ')';
  return out;
}

RepositoryRowsStatement repository_rows_statement(const rq::RepositoryFilter& filter,
                                                  const rq::CallerScope& scope) {
  RepositoryRowsStatement out;
  std::vector<std::string> conditions;
  // Stores the value and returns its placeholder, numbered by the size after the push: the first
  // call gives $1, the second $2. Parameters therefore have to be appended in the order in which
  // their numbers are handed out.
  const auto bind = [&](PgParam param) {
    out.params.push_back(std::move(param));
    return "$" + std::to_string(out.params.size());
  };
  conditions.push_back("ts >= " + bind(filter.window.since));
  // The window is half open, so an event exactly at until belongs to the next window and adjoining
  // windows share no event.
  conditions.push_back("ts < " + bind(filter.window.until));
  const auto any = [&](std::string_view column, const std::vector<std::string>& members) {
    // An empty list means no restriction, not an empty result. A filled one takes a single array
    // parameter however many members it has.
    if (members.empty()) return;
    conditions.push_back(std::string(column) + " = ANY(" + bind(text_array_param(members)) + ")");
  };
  any("agent_id_hash", filter.agent_id_hashes);
  any("deployment_domain", filter.deployment_domains);
  any("cohort_scope", filter.cohort_scope_in);
  // The count so far is passed so that the visibility placeholders continue the numbering: with
  // the window and one list bound, three are taken and the next is $4. Its parameters must be
  // appended before anything else is bound. This condition is added whatever the filter holds.
  PgPredicate visibility = scope_filter_params(scope, "cohort_scope", "cohort_target_id",
                                               std::nullopt, std::nullopt, out.params.size());
  for (PgParam& p : visibility.params) out.params.push_back(std::move(p));
  conditions.push_back(std::move(visibility.sql));

  std::vector<std::string> having;
  if (!filter.task_classes.empty()) {
    having.push_back(task_class_having_predicate(filter.task_classes));
  }
  if (filter.fragility_only) having.emplace_back(kFragileOnly);

  std::string where = "WHERE ";
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    if (i > 0) where += " AND ";
    where += conditions[i];
  }
  std::string having_part;
  if (!having.empty()) {
    having_part = "HAVING ";
    for (std::size_t i = 0; i < having.size(); ++i) {
      if (i > 0) having_part += " AND ";
      having_part += having[i];
    }
  }
  // There is no ORDER BY, so the order of the rows is unspecified, and trace_id is grouped on but
  // not selected.
  out.sql = "SELECT " + std::string(kSelectList) + " FROM fenralens.trace_events " + where +
            " GROUP BY trace_id " + having_part;
  return out;
}

std::vector<rq::RepositoryTraceRow> repository_trace_rows(PgPool& pool,
                                                          const rq::RepositoryFilter& filter,
                                                          const rq::CallerScope& scope) {
  const RepositoryRowsStatement statement = repository_rows_statement(filter, scope);
  // An optional lets the client be created inside the try and still live on for the query after
  // it.
  std::optional<PgPool::Client> client;
  try {
    client.emplace(pool.get());
  } catch (const std::exception& error) {
    throw ReadError::backend(std::string("pool: ") + error.what());
  }
  const PgResult result = [&] {
    try {
      return (*client)->exec(statement.sql, statement.params);
    } catch (const std::exception& error) {
      throw ReadError::backend(std::string("get_repository_statistics: ") + error.what());
    }
  }();
  std::vector<rq::RepositoryTraceRow> rows;
  rows.reserve(static_cast<std::size_t>(result.rows()));
  for (int i = 0; i < result.rows(); ++i) {
    // The names passed to these readers must match the aliases in kSelectList. A NULL stays an
    // empty value: a trace with no ACTION_RESULT event, for example, has no action_success, which
    // differs from false.
    const auto text = [&](std::string_view name) {
      return column(name, [&] { return result.opt_text(i, name); });
    };
    const auto real = [&](std::string_view name) {
      return column(name, [&] { return result.opt_float64(i, name); });
    };
    const auto flag = [&](std::string_view name) {
      return column(name, [&] { return result.opt_boolean(i, name); });
    };
    rq::RepositoryTraceRow row;
    row.deployment_domain = text("deployment_domain");
    row.agent_id_hash = text("agent_id_hash");
    row.plausibility = real("plausibility");
    row.alignment = real("alignment");
    row.conscience_passed = flag("conscience_passed");
    row.action_was_overridden = flag("action_was_overridden");
    row.entropy_passed = flag("entropy_passed");
    row.coherence_passed = flag("coherence_passed");
    row.optimization_veto_passed = flag("optimization_veto_passed");
    row.epistemic_humility_passed = flag("epistemic_humility_passed");
    row.selected_action = text("selected_action");
    row.action_success = flag("action_success");
    row.fragility_flag = flag("fragility_flag");
    row.fragility_phase = text("fragility_phase");
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace fenra::store::postgres
