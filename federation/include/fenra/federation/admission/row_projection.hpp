#pragma once

// How far a federation row may be seen: the audience a row reaches, from its kind text (a
// `dimension` or an `attestation_type`), its cohort scope, the authority class the namespace
// registry gives the kind and whether the row is a retraction. The duty rule of admission holds
// a duty to the reach of the permission it names with it. Pure functions over the built-in
// registry: nothing is read from a store, nothing kept; any thread.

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

}  // namespace fenra::federation::admission
