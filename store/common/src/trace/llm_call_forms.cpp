// The LLM-call page and cost rollup forms both stores share: the select list, the next cursor,
// the JSON writers and the rollup's statement texts (llm_call_columns.hpp).

#include "fenra/codecs/detail/walk.hpp"
#include "fenra/store/common/trace/llm_call_columns.hpp"
#include "fenra/store/common/trace/llm_call_reads.hpp"

namespace fenra::store::trace {

// Built once, on first use, from the row's field table, each key prefixed with "lc.". A statement
// that uses the list must therefore give its table the alias lc, and a field added to the row's
// table needs a column of the same name.
const std::string& llm_call_select_list() {
  // The row's JSON members are its columns, in the same order.
  static const std::string list = [] {
    std::string out;
    codecs::detail::for_each_field(codecs::fields<records::LlmCallRow>.fields,
                                   [&](const auto& field, std::size_t) {
                                     if (!out.empty()) out += ", ";
                                     out += "lc.";
                                     out += field.key;
                                   });
    return out;
  }();
  return list;
}

// A page filled to the limit gets a cursor and a shorter one ends the listing: with a limit of 50,
// 50 rows give a cursor and 49 give none. When the last row happens to fill a page, the page after
// it is empty. The empty test also covers a limit of 0, where back() would have no row to return.
std::optional<LlmCallCursor> next_llm_call_cursor(const std::vector<records::LlmCallRow>& items,
                                                  std::int64_t limit) {
  if (items.empty() || items.size() != static_cast<std::size_t>(limit)) return std::nullopt;
  const records::LlmCallRow& last = items.back();
  // The cursor is taken from the last row, so the items must still be in the order the query gave
  // them.
  return LlmCallCursor{std::string(rq::kCursorVersion), last.ts, last.trace_id, last.attempt_index};
}

std::string write_json(const LlmCallListPage& page) {
  std::string out;
  try {
    codecs::detail::write_record(codecs::fields<LlmCallListPage>, page, out);
  } catch (const base::Error& error) {
    // Adds the name of the type to the encoder's message. The text written so far is dropped, so a
    // caller gets a complete page or an exception.
    throw base::Error(std::string("LlmCallListPage encode: ") + error.what());
  }
  return out;
}

std::string write_json(const LlmCostAggregate& aggregate) {
  std::string out;
  try {
    codecs::detail::write_record(codecs::fields<LlmCostAggregate>, aggregate, out);
  } catch (const base::Error& error) {
    throw base::Error(std::string("LlmCostAggregate encode: ") + error.what());
  }
  return out;
}

// Puts one statement together from fragments that the parts share. The table, events and where
// texts go in as they are, so where must bring its own WHERE keyword and may use the aliases lc
// and, if the events are joined, e.
std::string llm_cost_sql(LlmCostPart part, const LlmCallFilter& filter, std::string_view table,
                         std::string_view events, std::string_view where, bool postgres) {
  const std::string count = postgres ? "COUNT(*)::bigint" : "COUNT(*)";
  // SUM over no rows, or over nulls only, is NULL, hence the COALESCE. PostgreSQL sums a bigint
  // column as numeric, so the cast brings the result back to an integer.
  const auto sum = [&](std::string_view column) {
    return postgres ? "COALESCE(SUM(lc." + std::string(column) + "), 0)::bigint"
                    : "COALESCE(SUM(lc." + std::string(column) + "), 0)";
  };
  // The 0.0 keeps SQLite's result a real number even when no row has a cost.
  const std::string cost =
      postgres ? "COALESCE(SUM(lc.cost_usd), 0)::float8" : "COALESCE(SUM(lc.cost_usd), 0.0)";
  const std::string errors = postgres ? "(COUNT(*) FILTER (WHERE lc.status != 'ok'))::bigint"
                                      : "COUNT(*) FILTER (WHERE lc.status != 'ok')";
  const std::string tokens = sum("prompt_tokens") + " AS prompt_tokens, " +
                             sum("completion_tokens") + " AS completion_tokens, ";
  const std::string event_join = "JOIN " + std::string(events) +
                                 " e ON e.trace_id = lc.trace_id AND e.event_id = "
                                 "lc.parent_event_id";
  // By model and in the totals, the events are joined only if the filter needs them; the other two
  // parts read event columns and join regardless. It is an inner join, so a call without its
  // parent event drops out wherever it is used.
  const std::string filter_join = llm_call_filter_joins(filter) ? event_join : std::string();

  std::string select;
  std::string join;
  std::string group = " GROUP BY k";
  switch (part) {
    case LlmCostPart::kByModel:
      // Calls without a model are gathered under '<unknown>', so the key k is not null.
      select = "COALESCE(lc.model, '<unknown>') AS k, " + count + " AS call_count, " + tokens +
               cost + " AS cost_usd, " + errors + " AS error_count";
      join = filter_join;
      break;
    case LlmCostPart::kByAgent:
      // The greatest name by its bytes on both stores, whatever PostgreSQL's collation.
      select = "e.agent_id_hash AS k, " +
               std::string(postgres ? "MAX(e.agent_name COLLATE \"C\")" : "MAX(e.agent_name)") +
               " AS agent_name, " + count + " AS call_count, " + tokens + cost + " AS cost_usd";
      join = event_join;
      break;
    case LlmCostPart::kByDomain:
      select = "COALESCE(e.deployment_domain, '<unknown>') AS k, " + count + " AS call_count, " +
               cost + " AS cost_usd";
      join = event_join;
      break;
    case LlmCostPart::kTotals:
      select = count + " AS call_count, " + tokens + cost + " AS cost_usd, " + errors +
               " AS error_count";
      join = filter_join;
      // The totals have no key to group by. Without GROUP BY the aggregates return one row even
      // when no call matches, with zeros from COUNT and COALESCE.
      group.clear();
      break;
  }
  std::string sql = "SELECT " + select + " FROM " + std::string(table) + " lc";
  if (!join.empty()) sql += " " + join;
  if (!where.empty()) sql += " " + std::string(where);
  return sql + group;
}

}  // namespace fenra::store::trace
