#pragma once

// The field-conformance harness: for each envelope field the persistence engine owns, a law
// about the field's processor is checked against the live code with fixed inputs, and every
// broken law is reported as a text. Pure: no engine, store or network; every call builds its
// inputs afresh and keeps nothing, so any thread may call it.
//
// The checks, in their fixed order (field, law):
//   cohort_scope     closed-set processor (crypto_tier) is total over every declared value
//   fresh_as_of      merge_rule = monotonic_max is a join semilattice
//   transform        the transform algebra is strictly total (every opcode returns)
//   deletion_window  the lifecycle breach judgment is total over every window state

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/federation/at_rest/crypto_tier.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/namespaces/deletion_window_watch.hpp"
#include "fenra/federation/write_scope/write_scope.hpp"
#include "fenra/records/transform_algebra.hpp"

namespace fenra::federation::namespaces {

// The merge rule `monotonic_max` of `fresh_as_of`: the later of the two instants.
base::Instant merge_floor(base::Instant a, base::Instant b) noexcept;

// The processors the harness holds to their laws. The defaults are the live ones; a test puts a
// faulty one in to see its law reported.
struct FieldProcessors {
  std::optional<write_scope::CohortScope> (*parse_scope)(std::string_view) =
      &write_scope::parse_cohort_scope;
  std::string_view (*scope_word)(write_scope::CohortScope) = &write_scope::cohort_scope_word;
  at_rest::ScopeClass (*scope_class)(write_scope::CohortScope) = &at_rest::scope_class;
  CryptoTier (*crypto_tier)(at_rest::ScopeClass) = &at_rest::crypto_tier;
  base::Instant (*merge_floor)(base::Instant, base::Instant) = &namespaces::merge_floor;
  void (*transform_totality)() = &records::check_transform_totality;
  DeletionWindowStatus (*deletion_window_status)(const base::json::Value&, bool, base::Instant) =
      &namespaces::deletion_window_status;
};

// Each check: its violation text, or none when the law holds.
std::optional<std::string> cohort_scope_violation(const FieldProcessors& processors);
std::optional<std::string> fresh_as_of_violation(const FieldProcessors& processors);
std::optional<std::string> transform_violation(const FieldProcessors& processors);
std::optional<std::string> deletion_window_violation(const FieldProcessors& processors);

// Every check in order, each violation as "{field}: {text}"; a failing check does not stop the
// later ones. Empty when every processor keeps its law.
std::vector<std::string> field_conformance(const FieldProcessors& processors);

// field_conformance of the live processors.
std::vector<std::string> persist_field_conformance();

}  // namespace fenra::federation::namespaces
