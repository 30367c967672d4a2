#pragma once

// The restrictions a scoped delegation walk may put on the "delegates_to" rows it follows as
// edges, besides their scope: an instant at which the edge must be live, the one cohort it must
// belong to, and validity windows one of which must hold its assertion. The predicates read the
// row and nothing else. Pure; any thread.

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::records {

// Closed at `start`, open at `end`; no end leaves it open.
struct DelegationWindow {
  base::Instant start;
  std::optional<base::Instant> end;

  bool operator==(const DelegationWindow&) const = default;
};

struct DelegationEdgeFilter {
  // The edge must be asserted at or before this instant and not have expired by it.
  std::optional<base::Instant> at;
  // An edge whose envelope names a cohort target must name this one; aliases that disagree
  // name no one cohort and never pass. An edge that names none passes.
  std::optional<std::string> cohort;
  // The edge's `asserted_at` must lie in one of these; an empty list admits no edge.
  std::optional<std::vector<DelegationWindow>> windows;

  bool operator==(const DelegationEdgeFilter&) const = default;
};

// The `at` and `cohort` restrictions.
bool edge_live_in_cohort(const DelegationEdgeFilter& filter, const Attestation& edge);

// The `windows` restriction.
bool edge_in_windows(const DelegationEdgeFilter& filter, const Attestation& edge);

}  // namespace fenra::records
