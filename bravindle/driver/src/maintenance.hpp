#pragma once

// The once-a-minute expiries the core tick runs with the core locked: blackholed identities
// whose wall-clock expiry has passed, and tunnels that expired or hold paths older than eight
// hours. Each runs when at least a minute of core time has passed since its last run (or on its
// first call) and records the run in `last_run`.

#include <cstdint>
#include <optional>

#include "bravindle/core/transport.hpp"

namespace bravindle::driver::detail {

inline constexpr std::uint64_t kExpiryEveryMs = 60000;
inline constexpr std::uint64_t kTunnelPathAgeMs = 28'800'000;

// `now_wall`: seconds since the Unix epoch; an entry expires once `now_wall` is past its expiry.
void expire_blackholes(TransportEngine& engine, std::optional<std::uint64_t>& last_run,
                       std::uint64_t now_ms, double now_wall);
void cull_tunnels(TransportEngine& engine, std::optional<std::uint64_t>& last_run,
                  std::uint64_t now_ms);

}  // namespace bravindle::driver::detail
