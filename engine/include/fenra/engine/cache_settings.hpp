#pragma once

// The blob cache's settings: the three cache modes with their profiles, the cache variables of
// the environment, and the replication configuration a new engine starts with.
//
//   proxy   a small budget (100 MiB), a short sweep interval (60 s, clamped to 1..30 s in the
//           configuration) and fast score decay (half-life 0.5 days, utilization 0.5)
//   cache   a bounded budget (10 GiB by default), utilization 0.92, half-life 30 days, 60 s
//   server  no budget: nothing is evicted for size; half-life 90 days, 300 s
//   (none)  as server for the budget, otherwise the cache values
//
// Environment (read at construction; an unset variable or one that is not valid UTF-8 counts as
// not set; an unknown mode voids all three, other invalid values are ignored one by one):
//   FENRA_PERSIST_CACHE_MODE          proxy | cache | server (any case, blanks around)
//   FENRA_PERSIST_CACHE_BYTES         a byte size; implies cache mode when no mode is named
//   FENRA_PERSIST_CACHE_TTL_SECONDS   whole seconds, proxy mode only
// A cache_mode argument replaces the environment's settings whole.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace fenra::engine {

struct EngineConfig;

inline constexpr std::uint64_t kUnboundedStorageBudget = std::numeric_limits<std::uint64_t>::max();

enum class CacheMode : std::uint8_t { kProxy = 0, kCache = 1, kServer = 2 };

struct CacheSettings {
  CacheMode mode = CacheMode::kServer;
  std::uint32_t sweep_interval_seconds = 0;  // proxy only
  std::uint64_t budget_bytes = 0;            // proxy and cache
  bool operator==(const CacheSettings&) const = default;
};

// The engine's replication configuration, replaced whole by its setters.
struct ReplicationConfig {
  double trust_threshold = 0.0;
  std::uint64_t storage_budget_bytes = kUnboundedStorageBudget;
  double steady_state_utilization = 0.92;
  double half_life_days = 30.0;
  std::uint64_t sweep_interval_seconds = 60;
  // Not read by the engine; setters carry it over unchanged.
  std::uint32_t reserved = 0;
  bool operator==(const ReplicationConfig&) const = default;
};

// The profile of a mode name after trimming and ASCII lower-casing; none for another name.
std::optional<CacheSettings> parse_cache_mode(std::string_view text);

// Settings from the three cache variables; none when none is set or the mode is unknown.
std::optional<CacheSettings> cache_settings_from_env();

// The configuration of `settings` (none: no mode at all); trust threshold 0.0.
ReplicationConfig replication_config_for(const std::optional<CacheSettings>& settings);

// The environment, then the cache_mode, cache_ttl_seconds and max_cache_bytes arguments.
// Throws EngineError kInvalidArgument "invalid cache_mode {quoted} (expected
// proxy|cache|server)" or "max_cache_bytes: invalid byte size {quoted}: {reason}".
ReplicationConfig resolve_replication_config(const EngineConfig& config);

}  // namespace fenra::engine
