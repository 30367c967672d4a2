/*
 * Turns a cache mode, a sweep interval and a byte budget into a ReplicationConfig.
 * resolve_replication_config starts from the environment, lets a mode in EngineConfig replace
 * those settings whole, then lays the configured interval and budget on top. Unreadable
 * environment values are dropped quietly, while an unreadable mode or size in EngineConfig throws
 * EngineError. The order matters, because a mode applied later would wipe the overrides.
 */
#include "fenra/engine/cache_settings.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>

#include "ascii_text.hpp"
#include "fenra/base/text.hpp"
#include "fenra/engine/byte_size.hpp"
#include "fenra/engine/engine.hpp"
#include "trace/scrub_text.hpp"

namespace fenra::engine {

namespace {

constexpr std::uint32_t kProxySweepSeconds = 60;
constexpr std::uint64_t kProxyBudget = 104857600;    // 100 MiB
constexpr std::uint64_t kCacheBudget = 10737418240;  // 10 GiB

// A set variable whose value is text; a value that is not UTF-8 counts as not set.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !trace::is_valid_utf8(value)) return std::nullopt;
  // Copied at once, since later changes to the environment may invalidate the pointer from getenv.
  return std::string(value);
}

// Decimal digits after an optional '+', blanks around; none for anything else or above 2^32 - 1.
std::optional<std::uint32_t> parse_seconds(std::string_view text) {
  text = trim_ascii(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t seconds = 0;
  // from_chars takes no sign for an unsigned type, so "-5" and "+-5" fail, and the end check
  // rejects "60s". " +60 " gives 60.
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return seconds;
}

}  // namespace

std::optional<CacheSettings> parse_cache_mode(std::string_view text) {
  const std::string mode = ascii_lower(trim_ascii(text));
  if (mode == "proxy") return CacheSettings{CacheMode::kProxy, kProxySweepSeconds, kProxyBudget};
  // The zeros in these settings are not read: replication_config_for uses the interval just for
  // proxy and the budget just for proxy and cache.
  if (mode == "cache") return CacheSettings{CacheMode::kCache, 0, kCacheBudget};
  if (mode == "server") return CacheSettings{CacheMode::kServer, 0, 0};
  return std::nullopt;
}

std::optional<CacheSettings> cache_settings_from_env() {
  const std::optional<std::string> mode = variable("FENRA_PERSIST_CACHE_MODE");
  const std::optional<std::string> bytes = variable("FENRA_PERSIST_CACHE_BYTES");
  const std::optional<std::string> ttl = variable("FENRA_PERSIST_CACHE_TTL_SECONDS");
  if (!mode && !bytes && !ttl) return std::nullopt;
  // Without a mode, a size implies cache and a lone interval implies server, where the interval
  // has no effect. An unknown mode discards the size and interval as well.
  std::optional<CacheSettings> settings = parse_cache_mode(mode    ? *mode
                                                           : bytes ? "cache"
                                                                   : "server");
  if (!settings) return std::nullopt;
  if (ttl && settings->mode == CacheMode::kProxy) {
    if (const std::optional<std::uint32_t> seconds = parse_seconds(*ttl)) {
      settings->sweep_interval_seconds = *seconds;
    }
  }
  if (bytes && settings->mode != CacheMode::kServer) {
    try {
      settings->budget_bytes = parse_byte_size(*bytes);
    } catch (const EngineError&) {
      // An unreadable size keeps the mode's budget.
    }
  }
  return settings;
}

ReplicationConfig replication_config_for(const std::optional<CacheSettings>& settings) {
  ReplicationConfig config;
  if (!settings) return config;
  switch (settings->mode) {
    case CacheMode::kProxy:
      config.storage_budget_bytes = settings->budget_bytes;
      config.steady_state_utilization = 0.5;
      config.half_life_days = 0.5;
      // Keeps the sweep between 1 and 30 seconds: the proxy default of 60 becomes 30, and 0
      // becomes 1.
      config.sweep_interval_seconds =
          std::clamp<std::uint64_t>(settings->sweep_interval_seconds, 1, 30);
      break;
    case CacheMode::kCache:
      config.storage_budget_bytes = settings->budget_bytes;
      break;
    case CacheMode::kServer:
      config.half_life_days = 90.0;
      config.sweep_interval_seconds = 300;
      break;
  }
  return config;
}

ReplicationConfig resolve_replication_config(const EngineConfig& config) {
  std::optional<CacheSettings> settings = cache_settings_from_env();
  if (config.cache_mode) {
    settings = parse_cache_mode(*config.cache_mode);
    if (!settings) {
      throw EngineError(
          EngineError::Kind::kInvalidArgument,
          "invalid cache_mode " +
              base::quoted_debug(*config.cache_mode, base::DebugEscapes::kUnicodeControls) +
              " (expected proxy|cache|server)");
    }
  }
  // Outside proxy mode the configured interval is ignored without an error.
  if (config.cache_ttl_seconds && settings && settings->mode == CacheMode::kProxy) {
    settings->sweep_interval_seconds = *config.cache_ttl_seconds;
  }
  if (config.max_cache_bytes) {
    std::uint64_t budget = 0;
    try {
      budget = parse_byte_size(*config.max_cache_bytes);
    } catch (const EngineError& e) {
      throw EngineError(EngineError::Kind::kInvalidArgument,
                        std::string("max_cache_bytes: ") + e.what());
    }
    // A budget alone selects cache mode. In server mode the text is still parsed, so a bad size
    // throws, but the budget itself goes unused.
    if (!settings) settings = CacheSettings{CacheMode::kCache, 0, budget};
    settings->budget_bytes = budget;
  }
  return replication_config_for(settings);
}

}  // namespace fenra::engine
