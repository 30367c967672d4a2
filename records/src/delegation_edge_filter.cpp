/*
 * Decides whether one delegation edge passes a filter's instant, cohort and time windows, where a
 * criterion that is not set lets the edge through.
 */
#include "fenra/records/delegation_edge_filter.hpp"

#include <algorithm>

#include "fenra/records/cohort_target.hpp"

namespace fenra::records {

bool edge_live_in_cohort(const DelegationEdgeFilter& filter, const Attestation& edge) {
  if (filter.at) {
    // The live span is half-open: an edge asserted at 10:00 and expiring at 11:00 passes at 10:00
    // and fails at 11:00.
    if (*filter.at < edge.asserted_at) return false;
    if (edge.expires_at && !(*filter.at < *edge.expires_at)) return false;
  }
  if (!filter.cohort) return true;
  try {
    const std::optional<std::string> target = cohort_target_of_payload(edge.attestation_envelope);
    // An edge that names no target passes for whichever cohort is asked.
    return !target || *target == *filter.cohort;
  } catch (const CohortTargetError&) {
    return false;
  }
}

bool edge_in_windows(const DelegationEdgeFilter& filter, const Attestation& edge) {
  if (!filter.windows) return true;
  return std::any_of(filter.windows->begin(), filter.windows->end(),
                     [&](const DelegationWindow& window) {
                       return !(edge.asserted_at < window.start) &&
                              (!window.end || edge.asserted_at < *window.end);
                     });
}

}  // namespace fenra::records
