/*
 * Converts CohortScope and KeyBoundaryScope to and from JSON, with one form per type shared by its
 * readers and writers.
 */
#include "fenra/codecs/scope.hpp"

#include "fenra/codecs/detail/kinded_walk.hpp"

namespace fenra::codecs {

namespace json = base::json;
using records::CohortScope;
using records::KeyBoundaryScope;

// The null test must come first: a null is consumed and becomes nullopt, and anything else is left
// for the form to read.
std::optional<CohortScope> read_cohort_scope(json::Reader& reader) {
  if (reader.take_null()) return std::nullopt;
  return read_kind(reader, kCohortScopeForm);
}

std::optional<KeyBoundaryScope> read_key_boundary_scope(json::Reader& reader) {
  if (reader.take_null()) return std::nullopt;
  return read_kind(reader, kKeyBoundaryScopeForm);
}

// Unlike the reader overload this has no nullopt result, so a caller with an optional scope must
// deal with null beforehand.
CohortScope read_cohort_scope(const json::Value& value) {
  detail::ValueSource source(value);
  return read_kind(source, kCohortScopeForm);
}

void write_cohort_scope(const CohortScope& scope, std::string& out) {
  write_kind(out, kCohortScopeForm, scope);
}

json::Value cohort_scope_value(const CohortScope& scope) {
  return kind_value(kCohortScopeForm, scope);
}

void write_key_boundary_scope(const KeyBoundaryScope& scope, std::string& out) {
  write_kind(out, kKeyBoundaryScopeForm, scope);
}

json::Value key_boundary_scope_value(const KeyBoundaryScope& scope) {
  return kind_value(kKeyBoundaryScopeForm, scope);
}

}  // namespace fenra::codecs
