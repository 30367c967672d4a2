/*
 * Renders a node filter into SQL conditions and bound parameters for SQLite or Postgres. Each
 * value goes through the add methods of RenderedSql, which store it and return the placeholder to
 * put in the text, so params and conditions grow together. A page is built in a fixed order: scope
 * and limit checks, filter conditions, cursor condition, then the limit parameter. In SQLite some
 * placeholders are plain question marks that bind by their place in the text, so conditions must
 * keep the order in which their values were added.
 */
#include "fenra/store/common/graph/node_filter_sql.hpp"

#include <utility>

#include "fenra/base/json/writer.hpp"
#include "fenra/base/text.hpp"
#include "fenra/store/common/audit/audit_rows.hpp"

namespace fenra::store::graph::detail {

namespace {

// On SQLite the path is written into a quoted SQL literal and not bound, so characters outside
// this set, such as quotes and dots, must be refused.
bool is_path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::vector<std::string> placeholders(RenderedSql& sql, const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& value : values) out.push_back(sql.add_text(value, true));
  return out;
}

// Members in ascending name order (the reader keeps free objects sorted): each member's value at
// "$.name", written as compact JSON text, must equal the given value's compact text.
void sqlite_attributes_contains(RenderedSql& sql, const base::json::Value& value) {
  // An empty object passes this check and adds no condition, so it matches every node.
  if (!value.is_object()) {
    throw GraphError::invalid_argument("attributes_contains must be a JSON object");
  }
  for (const auto& [name, member] : value.as_object()) {
    std::string text;
    try {
      text = base::json::write_compact_sorted(member);
    } catch (const std::exception& error) {
      throw GraphError::internal(std::string("attributes_contains serialize: ") + error.what());
    }
    // With two parameters already bound, a member "a" equal to 1 becomes "attributes -> ?3 = ?4",
    // bound to "$.a" and "1".
    const std::string path = sql.add_text("$." + name, true);
    const std::string expected = sql.add_text(std::move(text), true);
    sql.conditions.push_back("attributes -> " + path + " = " + expected);
  }
}

// Adds at most one condition. A missing list and an empty one count the same, and with both empty
// nothing is bound or added.
void attribute_match_clause(RenderedSql& sql, const AttributeMatch& match) {
  if (match.path.empty())
    throw GraphError::invalid_argument("AttributeMatch.path must be non-empty");
  // A named object, because the references below may bind to it and need it to last through the
  // function.
  const std::vector<std::string> none;
  const auto& equals = match.equals_any ? *match.equals_any : none;
  const auto& contains = match.array_contains_any ? *match.array_contains_any : none;
  std::vector<std::string> produced;
  if (sql.dialect == Dialect::kSqlite) {
    for (const char c : match.path) {
      if (!is_path_char(c)) {
        throw GraphError::invalid_argument(
            "AttributeMatch.path must be alphanumeric/underscore (got " +
            base::quoted_debug(match.path, base::DebugEscapes::kUnicodeControls) + ")");
      }
    }
    const std::string json_path = "'$." + match.path + "'";
    if (!equals.empty()) {
      produced.push_back("json_extract(attributes, " + json_path + ") IN (" +
                         base::joined(placeholders(sql, equals), ", ") + ")");
    }
    // json_each also yields a row for a plain scalar, so the json_type test is needed to keep a
    // scalar member from matching as if it were an array.
    if (!contains.empty()) {
      produced.push_back(
          "(json_type(attributes, " + json_path +
          ") = 'array' AND EXISTS (SELECT 1 FROM json_each(json_extract(attributes, " + json_path +
          ")) WHERE value IN (" + base::joined(placeholders(sql, contains), ", ") + ")))");
    }
  } else if (!equals.empty() || !contains.empty()) {
    // The member's text form: a number or boolean matches the text it has in JSON; ?| also
    // takes a string member equal to one of the strings, or an object member with one as a key.
    const std::string path = sql.add_text(match.path) + "::text";
    if (!equals.empty()) {
      produced.push_back("attributes ->> " + path + " IN (" +
                         base::joined(placeholders(sql, equals), ", ") + ")");
    }
    if (!contains.empty()) {
      std::vector<std::string> items = placeholders(sql, contains);
      // Each placeholder gets its own cast, so the array has text elements, as ?| requires.
      for (std::string& item : items) item += "::text";
      produced.push_back("attributes -> " + path + " ?| ARRAY[" + base::joined(items, ", ") + "]");
    }
  }
  // One test stands alone. Two are joined by OR in parentheses, since where() joins conditions
  // with AND, which binds tighter.
  if (produced.size() == 1) sql.conditions.push_back(produced[0]);
  if (produced.size() == 2)
    sql.conditions.push_back("(" + produced[0] + " OR " + produced[1] + ")");
}

}  // namespace

// Stores the value first, so the position counts from 1: the third value gives "$3" in Postgres
// and "?3" or "?" in SQLite.
std::string RenderedSql::add(SqlParam param, bool numbered) {
  params.push_back(std::move(param));
  const std::string position = std::to_string(params.size());
  if (dialect == Dialect::kPostgres) return "$" + position;
  // SQLite gives a plain "?" the number after the highest one used so far in the text. It
  // therefore meets its own value only if placeholders appear in the order they were added.
  return numbered ? "?" + position : "?";
}

std::string RenderedSql::add_text(std::string text, bool numbered) {
  SqlParam param;
  param.text = std::move(text);
  return add(std::move(param), numbered);
}

// SQLite gets the instant as text from micros_text, while Postgres gets a typed instant parameter.
std::string RenderedSql::add_instant(base::Instant instant) {
  if (dialect == Dialect::kSqlite) return add_text(store::micros_text(instant));
  SqlParam param;
  param.kind = SqlParam::Kind::kInstant;
  param.instant = instant;
  return add(std::move(param));
}

std::string RenderedSql::add_int64(std::int64_t value) {
  SqlParam param;
  param.kind = SqlParam::Kind::kInt64;
  param.number = value;
  return add(std::move(param));
}

std::string RenderedSql::where() const { return base::joined(conditions, " AND "); }

GraphScope require_scope(const NodeFilter& filter) {
  if (!filter.scope) throw GraphError::invalid_argument("NodeFilter.scope is required (AV-47)");
  return *filter.scope;
}

void check_page_limit(std::int64_t limit) {
  if (limit < 1 || limit > kMaxPageLimit) {
    throw GraphError::invalid_argument("limit must be in [1, 10000], got " + std::to_string(limit));
  }
}

// Scope comes first and is required, so the result has at least one condition and where() isn't
// empty.
RenderedSql render_node_filter(const NodeFilter& filter, Dialect dialect) {
  RenderedSql sql;
  sql.dialect = dialect;
  const GraphScope scope = require_scope(filter);
  sql.conditions.push_back("scope = " + sql.add_text(std::string(scope_word(scope))));
  if (filter.node_type) sql.conditions.push_back("node_type = " + sql.add_text(*filter.node_type));
  if (filter.attributes_contains) {
    if (dialect == Dialect::kSqlite) {
      sqlite_attributes_contains(sql, *filter.attributes_contains);
    } else {
      // jsonb containment: a nested object needs only the given members, an array only the
      // given elements; any JSON value is taken.
      sql.conditions.push_back(
          "attributes @> " + sql.add_text(base::json::write_compact(*filter.attributes_contains)) +
          "::jsonb");
    }
  }
  if (filter.updated_after) {
    // Both time bounds are inclusive: a node updated exactly at either one matches.
    sql.conditions.push_back("updated_at >= " + sql.add_instant(*filter.updated_after));
  }
  if (filter.updated_before) {
    sql.conditions.push_back("updated_at <= " + sql.add_instant(*filter.updated_before));
  }
  if (filter.exclude) {
    // Both values are added in separate statements because C++ leaves the order of calls within
    // one concatenation open, and plain markers depend on it.
    const std::string type = sql.add_text(filter.exclude->node_type);
    const std::string pattern = sql.add_text(filter.exclude->node_id_pattern);
    sql.conditions.push_back("NOT (node_type = " + type + " AND node_id LIKE " + pattern + ")");
  }
  if (filter.attribute_match) attribute_match_clause(sql, *filter.attribute_match);
  return sql;
}

// Continues after the last row of the previous page, in descending order. The pair is compared as
// a row: after (T, "m"), a node at T with id "k" passes, while "m" itself and anything later than
// T do not.
void add_cursor_condition(RenderedSql& sql, const ListCursor& cursor) {
  if (cursor.version != kCursorVersion) {
    throw GraphError::invalid_argument("ListCursor version " + cursor.version +
                                       " unsupported (expected v1)");
  }
  const std::string ts = sql.add_instant(cursor.last_ts);
  const std::string id = sql.add_text(cursor.last_id);
  sql.conditions.push_back("(updated_at, node_id) < (" + ts + ", " + id + ")");
}

RenderedPage render_node_page(const NodeFilter& filter, const std::optional<ListCursor>& cursor,
                              std::int64_t limit, Dialect dialect) {
  // Run before rendering, so a missing scope or a bad limit is reported ahead of errors in the
  // rest of the filter.
  require_scope(filter);
  check_page_limit(limit);
  RenderedSql sql = render_node_filter(filter, dialect);
  if (cursor) add_cursor_condition(sql, *cursor);
  // Added after all the conditions, so its placeholder must come after them in the final
  // statement. It is returned apart because a limit is not part of the WHERE text.
  std::string limit_at = sql.add_int64(limit);
  return {std::move(sql), std::move(limit_at)};
}

}  // namespace fenra::store::graph::detail
