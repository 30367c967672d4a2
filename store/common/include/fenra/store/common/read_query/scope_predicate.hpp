#pragma once

// The visibility predicates of a read, shared by the SQLite and PostgreSQL backends: which rows
// a caller may see by the row's cohort scope and the key, family or community it belongs to,
// and which local-tier attestations it may see. Each is SQL text to join into a WHERE clause
// plus the values it binds; every caller value is a bound value, and the text is built only
// from the column names the calling read passes (constants of that read) and fixed fragments.
//
// Pure functions; nothing is cached.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/store/common/read_query/caller_scope.hpp"

namespace fenra::store::read_query {

// PostgreSQL numbers its placeholders "$1", "$2", ... with one counter over the whole predicate;
// SQLite gets bare "?" that the caller numbers (number_placeholders).
enum class PlaceholderStyle { kPostgres, kSqlite };

// One bound value: a text, or a list of texts (a PostgreSQL text[] parameter).
using PredicateValue = std::variant<std::string, std::vector<std::string>>;

struct ScopePredicate {
  std::string sql;  // in parentheses, ready to join with " AND "
  std::vector<PredicateValue> values;

  bool operator==(const ScopePredicate&) const = default;
};

// The cohort-scope predicate. `target_column` stands in for `key_column` on family and
// community rows when given; `dimension_column`, when given, hides configuration dimensions of
// self rows from everyone but the key itself, and with a target column adds the membership
// proposal branch (rows whose subjects include one of the caller's self keys). The sub-select
// of that branch tests the row being filtered: the alias prefix of `scope_column` (up to its
// first '.') when it has one, else the attestation table federation_attestations.
ScopePredicate build_scope_predicate(PlaceholderStyle style, std::string_view scope_column,
                                     std::string_view key_column,
                                     std::optional<std::string_view> target_column,
                                     std::optional<std::string_view> dimension_column,
                                     const CallerScope& scope);

// Local-tier rows are visible only to the key that issued them: (tier <> 'local') for an
// unauthenticated caller, (tier <> 'local' OR owner = <caller key>) otherwise.
ScopePredicate render_tier_predicate(PlaceholderStyle style, std::string_view tier_column,
                                     std::string_view owner_column, const CallerScope& scope);

// Every '$' followed by decimal digits k becomes '$' followed by k + offset; any other '$' is
// copied as it is. Offset 0 returns the text unchanged.
std::string renumber_placeholders(std::string_view sql, std::size_t offset);

}  // namespace fenra::store::read_query
