/*
 * Runs a projection twice and compares the results, so that one whose answer changes between calls
 * is caught. Equal results give nullopt; different ones give a text holding both, which is also
 * logged as a warning. The row check only wraps the row projection in a callable and passes it to
 * the general check.
 */
#include "fenra/edge/replication/projection_check.hpp"

#include "fenra/base/log.hpp"

namespace fenra::edge::replication {

namespace {
constexpr std::string_view kTarget = "fenra_edge::replication::bridge";
}

std::optional<std::string> check_projection_determinism(
    std::string_view record, const std::function<federation::admission::Projection()>& project) {
  // The callable runs twice for each check, so a side effect in it happens twice.
  const federation::admission::Projection first = project();
  const federation::admission::Projection second = project();
  if (first == second) return std::nullopt;
  std::string violation = "per-record projection for " + std::string(record) +
                          " is non-deterministic (" +
                          std::string(federation::admission::projection_text(first)) + " vs " +
                          std::string(federation::admission::projection_text(second)) + ")";
  base::log::warn(kTarget, violation, {{"record", record}});
  return violation;
}

std::optional<std::string> check_row_projection_determinism(std::string_view dimension,
                                                            std::string_view cohort_scope) {
  return check_projection_determinism(dimension, [&] {
    return federation::admission::row_projection(dimension, cohort_scope, false);
  });
}

}  // namespace fenra::edge::replication
