#pragma once

// The C++ functions named in the `call` column of persist_engine_incidents.toml (called with the
// handle first): recording with deduplication, forward-only transitions, correlation and the
// tenant-scoped listing. Each decodes its JSON arguments first (a ValueError naming the record,
// nothing touched), then runs one operation of the engine's backend (SQLite or PostgreSQL); a
// store failure leaves these functions already converted (its code token chooses the class, its
// display text is the message).

#include <cstdint>
#include <optional>
#include <string>

#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

std::string incident_record(engine::EngineHandle& h, const std::string& incident_json);
void incident_transition(engine::EngineHandle& h, const std::string& transition_json);
std::string incident_list(engine::EngineHandle& h, const std::string& filter_json,
                          const std::optional<std::string>& cursor_json, std::int64_t limit);
std::string incident_correlate(engine::EngineHandle& h, const std::string& tenant_id,
                               const std::string& key);

}  // namespace fenra::py::persist_engine
