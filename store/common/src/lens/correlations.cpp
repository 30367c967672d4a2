/*
 * Turns correlation filters, cursors and pages to and from text, and renders the list query for
 * either SQL dialect. The enum words come from the codec tables, so the SQL conditions and the
 * parsers share one vocabulary. A filter and an optional cursor are read from text first, and
 * render_correlation_query then collects conditions and parameters in a RenderedSql while it
 * writes the statement through an out parameter. Both results belong together, as the placeholders
 * in the statement refer to those parameters.
 */
#include "fenra/store/correlations.hpp"

#include <utility>

#include "fenra/codecs/detail/walk.hpp"
#include "fenra/store/common/lens/correlation_rows.hpp"
#include "fenra/store/lens_service_error.hpp"

namespace fenra::store::correlations {

namespace {

template <typename E>
std::string_view word_of(E value) noexcept {
  // A value missing from the table falls through to the first entry's word, since a noexcept
  // function has no way to report it. The table therefore needs at least one entry, and a new
  // enumerator needs its own entry to avoid taking the first one's word.
  for (const auto& entry : codecs::enum_words<E>.words) {
    if (entry.value == value) return entry.word;
  }
  return codecs::enum_words<E>.words[0].word;
}

template <typename E>
std::optional<E> parse_word(std::string_view word) noexcept {
  for (const auto& entry : codecs::enum_words<E>.words) {
    if (entry.word == word) return entry.value;
  }
  return std::nullopt;
}

// The cursor as this service names it in its decode errors.
constexpr auto kCursorFields = codecs::table<CorrelationCursor>(
    "CorrelationCursor", codecs::required("version", &CorrelationCursor::version),
    codecs::required("last_ts", &CorrelationCursor::last_ts),
    codecs::required("last_id", &CorrelationCursor::last_id));

}  // namespace

std::string_view as_sql_str(CorrelationStatus value) noexcept { return word_of(value); }
std::string_view as_sql_str(CorrelationType value) noexcept { return word_of(value); }
std::string_view as_sql_str(CorrelationRetention value) noexcept { return word_of(value); }

std::optional<CorrelationStatus> parse_correlation_status(std::string_view word) noexcept {
  return parse_word<CorrelationStatus>(word);
}
std::optional<CorrelationType> parse_correlation_type(std::string_view word) noexcept {
  return parse_word<CorrelationType>(word);
}
std::optional<CorrelationRetention> parse_correlation_retention(std::string_view word) noexcept {
  return parse_word<CorrelationRetention>(word);
}

CorrelationFilter read_correlation_filter(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<CorrelationFilter>, false);
}

CorrelationCursor read_correlation_cursor(std::string_view text) {
  // Uses the local field table, in which version, last_ts and last_id are all required, while the
  // filter above goes by the shared codec table.
  return codecs::detail::read_document(text, kCursorFields, false);
}

std::string write_correlation_list_page(const CorrelationListPage& page) {
  std::string out;
  out.reserve(128);
  codecs::detail::write_record(codecs::fields<CorrelationListPage>, page, out);
  return out;
}

void validate_correlation(const Correlation& correlation) {
  // The rules sit in correlation_write_refusal, which yields a message only when it refuses; this
  // function just turns that message into an InvalidArgument error.
  if (auto refusal = records::correlation_write_refusal(correlation)) {
    throw lens::LensServiceError(kService, lens::LensServiceError::Kind::InvalidArgument,
                                 *refusal);
  }
}

namespace detail {

RenderedSql render_correlation_query(const CorrelationFilter& filter,
                                     const std::optional<CorrelationCursor>& cursor,
                                     std::int64_t limit, Dialect dialect, std::string& statement) {
  namespace t = tasks::detail;
  // Checked before anything is rendered, so a bad limit leaves the caller's statement string
  // untouched.
  t::check_limit(kService, limit);
  RenderedSql sql;
  sql.dialect = dialect;
  // Adds an equality test for an enum column, binding its word as a parameter. An absent word adds
  // no condition at all, so an unset filter field does not narrow the result.
  const auto add_word = [&](std::string_view column, std::optional<std::string_view> word) {
    if (word) {
      sql.conditions.push_back(std::string(column) + " = " + t::text_param(sql, std::string(*word)));
    }
  };
  t::add_if(sql, filter.service_type, "service_type");
  add_word("correlation_type", filter.correlation_type
                                   ? std::optional(as_sql_str(*filter.correlation_type))
                                   : std::nullopt);
  t::add_if(sql, filter.trace_id, "trace_id");
  t::add_if(sql, filter.metric_name, "metric_name");
  t::add_if(sql, filter.agent_occurrence_id, "agent_occurrence_id");
  add_word("retention_policy", filter.retention_policy
                                   ? std::optional(as_sql_str(*filter.retention_policy))
                                   : std::nullopt);
  const bool pg = dialect == Dialect::kPostgres;
  // The column name is quoted on PostgreSQL, where timestamp is also the name of a type. Both
  // bounds are inclusive.
  t::add_if(sql, filter.timestamp_after, pg ? "\"timestamp\" >= " : "timestamp >= ");
  t::add_if(sql, filter.timestamp_before, pg ? "\"timestamp\" <= " : "timestamp <= ");
  t::add_if(sql, filter.updated_after, "updated_at >= ");
  t::add_if(sql, filter.updated_before, "updated_at <= ");
  t::add_cursor(sql, kService, "CorrelationCursor", "correlation_id", cursor);
  const std::string limit_at = t::add_limit(sql, limit);
  // WHERE is written unconditionally, so where_text has to give a usable condition even for an
  // empty filter. Ordering by correlation_id after updated_at, the same column that add_cursor
  // receives, gives rows with equal times a fixed order from page to page.
  statement = "SELECT " + std::string(pg ? kPgSelectColumns : kColumns) + " FROM " +
              (pg ? "fenralens.service_correlations" : "fenralens_service_correlations") +
              " WHERE " + t::where_text(sql) +
              " ORDER BY updated_at DESC, correlation_id DESC LIMIT " + limit_at;
  return sql;
}

}  // namespace detail

}  // namespace fenra::store::correlations
