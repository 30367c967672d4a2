#pragma once

// The caller's visibility predicates for the PostgreSQL reads: the shared predicate builder in
// its "$n" style, renumbered behind the parameters the read has already bound, with its values
// turned into statement parameters (a text as text, a set as one text[] parameter, so the
// statement does not grow with the caller's memberships).
//
// Calling order inside a read: the read's own clauses and parameters first, then
// scope_filter_params with offset = the parameter count so far, appending its parameters; then
// (attestation listings) tier_filter_params with the new count; later clauses and LIMIT follow.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/common/read_query/caller_scope.hpp"

namespace fenra::store::postgres {

struct PgPredicate {
  std::string sql;  // in parentheses, to join with " AND "
  std::vector<PgParam> params;
};

PgPredicate scope_filter_params(const read_query::CallerScope& scope, std::string_view scope_column,
                                std::string_view key_column,
                                std::optional<std::string_view> target_column,
                                std::optional<std::string_view> dimension_column,
                                std::size_t offset);

PgPredicate tier_filter_params(const read_query::CallerScope& scope, std::string_view tier_column,
                               std::string_view owner_column, std::size_t offset);

// A text[] parameter: the members as a PostgreSQL array literal, every element quoted and its
// '"' and '\' escaped, so any text round-trips. Sent as a parameter value, never as SQL text.
PgParam text_array_param(std::span<const std::string> members);

}  // namespace fenra::store::postgres
