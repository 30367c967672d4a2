#pragma once

// The arithmetic of the capacity score: eleven features per trace summary, the effective
// dimensionality of their correlation (participation ratio and entropy effective rank, from a
// cyclic Jacobi eigen-solve), the n_eff gate that maps it to a score, and the coalescing bucket
// of an unchanged score. Pure functions over 64-bit floats with their sums in the stated orders,
// so that a re-computation elsewhere gives the same figures; safe from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "fenra/base/instant.hpp"

namespace fenra::store::read_query {
struct TraceSummary;
}

namespace fenra::server::loops::scoring {

inline constexpr std::size_t kFeatureCount = 11;
using FeatureRow = std::array<std::optional<double>, kFeatureCount>;

// The candidate row of one summary, in feature order; booleans as 1.0 and 0.0.
FeatureRow feature_row(const store::read_query::TraceSummary& summary);
// A row is usable when feature 0 or feature 2 is present.
bool usable(const FeatureRow& row);

struct Dimensionality {
  std::uint64_t sample_size = 0;
  std::uint64_t feature_dim = 0;
  double n_eff_pr = 0;
  double n_eff_h = 0;
  std::vector<double> eigenvalues;  // of the active features' correlation, negatives set to 0
};

// Over usable rows (at least one): imputation by column means of the observed (present and
// finite) values, sample deviations (divisor n - 1, or 1 for n = 1), the features whose
// deviation exceeds 1e-9, their correlation and its eigenvalues.
Dimensionality effective_dimensionality(const std::vector<FeatureRow>& rows);

// The eigenvalues of the symmetric k x k matrix `c` (row-major) by the cyclic Jacobi method,
// diagonal order, negatives kept.
std::vector<double> jacobi_eigenvalues(std::vector<double> c, std::size_t k);

// The n_eff gate: 0 below `sample_gate` usable rows; otherwise n_eff_pr / target_n_eff, full
// (1) from target_n_eff on.
double n_eff_gate(double n_eff_pr, std::uint64_t sample_size, std::uint32_t sample_gate,
                  double target_n_eff);

struct CoalescingBucket {
  std::int64_t bucket_secs = 3600;
  base::Instant start;
  base::Instant valid_until;
};
// From the earliest same-score asserted_at (none: the score stands nowhere) and now.
CoalescingBucket coalescing_bucket(std::optional<base::Instant> earliest_same_score,
                                   base::Instant now);

}  // namespace fenra::server::loops::scoring
