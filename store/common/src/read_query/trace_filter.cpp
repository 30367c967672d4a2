/*
 * Turns trace filters and caller visibility into SQLite conditions with numbered placeholders and
 * a matching value list. trace_where_clause is where they meet: trace_filter_sql numbers its
 * values from ?1, and scope_visibility_sql continues from the offset it is handed. Whoever appends
 * further SQL must go on from values.size() in the same way, or values land on the wrong
 * placeholders. The instant writers give bounds a fixed textual form, since they are bound as
 * text. Task classes are tested per group and bind no values, so task_class_having stands apart
 * from this numbering.
 */
#include "fenra/store/common/read_query/trace_filter.hpp"

#include "fenra/store/common/read_query/scope_predicate.hpp"

namespace fenra::store::read_query {

namespace {

class Conditions {
 public:
  // The value goes in before its number is written, so the first condition gets ?1. condition_head
  // must end just before the place for the placeholder, as "ts >= " does.
  void add(std::string_view condition_head, SqlValue value) {
    values_.push_back(std::move(value));
    if (!sql_.empty()) sql_ += " AND ";
    sql_ += condition_head;
    sql_ += '?';
    sql_ += std::to_string(values_.size());
  }
  // With no conditions the clause is wholly empty, without a bare WHERE; trace_where_clause relies
  // on this to choose between starting and extending the text.
  SqlClause take() {
    if (sql_.empty()) return {};
    return {"WHERE " + sql_, std::move(values_)};
  }

 private:
  std::string sql_;
  std::vector<SqlValue> values_;
};

// Tests MAX(task_id), the one id taken for a group, so the text is for HAVING. In LIKE '_' matches
// any character, hence the escaped '\_'. Wakeup ids are kept apart from two kinds of prefix:
// 'discord_wakeup_1' is kWakeupRitual and not kDiscord, while 'real_user_cli_wakeup' stays
// kRealUserCli. Some results hold a bare OR, which task_class_having parenthesises.
std::string_view task_class_condition(TaskClass task_class) {
  switch (task_class) {
    case TaskClass::kQaEval:
      return "MAX(task_id) LIKE 'qa\\_%' ESCAPE '\\' OR MAX(task_id) LIKE 'qa-eval%'";
    case TaskClass::kDiscord:
      return "MAX(task_id) LIKE 'discord\\_%' ESCAPE '\\' AND instr(MAX(task_id), 'wakeup') = 0";
    case TaskClass::kRealUserDiscord:
      return "MAX(task_id) LIKE 'real\\_user\\_discord\\_%' ESCAPE '\\'";
    case TaskClass::kRealUserCli:
      return "MAX(task_id) LIKE 'real\\_user\\_cli\\_%' ESCAPE '\\'";
    case TaskClass::kRealUserApi:
      return "MAX(task_id) LIKE 'real\\_user\\_api\\_%' ESCAPE '\\'";
    case TaskClass::kWakeupRitual:
      return "instr(MAX(task_id), 'wakeup') > 0 AND MAX(task_id) NOT LIKE 'real\\_user\\_%' "
             "ESCAPE '\\'";
    case TaskClass::kOther:
      break;
  }
  return "MAX(task_id) IS NOT NULL AND MAX(task_id) NOT LIKE 'qa\\_%' ESCAPE '\\' AND "
         "MAX(task_id) NOT LIKE 'qa-eval%' AND MAX(task_id) NOT LIKE 'real\\_user\\_discord\\_%' "
         "ESCAPE '\\' AND MAX(task_id) NOT LIKE 'real\\_user\\_cli\\_%' ESCAPE '\\' AND "
         "MAX(task_id) NOT LIKE 'real\\_user\\_api\\_%' ESCAPE '\\' AND MAX(task_id) NOT LIKE "
         "'discord\\_%' ESCAPE '\\' AND instr(MAX(task_id), 'wakeup') = 0";
}

}  // namespace

// Writes UTC as an offset: a text ending "T03:04:05Z" becomes one ending "T03:04:05+00:00". Text
// comparison sees the suffix, so bounds and cursors for ts both go through here.
std::string record_instant_text(base::Instant instant) {
  std::string text = base::format_rfc3339(instant);
  text.pop_back();  // the writer always ends in 'Z'
  text += "+00:00";
  return text;
}

// Always writes six fraction digits, so texts of the same second sort in time order. Nanos of
// 1234567 give 1234 micros, padded to ".001234Z"; anything below a microsecond is cut off. Nanos
// must stay below one second, or the padding count would wrap.
std::string admission_instant_text(base::Instant instant) {
  std::string text = base::format_rfc3339(base::Instant{instant.seconds, 0});
  text.pop_back();
  const std::string micros = std::to_string(instant.nanos / 1000);
  text += '.';
  text.append(6 - micros.size(), '0');
  text += micros;
  text += 'Z';
  return text;
}

// With offset 3, "a = ? OR b = ?" becomes "a = ?4 OR b = ?5". Each '?' is numbered, even inside a
// quoted literal, so fragments may use the character for placeholders only.
std::string number_placeholders(std::string_view fragment, std::size_t offset) {
  std::string out;
  out.reserve(fragment.size() + 8);
  std::size_t i = 0;
  // '?' is ASCII and never a byte of a multi-byte UTF-8 sequence, so a byte walk is UTF-8 aware.
  for (char c : fragment) {
    out += c;
    if (c == '?') out += std::to_string(offset + ++i);
  }
  return out;
}

SqlClause trace_filter_sql(const TraceFilter& filter) {
  Conditions c;
  // Both windows are half-open: an event exactly at until is left out, so adjoining windows don't
  // count it twice.
  if (filter.time_window) {
    c.add("ts >= ", record_instant_text(filter.time_window->since));
    c.add("ts < ", record_instant_text(filter.time_window->until));
  }
  if (filter.admitted_window) {
    c.add("admitted_at >= ", admission_instant_text(filter.admitted_window->since));
    c.add("admitted_at < ", admission_instant_text(filter.admitted_window->until));
  }
  if (filter.agent_id_hash) c.add("agent_id_hash = ", *filter.agent_id_hash);
  if (filter.agent_name) c.add("agent_name = ", *filter.agent_name);
  if (filter.deployment_domain) c.add("deployment_domain = ", *filter.deployment_domain);
  if (filter.deployment_type) c.add("deployment_type = ", *filter.deployment_type);
  if (filter.trace_level) {
    c.add("trace_level = ", std::string(records::word(*filter.trace_level)));
  }
  if (filter.signature_verified) {
    // SQLite has no boolean type, so the flag is compared as the integer 1 or 0.
    c.add("signature_verified = ", std::int64_t{*filter.signature_verified ? 1 : 0});
  }
  if (filter.schema_version) c.add("schema_version = ", *filter.schema_version);
  if (filter.cognitive_state) c.add("cognitive_state = ", *filter.cognitive_state);
  return c.take();
}

// The returned values match the placeholders one for one, numbered from offset + 1. A list value
// is joined with commas into a single text, so it still fills just one placeholder; {"a", "b"} is
// bound as "a,b".
SqlClause scope_visibility_sql(const CallerScope& scope, std::string_view scope_column,
                               std::string_view target_column,
                               std::optional<std::string_view> target_override_column,
                               std::optional<std::string_view> dimension_column,
                               std::size_t offset) {
  ScopePredicate predicate =
      build_scope_predicate(PlaceholderStyle::kSqlite, scope_column, target_column,
                            target_override_column, dimension_column, scope);
  SqlClause out{number_placeholders(predicate.sql, offset), {}};
  out.values.reserve(predicate.values.size());
  for (PredicateValue& value : predicate.values) {
    if (auto* text = std::get_if<std::string>(&value)) {
      out.values.emplace_back(std::move(*text));
      continue;
    }
    std::string joined;
    for (const std::string& member : std::get<std::vector<std::string>>(value)) {
      if (!joined.empty()) joined += ',';
      joined += member;
    }
    out.values.emplace_back(std::move(joined));
  }
  return out;
}

SqlClause tier_visibility_sql(std::optional<std::string_view> caller_key_id,
                              std::string_view tier_column, std::string_view owner_column,
                              std::size_t offset) {
  CallerScope scope;
  // Without a caller key, scope.authenticated stays unset and the predicate is rendered for an
  // unauthenticated caller.
  if (caller_key_id) {
    scope.authenticated.emplace();
    scope.authenticated->occurrence_key_id = std::string(*caller_key_id);
  }
  ScopePredicate predicate =
      render_tier_predicate(PlaceholderStyle::kSqlite, tier_column, owner_column, scope);
  SqlClause out{number_placeholders(predicate.sql, offset), {}};
  for (PredicateValue& value : predicate.values) {
    // The tier predicate is expected to carry text values alone; a list here would make std::get
    // throw.
    out.values.emplace_back(std::move(std::get<std::string>(value)));
  }
  return out;
}

// Visibility is added whether or not a filter is set, so an empty filter still yields a restricted
// statement. If a time window took ?1 and ?2, the visibility values start at ?3 and are appended
// in that order.
SqlClause trace_where_clause(const TraceFilter& filter, const CallerScope& scope) {
  SqlClause where = trace_filter_sql(filter);
  SqlClause visibility = scope_visibility_sql(scope, "cohort_scope", "cohort_target_id",
                                              std::nullopt, std::nullopt, where.values.size());
  if (where.sql.empty()) {
    where.sql = "WHERE " + visibility.sql;
  } else {
    where.sql += " AND " + visibility.sql;
  }
  for (SqlValue& value : visibility.values) where.values.push_back(std::move(value));
  return where;
}

// Gives "((...) OR (...))" for two classes. The span must not be empty: that would give "()",
// which is no valid SQL condition.
std::string task_class_having(std::span<const TaskClass> classes) {
  std::string out = "(";
  bool first = true;
  for (TaskClass task_class : classes) {
    if (!first) out += " OR ";
    first = false;
    out += '(';
    out += task_class_condition(task_class);
    out += ')';
  }
  out += ')';
  return out;
}

}  // namespace fenra::store::read_query
