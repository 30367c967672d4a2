#include "boot/rng_verdict.hpp"

#include <mutex>
#include <string>

#include "fenra/base/log.hpp"
#include "fenra/crypto/rng.hpp"

namespace fenra::server::boot {

void announce_rng_verdict() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::optional<crypto::RngHealthFailure>& failure = crypto::run_rng_startup_health_check();
    if (!failure) {
      base::log::info("fenra_server", "RNG SP 800-90B startup health-check armed (#283)",
                      {base::log::Field("verdict")});
      return;
    }
    base::log::info("fenra_server", "RNG SP 800-90B startup health-check armed (#283)",
                    {{"verdict", std::string(failure->test) + ": " + failure->detail}});
  });
}

}  // namespace fenra::server::boot
