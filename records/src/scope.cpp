/*
 * Picks the default scope for an audience and gives scopes their label, where having no scope at
 * all reads as "federation".
 */
#include "fenra/records/scope.hpp"

namespace fenra::records {

CohortScope CohortScope::default_for_audience(const std::optional<std::string>& community_id,
                                              bool family_context) {
  // A community id wins over family_context, which is then ignored. The test is for presence, so
  // an empty id still gives a cohort.
  if (community_id) return cohort(*community_id);
  return family_context ? family() : self_only();
}

std::string_view cohort_scope_label(const std::optional<CohortScope>& scope) noexcept {
  if (!scope) return "federation";
  switch (scope->kind) {
    case CohortScope::Kind::Public:
      return "public";
    case CohortScope::Kind::SelfOnly:
      return "self";
    case CohortScope::Kind::Family:
      return "family";
    case CohortScope::Kind::Cohort:
      return "cohort";
  }
  return "federation";  // not a declared kind: no scope to name
}

}  // namespace fenra::records
