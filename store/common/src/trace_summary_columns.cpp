/*
 * Builds the SQL select lists that fold the events of a trace into one summary row, one list for
 * SQLite and one for PostgreSQL. Both start from the same field table: a renderer turns each entry
 * into an aggregate over a single event type, and build_select_list sets the result between the
 * fixed columns. The dialects differ in how they filter, read the payload and combine flags, but
 * give the same aliases in the same order. Each list is built on first use and then handed out by
 * reference.
 */
#include "fenra/store/common/trace_summary_columns.hpp"

#include <array>

namespace fenra::store {

namespace {

using records::ReasoningEventType;
using records::TraceLevel;

constexpr TraceLevel kGeneric = TraceLevel::Generic;

// An entry holds the event type, the payload member, the column alias, the lowest trace level and
// the aggregate. The order here is the column order in both dialects. Alias and member are alike
// except in the last two entries, where action_executed becomes selected_action and success
// becomes action_success. Adding an entry means raising the size as well.
constexpr std::array<SummaryField, 17> kSummaryFields = {{
    {ReasoningEventType::ThoughtStart, "thought_type", "thought_type", kGeneric,
     SummaryAggregate::kMaxText},
    {ReasoningEventType::ThoughtStart, "thought_depth", "thought_depth", kGeneric,
     SummaryAggregate::kMaxInt},
    {ReasoningEventType::DmaResults, "csdma_plausibility_score", "csdma_plausibility_score",
     kGeneric, SummaryAggregate::kAvgF64},
    {ReasoningEventType::DmaResults, "dsdma_domain_alignment", "dsdma_domain_alignment", kGeneric,
     SummaryAggregate::kAvgF64},
    {ReasoningEventType::DmaResults, "dsdma_domain", "dsdma_domain", kGeneric,
     SummaryAggregate::kMaxText},
    {ReasoningEventType::IdmaResult, "idma_k_eff", "idma_k_eff", kGeneric,
     SummaryAggregate::kAvgF64},
    {ReasoningEventType::IdmaResult, "idma_correlation_risk", "idma_correlation_risk", kGeneric,
     SummaryAggregate::kAvgF64},
    {ReasoningEventType::IdmaResult, "idma_fragility_flag", "idma_fragility_flag", kGeneric,
     SummaryAggregate::kBoolOr},
    {ReasoningEventType::IdmaResult, "idma_phase", "idma_phase", kGeneric,
     SummaryAggregate::kMaxText},
    {ReasoningEventType::ConscienceResult, "conscience_passed", "conscience_passed", kGeneric,
     SummaryAggregate::kBoolAnd},
    {ReasoningEventType::ConscienceResult, "action_was_overridden", "action_was_overridden",
     kGeneric, SummaryAggregate::kBoolOr},
    {ReasoningEventType::ConscienceResult, "entropy_passed", "entropy_passed", kGeneric,
     SummaryAggregate::kBoolAnd},
    {ReasoningEventType::ConscienceResult, "coherence_passed", "coherence_passed", kGeneric,
     SummaryAggregate::kBoolAnd},
    {ReasoningEventType::ConscienceResult, "optimization_veto_passed", "optimization_veto_passed",
     kGeneric, SummaryAggregate::kBoolAnd},
    {ReasoningEventType::ConscienceResult, "epistemic_humility_passed", "epistemic_humility_passed",
     kGeneric, SummaryAggregate::kBoolAnd},
    {ReasoningEventType::ActionResult, "action_executed", "selected_action", kGeneric,
     SummaryAggregate::kMaxText},
    {ReasoningEventType::ActionResult, "success", "action_success", kGeneric,
     SummaryAggregate::kBoolAnd},
}};

// Kept apart from the table, so neither summary list contains it; a caller can pass it to a
// renderer by itself. It asks for the detailed level, so events below that level do not supply the
// text.
constexpr SummaryField kTaskPageField{ReasoningEventType::ThoughtStart, "task_description",
                                      "initial_observation", TraceLevel::Detailed,
                                      SummaryAggregate::kMaxText};

// The fold over a trace: identities and deployment take the smallest value, the trace spans its
// earliest to its latest event.
constexpr std::string_view kPrefixHead =
    "MIN(trace_id) AS trace_id, MIN(thought_id) AS thought_id, MIN(task_id) AS task_id, "
    "MIN(agent_id_hash) AS agent_id_hash, MIN(agent_name) AS agent_name, MIN(agent_role) AS "
    "agent_role, MIN(deployment_domain) AS deployment_domain, MIN(deployment_type) AS "
    "deployment_type, MIN(ts) AS started_at, MAX(ts) AS completed_at, MAX(admitted_at) AS "
    "admitted_at, MIN(trace_level) AS trace_level, MIN(schema_version) AS schema_version, ";
// SQLite stores the flag as 0/1, so MIN is "all verified"; PostgreSQL has a boolean column.
constexpr std::string_view kSqliteVerified = "MIN(signature_verified) AS signature_verified, ";
constexpr std::string_view kPostgresVerified =
    "BOOL_AND(signature_verified) AS signature_verified, ";
// Head and tail are separate so that the dialect's verified column can stand between them, at the
// same position in both lists.
constexpr std::string_view kPrefixTail =
    "MIN(cognitive_state) AS cognitive_state, MIN(signing_key_id) AS agent_key_id, ";
// MAX takes the largest figure carried by a single event and does not add events up: costs of 3
// and 5 give 5, not 8.
constexpr std::string_view kSuffix =
    ", MAX(cost_llm_calls) AS llm_calls, MAX(cost_tokens) AS tokens_total, MAX(cost_usd) AS "
    "cost_usd";

// A minimum level is also met by the fuller ones, which are listed as words because the column is
// compared with text. Generic adds no condition. The leading " AND" lets the result follow the
// event type test directly, and a value outside the enumerators gets the strictest condition.
std::string_view level_condition(TraceLevel level) {
  switch (level) {
    case TraceLevel::Generic:
      return "";
    case TraceLevel::Detailed:
      return " AND trace_level IN ('detailed', 'full_traces')";
    case TraceLevel::FullTraces:
      break;
  }
  return " AND trace_level = 'full_traces'";
}

// json_extract gives 1 and 0 for JSON true and false, so MIN works as "all true" and MAX as "at
// least one true": values 1, 1, 0 give 0 with MIN and 1 with MAX. Text and integers share the
// plain MAX, because json_extract keeps a number a number.
std::string_view sqlite_aggregate(SummaryAggregate aggregate) {
  switch (aggregate) {
    case SummaryAggregate::kAvgF64:
      return "AVG";
    case SummaryAggregate::kBoolAnd:
      return "MIN";
    case SummaryAggregate::kMaxText:
    case SummaryAggregate::kMaxInt:
    case SummaryAggregate::kBoolOr:
      break;
  }
  return "MAX";
}

// The ->> operator returns text, so each aggregate except the one for text casts first.
void append_postgres_expression(const SummaryField& field, std::string& out) {
  const std::string member(field.member);
  switch (field.aggregate) {
    case SummaryAggregate::kAvgF64:
      out += "AVG((payload->>'" + member + "')::float8)";
      return;
    case SummaryAggregate::kMaxText:
      out += "MAX(payload->>'" + member + "')";
      return;
    case SummaryAggregate::kMaxInt:
      // Compared as text, "9" would beat "10"; the cast makes 10 the maximum.
      out += "MAX((payload->>'" + member + "')::int)";
      return;
    case SummaryAggregate::kBoolAnd:
      out += "BOOL_AND((payload->>'" + member + "')::bool)";
      return;
    case SummaryAggregate::kBoolOr:
      out += "BOOL_OR((payload->>'" + member + "')::bool)";
      return;
  }
}

// Head, verified column and tail each end with a comma and the suffix begins with one, so the
// summary columns must neither be empty nor bring commas at their ends.
std::string build_select_list(std::string_view verified, const std::string& summary_columns) {
  std::string out;
  out.reserve(kPrefixHead.size() + verified.size() + kPrefixTail.size() + summary_columns.size() +
              kSuffix.size());
  out += kPrefixHead;
  out += verified;
  out += kPrefixTail;
  out += summary_columns;
  out += kSuffix;
  return out;
}

}  // namespace

std::span<const SummaryField> summary_contract_fields() { return kSummaryFields; }

const SummaryField& task_page_contract_field() { return kTaskPageField; }

// CASE has no ELSE, so events of another type or too low a level give NULL, which the aggregates
// pass over. The entry for success becomes MIN(CASE WHEN ... THEN json_extract(payload,
// '$.success') END) AS action_success, and a trace without a matching event has NULL there. Member
// and alias go into the text unescaped, so they must be plain names.
std::string render_summary_columns_sqlite(std::span<const SummaryField> fields) {
  std::string out;
  for (const SummaryField& field : fields) {
    if (!out.empty()) out += ", ";
    out += sqlite_aggregate(field.aggregate);
    out += "(CASE WHEN event_type = '";
    out += records::word(field.event_type);
    out += '\'';
    out += level_condition(field.min_level);
    out += " THEN json_extract(payload, '$.";
    out += field.member;
    out += "') END) AS ";
    out += field.alias;
  }
  return out;
}

// FILTER does the work of SQLite's CASE: rows that fail it do not reach the aggregate, and no
// matching row gives NULL. Flags come out as booleans here, but as 0 or 1 from the SQLite list, so
// the code reading the rows has to differ by store.
std::string render_summary_columns_postgres(std::span<const SummaryField> fields) {
  std::string out;
  for (const SummaryField& field : fields) {
    if (!out.empty()) out += ", ";
    append_postgres_expression(field, out);
    out += " FILTER (WHERE event_type = '";
    out += records::word(field.event_type);
    out += '\'';
    out += level_condition(field.min_level);
    out += ") AS ";
    out += field.alias;
  }
  return out;
}

// The language sets up a local static once, even with several threads calling, so the reference
// can be kept while the program runs.
const std::string& sqlite_trace_summary_columns() {
  static const std::string columns =
      build_select_list(kSqliteVerified, render_summary_columns_sqlite(summary_contract_fields()));
  return columns;
}

const std::string& postgres_trace_summary_columns() {
  static const std::string columns = build_select_list(
      kPostgresVerified, render_summary_columns_postgres(summary_contract_fields()));
  return columns;
}

}  // namespace fenra::store
