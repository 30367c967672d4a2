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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/correlation.hpp"
#include "fenra/records/correlation.hpp"
#include "fenra/store/common/tasks/task.hpp"

namespace fenra::store {
class Backend;
}

namespace fenra::store::correlations {

inline constexpr std::string_view kService = "correlations";

// The record, its three enumerations and its JSON form are the records library's.
using records::Correlation;
using records::CorrelationStatus;
using records::CorrelationType;
using CorrelationRetention = records::CorrelationRetentionPolicy;

std::string_view as_sql_str(CorrelationStatus value) noexcept;
std::string_view as_sql_str(CorrelationType value) noexcept;
std::string_view as_sql_str(CorrelationRetention value) noexcept;
// Whole text, case-sensitive, no trimming; anything else is none.
std::optional<CorrelationStatus> parse_correlation_status(std::string_view word) noexcept;
std::optional<CorrelationType> parse_correlation_type(std::string_view word) noexcept;
std::optional<CorrelationRetention> parse_correlation_retention(std::string_view word) noexcept;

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

CorrelationFilter read_correlation_filter(std::string_view text);
CorrelationCursor read_correlation_cursor(std::string_view text);
// {"items":[...]} with "next_cursor" after it only when the page has one.
std::string write_correlation_list_page(const CorrelationListPage& page);

// The write check (records::correlation_write_refusal) thrown as an invalid argument.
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

// The store of the backend: SQLite or PostgreSQL (an in-memory SQLite database is the SQLite
// backend); the memory store keeps no correlations (backend "this store keeps no correlations").
std::unique_ptr<CorrelationStore> correlation_store(std::shared_ptr<Backend> backend);

}  // namespace fenra::store::correlations

namespace fenra::codecs {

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
