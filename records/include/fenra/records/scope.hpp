#pragma once

// The two scopes an edge envelope may declare: its audience (`CohortScope`) and its key boundary
// (`KeyBoundaryScope`). Both travel as optional envelope members and are covered by the
// envelope's signatures. The audience gate that acts on a cohort scope lives with the edge's
// dispatch; these are the plain values.
//
// The edge's cohort scope is not the record-level cohort scope word of the stores (self, family,
// community, ...): the two never share a wire position.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace fenra::records {

struct CohortScope {
  enum class Kind {
    Public,    // federation-wide publication; only ever chosen explicitly
    SelfOnly,  // the publisher's own owner-bound nodes
    Family,    // holders of the sender's family
    Cohort,    // holders of the community `cohort_id`
  };

  Kind kind = Kind::Public;
  std::string cohort_id;  // Cohort only; any text, the empty one included

  static CohortScope public_scope() { return {Kind::Public, {}}; }
  static CohortScope self_only() { return {Kind::SelfOnly, {}}; }
  static CohortScope family() { return {Kind::Family, {}}; }
  static CohortScope cohort(std::string id) { return {Kind::Cohort, std::move(id)}; }

  // The scope for a stated audience: a community gives Cohort with its id, else a family context
  // gives Family, else SelfOnly. Never Public: federation-wide publication must be asked for.
  static CohortScope default_for_audience(const std::optional<std::string>& community_id,
                                          bool family_context);

  bool operator==(const CohortScope&) const = default;
};

struct KeyBoundaryScope {
  enum class Kind { Process, Tenant, Channel, Cohort, DataClass };

  Kind kind = Kind::Process;
  // The tenant, channel, cohort or data-class label of the variants that carry one; empty for
  // Process. Any text, the empty one included.
  std::string id;

  bool operator==(const KeyBoundaryScope&) const = default;
};

// The one-word label of an envelope's cohort scope for log events: "federation" when there is
// none, else the variant's wire word ("public", "self", "family", "cohort"; never the id).
std::string_view cohort_scope_label(const std::optional<CohortScope>& scope) noexcept;

}  // namespace fenra::records
