/*
 * Converts the arguments of the blackhole rule calls to engine types and forwards each call to the
 * engine. Timestamps are parsed before the engine is entered, while identity hashes pass through
 * with no length check here.
 */
#include "persist/blackhole_methods.hpp"

#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/engine/blackhole_rules.hpp"
#include "persist/instant_argument.hpp"

namespace fenra::py::persist_engine {

void blackhole_upsert(engine::EngineHandle& h, const std::vector<std::uint8_t>& identity_hash,
                      const std::optional<std::string>& until_iso,
                      const std::optional<std::string>& reason) {
  std::optional<base::Instant> until;
  // Presence decides, not content: an empty string is still parsed, and only an absent value
  // leaves the rule's until unset.
  if (until_iso) until = instant_argument("until_iso", *until_iso);
  std::optional<std::string_view> annotation;
  // The view borrows the caller's string, which outlives the engine call below.
  if (reason) annotation = *reason;
  engine::blackhole_upsert(h, identity_hash, until, annotation);
}

void blackhole_remove(engine::EngineHandle& h, const std::vector<std::uint8_t>& identity_hash) {
  engine::blackhole_remove(h, identity_hash);
}

std::string blackhole_list_json(engine::EngineHandle& h) { return engine::blackhole_list_json(h); }

void blackhole_record_hit(engine::EngineHandle& h, const std::vector<std::uint8_t>& identity_hash) {
  engine::blackhole_record_hit(h, identity_hash);
}

std::uint64_t blackhole_prune_expired_iso(engine::EngineHandle& h, const std::string& now_iso) {
  return engine::blackhole_prune_expired(h, instant_argument("now_iso", now_iso));
}

}  // namespace fenra::py::persist_engine
