#pragma once

// The agent's service correlations: one multiplexed operational log of service interactions
// (a request, its response and a status that advances), metric points, trace spans and log
// lines, told apart by the correlation type, kept in fenralens_service_correlations (SQLite) or
// fenralens.service_correlations (PostgreSQL).
//
// A correlation is recorded once: a second record of the same id succeeds and changes nothing.
// Afterwards only the status update changes a row (status, updated_at and, when given, the
// response). Reads are by id or by filtered keyset pages, newest change first.
//
// Every failure is a LensServiceError of the service "correlations"; argument refusals come
// before any statement. A missing row is no error: none, or false.
//
// Threads: the records are plain values; a store is safe from any thread and every call blocks
// on its backend (SQLite: the writer connection under its mutex; PostgreSQL: one pooled
// connection per call).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/store/common/tasks/task.hpp"

namespace fenra::store::correlations {

inline constexpr std::string_view kService = "correlations";

enum class CorrelationStatus : std::uint8_t { pending, active, completed, failed, cancelled };
enum class CorrelationType : std::uint8_t { service_interaction, metric, trace, log };
enum class CorrelationRetention : std::uint8_t { raw, aggregated, summary, retained_indefinitely };

std::string_view as_sql_str(CorrelationStatus value) noexcept;
std::string_view as_sql_str(CorrelationType value) noexcept;
std::string_view as_sql_str(CorrelationRetention value) noexcept;
// Whole text, case-sensitive, no trimming; anything else is none.
std::optional<CorrelationStatus> parse_correlation_status(std::string_view word) noexcept;
std::optional<CorrelationType> parse_correlation_type(std::string_view word) noexcept;
std::optional<CorrelationRetention> parse_correlation_retention(std::string_view word) noexcept;

// The columns of one sub-shape are empty for the others; nothing checks them against the type.
struct Correlation {
  std::string correlation_id;
  std::string service_type;
  std::string handler_name;
  std::string action_type;
  std::optional<base::json::Value> request_data;
  std::optional<base::json::Value> response_data;
  CorrelationStatus status = CorrelationStatus::pending;
  base::Instant created_at;
  base::Instant updated_at;
  CorrelationType correlation_type = CorrelationType::service_interaction;
  std::optional<base::Instant> timestamp;  // the event time of a metric point, span or log line
  std::optional<std::string> metric_name;
  std::optional<double> metric_value;
  std::optional<std::string> log_level;
  std::optional<std::string> trace_id;
  std::optional<std::string> span_id;
  std::optional<std::string> parent_span_id;  // a plain pointer, possibly to nothing stored
  std::optional<base::json::Value> tags;
  CorrelationRetention retention_policy = CorrelationRetention::raw;
  std::string agent_occurrence_id;
};

// Every member optional; both bounds of a window are inclusive, and a row without a timestamp
// matches no timestamp bound.
struct CorrelationFilter {
  std::optional<std::string> service_type;
  std::optional<CorrelationType> correlation_type;
  std::optional<std::string> trace_id;
  std::optional<std::string> metric_name;
  std::optional<std::string> agent_occurrence_id;
  std::optional<CorrelationRetention> retention_policy;
  std::optional<base::Instant> timestamp_after;
  std::optional<base::Instant> timestamp_before;
  std::optional<base::Instant> updated_after;
  std::optional<base::Instant> updated_before;
};

// The position after a page's last row: its updated_at and correlation_id. Only version "v1"
// is accepted, checked by the store.
using CorrelationCursor = tasks::ListCursor;

struct CorrelationListPage {
  std::vector<Correlation> items;
  std::optional<CorrelationCursor> next_cursor;
};

// ---- JSON (readers throw base::json::ParseError: a missing required key, a key given twice,
// a wrong type, an unknown enumeration text or an unreadable timestamp) ----

Correlation read_correlation(std::string_view text);
CorrelationFilter read_correlation_filter(std::string_view text);
CorrelationCursor read_correlation_cursor(std::string_view text);
// Members in record order, absent optional members left out.
std::string write_correlation(const Correlation& correlation);
// {"items":[...]} with "next_cursor" after it only when the page has one.
std::string write_correlation_list_page(const CorrelationListPage& page);

// The write check: the first empty text of correlation_id, service_type, handler_name,
// action_type, agent_occurrence_id, as "{field} required"; none when all are set.
std::optional<std::string> correlation_refusal(const Correlation& correlation);
// Throws the refusal above as an invalid argument.
void validate_correlation(const Correlation& correlation);

class CorrelationStore {
 public:
  virtual ~CorrelationStore() = default;

  // Insert or ignore on correlation_id: the first writer's row stays.
  virtual void record_correlation(const Correlation& correlation) = 0;
  // Sets status, updated_at (now) and, when given, response_data; false when no row has the id.
  // Any status may follow any other.
  virtual bool update_correlation_status(std::string_view correlation_id,
                                         CorrelationStatus status,
                                         const std::optional<base::json::Value>& response) = 0;
  virtual std::optional<Correlation> get_correlation(std::string_view correlation_id) = 0;
  // Newest change first (updated_at, then correlation_id, both descending), at most `limit` in
  // [1, 10000] after `cursor`; a full page carries the cursor of its last row.
  virtual CorrelationListPage query_correlations(const CorrelationFilter& filter,
                                                 const std::optional<CorrelationCursor>& cursor,
                                                 std::int64_t limit) = 0;
};

}  // namespace fenra::store::correlations

namespace fenra::codecs {

template <>
inline constexpr auto enum_words<store::correlations::CorrelationStatus> = word_table<store::correlations::CorrelationStatus>(
    "CorrelationStatus", EnumForm::external,
    {{store::correlations::CorrelationStatus::pending, "pending"},
     {store::correlations::CorrelationStatus::active, "active"},
     {store::correlations::CorrelationStatus::completed, "completed"},
     {store::correlations::CorrelationStatus::failed, "failed"},
     {store::correlations::CorrelationStatus::cancelled, "cancelled"}});

template <>
inline constexpr auto enum_words<store::correlations::CorrelationType> = word_table<store::correlations::CorrelationType>(
    "CorrelationType", EnumForm::external,
    {{store::correlations::CorrelationType::service_interaction, "service_interaction"},
     {store::correlations::CorrelationType::metric, "metric"},
     {store::correlations::CorrelationType::trace, "trace"},
     {store::correlations::CorrelationType::log, "log"}});

template <>
inline constexpr auto enum_words<store::correlations::CorrelationRetention> =
    word_table<store::correlations::CorrelationRetention>(
        "CorrelationRetention", EnumForm::external,
        {{store::correlations::CorrelationRetention::raw, "raw"},
         {store::correlations::CorrelationRetention::aggregated, "aggregated"},
         {store::correlations::CorrelationRetention::summary, "summary"},
         {store::correlations::CorrelationRetention::retained_indefinitely, "retained_indefinitely"}});

template <>
inline constexpr auto fields<store::correlations::Correlation> = table<store::correlations::Correlation>(
    "Correlation", required("correlation_id", &store::correlations::Correlation::correlation_id),
    required("service_type", &store::correlations::Correlation::service_type),
    required("handler_name", &store::correlations::Correlation::handler_name),
    required("action_type", &store::correlations::Correlation::action_type),
    optional_omitted("request_data", &store::correlations::Correlation::request_data),
    optional_omitted("response_data", &store::correlations::Correlation::response_data),
    defaulted("status", &store::correlations::Correlation::status),
    required("created_at", &store::correlations::Correlation::created_at),
    required("updated_at", &store::correlations::Correlation::updated_at),
    defaulted("correlation_type", &store::correlations::Correlation::correlation_type),
    optional_omitted("timestamp", &store::correlations::Correlation::timestamp),
    optional_omitted("metric_name", &store::correlations::Correlation::metric_name),
    optional_omitted("metric_value", &store::correlations::Correlation::metric_value),
    optional_omitted("log_level", &store::correlations::Correlation::log_level),
    optional_omitted("trace_id", &store::correlations::Correlation::trace_id),
    optional_omitted("span_id", &store::correlations::Correlation::span_id),
    optional_omitted("parent_span_id", &store::correlations::Correlation::parent_span_id),
    optional_omitted("tags", &store::correlations::Correlation::tags),
    defaulted("retention_policy", &store::correlations::Correlation::retention_policy),
    required("agent_occurrence_id", &store::correlations::Correlation::agent_occurrence_id));

template <>
inline constexpr auto fields<store::correlations::CorrelationFilter> = table<store::correlations::CorrelationFilter>(
    "CorrelationFilter", optional_omitted("service_type", &store::correlations::CorrelationFilter::service_type),
    optional_omitted("correlation_type", &store::correlations::CorrelationFilter::correlation_type),
    optional_omitted("trace_id", &store::correlations::CorrelationFilter::trace_id),
    optional_omitted("metric_name", &store::correlations::CorrelationFilter::metric_name),
    optional_omitted("agent_occurrence_id", &store::correlations::CorrelationFilter::agent_occurrence_id),
    optional_omitted("retention_policy", &store::correlations::CorrelationFilter::retention_policy),
    optional_omitted("timestamp_after", &store::correlations::CorrelationFilter::timestamp_after),
    optional_omitted("timestamp_before", &store::correlations::CorrelationFilter::timestamp_before),
    optional_omitted("updated_after", &store::correlations::CorrelationFilter::updated_after),
    optional_omitted("updated_before", &store::correlations::CorrelationFilter::updated_before));

template <>
inline constexpr auto fields<store::correlations::CorrelationListPage> = table<store::correlations::CorrelationListPage>(
    "CorrelationListPage", defaulted("items", &store::correlations::CorrelationListPage::items),
    optional_omitted("next_cursor", &store::correlations::CorrelationListPage::next_cursor));

}  // namespace fenra::codecs
