#include "boot/rng_verdict.hpp"

#include <mutex>
#include <string>

#include "fenra/base/log.hpp"

namespace fenra::server::boot {

records::RngHealthOutcome rng_health_outcome(
    const std::optional<crypto::RngHealthFailure>& failure) {
  if (!failure) return records::rng_health_outcome::Healthy{};
  // The test name is one of the source's static names, so the view outlives the outcome.
  return records::rng_health_outcome::Failed{failure->test, failure->detail};
}

void log_rng_verdict(const records::RngHealthOutcome& outcome) {
  base::log::info("fenra_server", "RNG SP 800-90B startup health-check armed (#283)",
                  {{"verdict", records::debug_text(outcome)}});
}

void announce_rng_verdict() {
  static std::once_flag once;
  std::call_once(
      once, [] { log_rng_verdict(rng_health_outcome(crypto::run_rng_startup_health_check())); });
}

}  // namespace fenra::server::boot
