/*
 * Turns trace summaries into the numbers behind a capacity score. Each summary becomes a feature
 * row, the rows are reduced to the eigenvalues of their correlation matrix, and two effective
 * dimension counts come from how evenly those eigenvalues share the total. The gate scales one
 * count into a score from 0 to 1, and the coalescing bucket widens with how long that score has
 * stood.
 */
#include "loops/scoring/n_eff.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "fenra/store/common/read_query/pages.hpp"

namespace fenra::server::loops::scoring {

namespace {

// An absent flag stays absent, so imputation fills it with the column mean instead of counting it
// as false.
std::optional<double> flag(const std::optional<bool>& value) {
  if (!value) return std::nullopt;
  return *value ? 1.0 : 0.0;
}

bool observed(const std::optional<double>& value) { return value && std::isfinite(*value); }

}  // namespace

// The positions are a contract: usable() reads slots 0 and 2 by index.
FeatureRow feature_row(const store::read_query::TraceSummary& s) {
  return {s.csdma_plausibility_score, s.dsdma_domain_alignment,   s.idma_k_eff,
          s.idma_correlation_risk,    flag(s.idma_fragility_flag), flag(s.conscience_passed),
          flag(s.action_was_overridden), flag(s.entropy_passed),  flag(s.coherence_passed),
          flag(s.optimization_veto_passed), flag(s.epistemic_humility_passed)};
}

bool usable(const FeatureRow& row) { return row[0].has_value() || row[2].has_value(); }

std::vector<double> jacobi_eigenvalues(std::vector<double> c, std::size_t k) {
  auto at = [&](std::size_t i, std::size_t j) -> double& { return c[i * k + j]; };
  if (k == 1) return {at(0, 0)};
  double total = 0;
  for (double v : c) total += std::fabs(v);
  // The limit grows with the matrix's absolute sum, and the floor of 1 stops it shrinking for
  // small matrices.
  const double tolerance = 1e-12 * std::max(total, 1.0);
  constexpr double kTiny = std::numeric_limits<double>::epsilon();  // 2^-52
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0;
    for (std::size_t p = 0; p + 1 < k; ++p) {
      for (std::size_t q = p + 1; q < k; ++q) off += 2 * at(p, q) * at(p, q);
    }
    if (std::sqrt(off) <= tolerance) break;
    for (std::size_t p = 0; p + 1 < k; ++p) {
      for (std::size_t q = p + 1; q < k; ++q) {
        const double apq = at(p, q);
        // Skipping near-zero entries also keeps the division by 2 * apq away from zero.
        if (std::fabs(apq) <= kTiny) continue;
        const double app = at(p, p);
        const double aqq = at(q, q);
        const double theta = (aqq - app) / (2 * apq);
        // Taking the root with |t| at most 1 keeps the rotation within 45 degrees. For [[1, 0.5],
        // [0.5, 1]] theta is 0, t is 1, cs and sn are about 0.707, and the diagonal becomes 0.5
        // and 1.5.
        const double t = std::copysign(1.0, theta) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double cs = 1 / std::sqrt(t * t + 1);
        const double sn = t * cs;
        for (std::size_t r = 0; r < k; ++r) {
          if (r == p || r == q) continue;
          const double a = at(r, p);
          const double b = at(r, q);
          at(r, p) = at(p, r) = cs * a - sn * b;
          at(r, q) = at(q, r) = sn * a + cs * b;
        }
        at(p, p) = sn * sn * aqq + (cs * cs * app - 2 * sn * cs * apq);
        at(q, q) = cs * cs * aqq + (sn * sn * app + 2 * sn * cs * apq);
        // Later rotations can make this entry nonzero again, which is why sweeps repeat.
        at(p, q) = at(q, p) = 0;
      }
    }
  }
  std::vector<double> values(k);
  for (std::size_t i = 0; i < k; ++i) values[i] = at(i, i);
  return values;
}

Dimensionality effective_dimensionality(const std::vector<FeatureRow>& rows) {
  Dimensionality out;
  const std::size_t n = rows.size();
  out.sample_size = n;
  if (n == 0) return out;
  // Imputation: each feature's mean over its observed values, 0 with none.
  std::vector<std::array<double, kFeatureCount>> x(n);
  for (std::size_t j = 0; j < kFeatureCount; ++j) {
    double sum = 0;
    std::size_t count = 0;
    for (const FeatureRow& row : rows) {
      if (observed(row[j])) sum += *row[j], ++count;
    }
    const double mean = count > 0 ? sum / static_cast<double>(count) : 0.0;
    for (std::size_t i = 0; i < n; ++i) x[i][j] = observed(rows[i][j]) ? *rows[i][j] : mean;
  }
  const double d = n > 1 ? static_cast<double>(n - 1) : 1.0;
  std::array<double, kFeatureCount> mu{};
  std::array<double, kFeatureCount> sd{};
  std::vector<std::size_t> active;
  for (std::size_t j = 0; j < kFeatureCount; ++j) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += x[i][j];
    mu[j] = sum / static_cast<double>(n);
    double squares = 0;
    for (std::size_t i = 0; i < n; ++i) squares += (x[i][j] - mu[j]) * (x[i][j] - mu[j]);
    sd[j] = std::sqrt(squares / d);
    // Near-constant columns are dropped because z divides by sd. A column with nothing observed is
    // all zeros and goes too; a single row leaves no column active, so both counts stay 0.
    if (sd[j] > 1e-9) active.push_back(j);
  }
  const std::size_t k = active.size();
  out.feature_dim = k;
  if (k == 0) return out;
  std::vector<std::vector<double>> z(n, std::vector<double>(k));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t a = 0; a < k; ++a) z[i][a] = (x[i][active[a]] - mu[active[a]]) / sd[active[a]];
  }
  std::vector<double> c(k * k);
  for (std::size_t a = 0; a < k; ++a) {
    for (std::size_t b = a; b < k; ++b) {
      double sum = 0;
      for (std::size_t i = 0; i < n; ++i) sum += z[i][a] * z[i][b];
      c[a * k + b] = c[b * k + a] = sum / d;
    }
  }
  out.eigenvalues = jacobi_eigenvalues(std::move(c), k);
  // Rounding can push a zero eigenvalue slightly below zero, which would distort the sums below.
  for (double& v : out.eigenvalues) v = std::max(v, 0.0);
  double total = 0;
  double squares = 0;
  for (double v : out.eigenvalues) total += v;
  for (double v : out.eigenvalues) squares += v * v;
  if (total <= 0) return out;
  // Eigenvalues 0.5 and 1.5 give 2 * 2 / 2.5 = 1.6; k equal ones give k.
  out.n_eff_pr = squares > 0 ? total * total / squares : 0.0;
  double entropy = 0;
  for (double v : out.eigenvalues) {
    const double p = v / total;
    // The 1e-30 keeps the log finite when p is 0, so that term adds nothing.
    entropy += p * std::log(p + 1e-30);
  }
  out.n_eff_h = std::exp(-entropy);
  return out;
}

double n_eff_gate(double n_eff_pr, std::uint64_t sample_size, std::uint32_t sample_gate,
                  double target_n_eff) {
  if (sample_size < sample_gate) return 0.0;
  if (!(target_n_eff > 0) || !std::isfinite(n_eff_pr)) return 0.0;
  return std::clamp(n_eff_pr / target_n_eff, 0.0, 1.0);
}

CoalescingBucket coalescing_bucket(std::optional<base::Instant> earliest_same_score,
                                   base::Instant now) {
  std::int64_t stood = 0;
  if (earliest_same_score) {
    // Whole seconds, truncated toward zero.
    const __int128 nanos = now.unix_nanos() - earliest_same_score->unix_nanos();
    stood = static_cast<std::int64_t>(nanos / 1'000'000'000);
  }
  CoalescingBucket bucket;
  // Buckets are hourly until the score has stood 6 hours, then 6 hours wide, then daily from 24
  // hours. With no earlier row, stood is 0 and the bucket is an hour.
  bucket.bucket_secs = stood < 21600 ? 3600 : stood < 86400 ? 21600 : 86400;
  const std::int64_t u = now.seconds;
  std::int64_t q = u / bucket.bucket_secs;
  if (u % bucket.bucket_secs != 0 && u < 0) --q;  // floor toward negative infinity
  // At second 100000 with hourly buckets q is 27, so the bucket starts at 97200 and is valid until
  // 702000.
  bucket.start = base::Instant{q * bucket.bucket_secs, 0};
  bucket.valid_until = base::Instant{bucket.start.seconds + 604800, 0};
  return bucket;
}

}  // namespace fenra::server::loops::scoring
