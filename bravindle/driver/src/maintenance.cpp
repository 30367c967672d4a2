/*
 * Drops expired blackhole entries, tunnels and old tunnel paths from the engine's tables. Both
 * sweeps pass the same time gate, which keeps its state in the caller's `last_run`. Each sweep
 * therefore needs a `last_run` of its own: with a shared one, the first to run would hold back the
 * other.
 */
#include "maintenance.hpp"

#include <vector>

#include "bravindle/core/types.hpp"
#include "fenra/base/log.hpp"

namespace bravindle::driver::detail {
namespace {
namespace log = fenra::base::log;
constexpr std::string_view kTarget = "bravindle_core::transport";

// Clamps instead of wrapping, so a huge stamp plus an age stays in the far future.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

bool due(std::optional<std::uint64_t>& last_run, std::uint64_t now_ms) {
  if (last_run && now_ms < sat_add(*last_run, kExpiryEveryMs)) return false;
  last_run = now_ms;
  return true;
}

}  // namespace

void expire_blackholes(TransportEngine& engine, std::optional<std::uint64_t>& last_run,
                       std::uint64_t now_ms, double now_wall) {
  if (!due(last_run, now_ms)) return;
  std::uint64_t removed = 0;
  for (auto it = engine.blackholed_identities.begin(); it != engine.blackholed_identities.end();) {
    if (it->second.until && now_wall > *it->second.until) {
      log::debug(kTarget, "Removed expired blackhole entry", {{"identity", to_hex(it->first)}});
      it = engine.blackholed_identities.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (removed > 0) log::info(kTarget, "Removed expired blackholed identities", {{"count", removed}});
}

void cull_tunnels(TransportEngine& engine, std::optional<std::uint64_t>& last_run,
                  std::uint64_t now_ms) {
  if (!due(last_run, now_ms)) return;
  // Ids are collected first and erased after the loop, because erasing inside the range-for would
  // invalidate its iterator.
  std::vector<Hash32> expired;
  for (auto& [id, tunnel] : engine.tunnels) {
    if (tunnel.expires < now_ms) {
      expired.push_back(id);
      continue;
    }
    std::erase_if(tunnel.paths, [&](const auto& kv) {
      return sat_add(kv.second.associated_at, kTunnelPathAgeMs) < now_ms;
    });
  }
  for (const auto& id : expired) {
    engine.tunnels.erase(id);
    // Without this, interfaces would keep pointing at a tunnel that is gone.
    std::erase_if(engine.interface_tunnels, [&](const auto& kv) { return kv.second == id; });
  }
}

}  // namespace bravindle::driver::detail
