#pragma once

// How far a federation row may be seen: the audience a row reaches, from its kind text (a
// `dimension` or an `attestation_type`), its cohort scope, the authority class the namespace
// registry gives the kind and whether the row is a retraction. The duty rule of admission holds
// a duty to the reach of the permission it names with it. Pure functions over the built-in
// registry: nothing is read from a store, nothing kept; any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "fenra/federation/namespaces/registry.hpp"

namespace fenra::federation::admission {

// In stored-code order. Two `Cohort` projections at different cohort scopes are not equal reach:
// the audience is the row's own roster.
enum class Projection { SelfOwn, Cohort, Global, CapabilityInfraServe, Subject };

// "SelfOwn", "Cohort", "Global", "Capability(InfraServe)", "Subject".
std::string_view projection_text(Projection projection);

// The reach of a row of kind `kind_text` at `cohort_scope` (words matched exactly; an unknown
// word reads as "community"); `authority` is the registry's class of the kind
// (namespaces::EmissionKind: build manifest, substrate self-report, or every other class).
Projection projection_for(std::string_view kind_text, std::string_view cohort_scope,
                          namespaces::EmissionKind authority, bool retraction);

// projection_for with the authority class the registry resolves for `kind_text`.
Projection row_projection(std::string_view kind_text, std::string_view cohort_scope,
                          bool retraction);

// The lower-case name reports and refusal reasons carry: "self_own", "cohort", "global",
// "capability", "subject".
std::string_view projection_name(Projection projection);

// What is projected: one of four plain kinds (tags 0 to 3, carrying nothing), or a row of a
// dimension (tag 4), classed by its dimension text. The view must outlive the call.
struct ProjectionKind {
  std::uint8_t tag = 0;
  std::string_view dimension;  // tag 4 only
};
// The kind a held fountain content unit (a blob holding) is projected as.
inline constexpr ProjectionKind kHeldContentKind{2, {}};
inline constexpr std::uint8_t kDimensionKindTag = 4;

// The one rule of how far an item reaches, for every caller that decides who may receive it.
// `authority_class` is the caller's authority byte: 1 (an infrastructure publisher, or the
// registry's build-manifest class) and 2 (the substrate self-report class) widen; every other
// value is a plain producer. A `structural` item (a recants, supersedes or withdraws row) follows
// its kind alone, whatever its scope. Pure: allocates nothing.
Projection classify_scope_crossing(const ProjectionKind& kind, std::string_view cohort_scope,
                                   std::uint8_t authority_class, bool structural);

}  // namespace fenra::federation::admission
