/*
 * Builds the Postgres side of row visibility: shared code renders a caller's scope or tier rule as
 * SQL with values, and this code renumbers the placeholders and binds the values. The offset lets
 * a predicate join a statement that already has parameters. Values must stay in the order the
 * predicate lists them, since placeholders refer to them by position.
 */
#include "fenra/store/postgres/visibility.hpp"

#include "fenra/store/common/read_query/scope_predicate.hpp"

namespace fenra::store::postgres {

namespace {

PgPredicate to_params(read_query::ScopePredicate predicate, std::size_t offset) {
  PgPredicate out{read_query::renumber_placeholders(predicate.sql, offset), {}};
  out.params.reserve(predicate.values.size());
  for (const read_query::PredicateValue& value : predicate.values) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      out.params.emplace_back(*text);
    } else {
      // A list becomes one array parameter, however many members it has, so the placeholder
      // numbering does not depend on its length.
      out.params.push_back(text_array_param(std::get<std::vector<std::string>>(value)));
    }
  }
  return out;
}

}  // namespace

// Writes a Postgres array literal: the members a and b"c give {"a","b\"c"}, and an empty span
// gives {}. Quoting each member keeps commas, braces, empty strings and the word NULL as plain
// text.
PgParam text_array_param(std::span<const std::string> members) {
  std::string literal = "{";
  bool first = true;
  for (const std::string& member : members) {
    if (!first) literal += ',';
    first = false;
    literal += '"';
    for (char c : member) {
      if (c == '"' || c == '\\') literal += '\\';
      literal += c;
    }
    literal += '"';
  }
  literal += '}';
  return PgParam(literal);
}

PgPredicate scope_filter_params(const read_query::CallerScope& scope, std::string_view scope_column,
                                std::string_view key_column,
                                std::optional<std::string_view> target_column,
                                std::optional<std::string_view> dimension_column,
                                std::size_t offset) {
  return to_params(
      read_query::build_scope_predicate(read_query::PlaceholderStyle::kPostgres, scope_column,
                                        key_column, target_column, dimension_column, scope),
      offset);
}

PgPredicate tier_filter_params(const read_query::CallerScope& scope, std::string_view tier_column,
                               std::string_view owner_column, std::size_t offset) {
  return to_params(read_query::render_tier_predicate(read_query::PlaceholderStyle::kPostgres,
                                                     tier_column, owner_column, scope),
                   offset);
}

}  // namespace fenra::store::postgres
