/*
 * Reads metric and consolidation records from JSON and writes the replies about them. The readers
 * hand a field table or list kind to the shared walk. The list page and the consolidation outcome
 * have their outer object put together by hand, and the page calls on the walk for the records
 * inside it.
 */
#include "fenra/codecs/telemetry.hpp"

#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/detail/whole_document.hpp"

namespace fenra::codecs {

records::MetricObservation read_metric_observation_text(std::string_view text) {
  return detail::read_document(text, fields<records::MetricObservation>, false);
}

// The top level is an array and not a record, so this goes through a list kind and
// read_whole_document, where the neighbouring readers pass a field table to read_document.
std::vector<records::MetricObservation> read_metric_observation_list_text(std::string_view text) {
  static constexpr auto kList = default_kind<std::vector<records::MetricObservation>>();
  return detail::read_whole_document(text, kList);
}

records::MetricFilter read_metric_filter_text(std::string_view text) {
  return detail::read_document(text, fields<records::MetricFilter>, false);
}

records::MetricCursor read_metric_cursor_text(std::string_view text) {
  return detail::read_document(text, fields<records::MetricCursor>, false);
}

records::ConsolidationRequest read_consolidation_request_text(std::string_view text) {
  return detail::read_document(text, fields<records::ConsolidationRequest>, false);
}

records::MetricSummary read_metric_summary_text(std::string_view text) {
  return detail::read_document(text, fields<records::MetricSummary>, false);
}

records::MetricSummary read_metric_summary_value(const base::json::Value& value) {
  return detail::read_tree(value, fields<records::MetricSummary>);
}

// Keeps the items in the given order. No items and no cursor give {"items":[]}: an absent cursor
// leaves the member out and is not written as null.
std::string write_metric_list_page(const std::vector<records::MetricObservation>& items,
                                   const std::optional<records::MetricCursor>& next_cursor) {
  std::string out = "{\"items\":[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The comma goes before each item except the first, so two items get one comma and none
    // trails.
    if (i) out.push_back(',');
    detail::write_record(fields<records::MetricObservation>, items[i], out);
  }
  out.push_back(']');
  if (next_cursor) {
    out += ",\"next_cursor\":";
    detail::write_record(fields<records::MetricCursor>, *next_cursor, out);
  }
  out.push_back('}');
  return out;
}

std::string write_consolidation_outcome(const records::ConsolidationOutcome& o) {
  // The values are numbers and flags and the names are fixed text, so nothing is escaped; a string
  // member would need it. The parentheses matter, because + binds tighter than the conditional
  // operator.
  return "{\"metrics_consolidated\":" + std::to_string(o.metrics_consolidated) +
         ",\"summaries_written\":" + std::to_string(o.summaries_written) +
         ",\"edges_created\":" + std::to_string(o.edges_created) +
         ",\"raw_metrics_deleted\":" + std::to_string(o.raw_metrics_deleted) +
         ",\"ran\":" + (o.ran ? "true" : "false") +
         ",\"broke_stale_lock\":" + (o.broke_stale_lock ? "true" : "false") + "}";
}

std::string write_metric_summary(const records::MetricSummary& summary) {
  std::string out;
  detail::write_record(fields<records::MetricSummary>, summary, out);
  return out;
}

// The views refer to string literals and stay valid for the whole run of the program.
std::string_view level_word(records::ConsolidationLevel level) noexcept {
  switch (level) {
    case records::ConsolidationLevel::basic:
      return "basic";
    case records::ConsolidationLevel::daily:
      return "daily";
    case records::ConsolidationLevel::weekly:
      return "weekly";
    case records::ConsolidationLevel::monthly:
      return "monthly";
  }
  // Reached only by a value outside the four cases, such as an integer cast to the enum, which
  // then reads as basic.
  return "basic";
}

}  // namespace fenra::codecs
