/*
 * Maps each deviation metric to an event type word and the payload member that holds its value,
 * the override rate being read from a flag.
 */
#include "fenra/store/trace_analytics.hpp"

namespace fenra::store::trace {

MetricSource metric_source(DeviationMetric metric) noexcept {
  switch (metric) {
    case DeviationMetric::CsdmaPlausibility:
      return {"DMA_RESULTS", "csdma_plausibility_score"};
    case DeviationMetric::DsdmaDomainAlignment:
      return {"DMA_RESULTS", "dsdma_domain_alignment"};
    case DeviationMetric::IdmaKEff:
      return {"IDMA_RESULT", "idma_k_eff"};
    case DeviationMetric::IdmaCorrelationRisk:
      return {"IDMA_RESULT", "idma_correlation_risk"};
    // Leaves the switch for the last return, which also answers for a value outside the
    // enumerators.
    case DeviationMetric::ConscienceOverrideRate:
      break;
  }
  return {"CONSCIENCE_RESULT", "action_was_overridden"};
}

}  // namespace fenra::store::trace
