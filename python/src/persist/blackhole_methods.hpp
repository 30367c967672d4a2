#pragma once

// The blackhole rule doors of fenra_persist.Engine (persist_engine_blackholes.toml), in the
// engine_runtime frame. A timestamp argument is read as RFC 3339 before any store work: one
// that does not read raises ValueError "until_iso parse: " or "now_iso parse: " with the
// parser's reason. The directory's refusals reach Python through federation_error_to_py: a
// wrong identity hash length as ValueError "federation_invalid_argument", a database failure
// as RuntimeError "federation_backend" (the detail goes to the WARN event only).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

void blackhole_upsert(engine::EngineHandle& h, const std::vector<std::uint8_t>& identity_hash,
                      const std::optional<std::string>& until_iso,
                      const std::optional<std::string>& reason);
void blackhole_remove(engine::EngineHandle& h, const std::vector<std::uint8_t>& identity_hash);
std::string blackhole_list_json(engine::EngineHandle& h);
void blackhole_record_hit(engine::EngineHandle& h, const std::vector<std::uint8_t>& identity_hash);
std::uint64_t blackhole_prune_expired_iso(engine::EngineHandle& h, const std::string& now_iso);

}  // namespace fenra::py::persist_engine
