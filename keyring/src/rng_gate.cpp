#include "fenra/keyring/rng_gate.hpp"

#include <fmt/format.h>

#include "fenra/crypto/rng.hpp"
#include "fenra/keyring/error.hpp"

namespace fenra::keyring {

void ensure_rng_healthy() {
  // The latch is checked before the outcome so that only the caller whose call ran the test
  // (or raced it) sees the detailed text; once the test has failed, everyone gets the short one.
  if (crypto::rng_health_latch() == crypto::RngLatch::Failed) {
    throw KeyringError::key_generation_failed(
        "RNG health latch is FAILED; refusing to mint key material");
  }
  const auto& failure = crypto::run_rng_startup_health_check();
  if (failure) {
    throw KeyringError::key_generation_failed(fmt::format(
        "SP 800-90B startup health check FAILED ({}: {}); refusing to mint key material",
        failure->test, failure->detail));
  }
}

}  // namespace fenra::keyring
