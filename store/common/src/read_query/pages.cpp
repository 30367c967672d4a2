/*
 * Page-limit checks, trace cursors and JSON text for query results. The write_json overloads
 * differ only in the field description they hand to write_record.
 */
#include "fenra/store/common/read_query/pages.hpp"

#include "fenra/codecs/detail/walk.hpp"
#include "fenra/store/common/read_query/read_error.hpp"

namespace fenra::store::read_query {

void check_page_limit(std::int64_t limit) {
  if (limit < 1 || limit > kMaxPageSize) {
    // The text spells out the upper bound, so it has to change together with kMaxPageSize.
    throw ReadError::invalid_argument("limit must be in [1, 10000], got " + std::to_string(limit));
  }
}

// Only a full page yields a cursor, built from its last item: with limit 50, 50 items give one and
// 49 give none. A result that ends exactly on a full page still gets a cursor.
std::optional<TraceCursor> next_trace_cursor(const std::vector<TraceSummary>& items,
                                             std::size_t limit) {
  if (items.empty() || items.size() != limit) return std::nullopt;
  return cursor_v1<TraceCursor>(items.back().started_at, items.back().trace_id);
}

std::string write_json(const TraceSummary& summary) {
  std::string out;
  codecs::detail::write_record(codecs::fields<TraceSummary>, summary, out);
  return out;
}

std::string write_json(const TaskListPage& page) {
  std::string out;
  codecs::detail::write_record(codecs::fields<TaskListPage>, page, out);
  return out;
}

std::string write_json(const TraceListPage& page) {
  std::string out;
  codecs::detail::write_record(codecs::fields<TraceListPage>, page, out);
  return out;
}

}  // namespace fenra::store::read_query
