#pragma once

// The WHERE clause of the node reads, rendered once for both dialects from a NodeFilter: a list
// of conditions joined with " AND " and the parameters they bind, each placeholder naming its
// parameter's 1-based position. Caller values are always bound, never written into the text,
// except the SQLite attribute path, which is limited to letters, digits and underscores first.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/store/common/sql_params.hpp"
#include "fenra/store/graph.hpp"

namespace fenra::store::graph::detail {

using sql::Dialect;
using sql::SqlParam;

struct RenderedSql {
  Dialect dialect = Dialect::kSqlite;
  std::vector<std::string> conditions;
  std::vector<SqlParam> params;

  // Appends the parameter and returns its placeholder: "$n" on PostgreSQL; on SQLite "?n" when
  // `numbered`, else a bare "?" (which SQLite numbers one past the largest position so far, so
  // both agree with the list's positions).
  std::string add(SqlParam param, bool numbered = false);
  std::string add_text(std::string text, bool numbered = false);
  std::string add_instant(base::Instant instant);
  std::string add_int64(std::int64_t value);
  // The conditions joined with " AND ".
  std::string where() const;
};

// invalid_argument "NodeFilter.scope is required (AV-47)" when the filter names no scope.
GraphScope require_scope(const NodeFilter& filter);
// invalid_argument "limit must be in [1, 10000], got {}".
void check_page_limit(std::int64_t limit);
// The filter's conditions in member order: scope, node_type, attributes_contains,
// updated_after, updated_before, exclude, attribute_match.
RenderedSql render_node_filter(const NodeFilter& filter, Dialect dialect);
// After the filter's own: refuses a version other than "v1", then continues after the cursor's
// node in the page order.
void add_cursor_condition(RenderedSql& sql, const ListCursor& cursor);

// A node page's statement parts, checked and rendered in this order: the scope, the limit, the
// filter's conditions, the cursor's; `limit_at` is the limit's placeholder, bound last.
struct RenderedPage {
  RenderedSql sql;
  std::string limit_at;
};
RenderedPage render_node_page(const NodeFilter& filter, const std::optional<ListCursor>& cursor,
                              std::int64_t limit, Dialect dialect);

}  // namespace fenra::store::graph::detail
