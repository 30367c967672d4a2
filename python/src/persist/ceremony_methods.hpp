#pragma once

// The C++ functions named in the `call` column of persist_engine_ceremonies.toml (called with
// the handle first): deferral reports and creation ceremonies, run in the lens_service frame.
// Each decodes its documents, status words and instants with the interpreter lock held (a value
// error, "DeferralReport decode: {reason}" and the like), then runs one store operation of the
// engine's backend with the lock released; a store failure is raised by its code token with its
// display text.

#include <cstdint>
#include <optional>
#include <string>

#include "binding/frame_lens.hpp"
#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

// ClaimResult JSON: {"outcome":...,"report":{...}}, the row as stored.
std::string deferral_record(engine::EngineHandle& h, const std::string& report_json);
// None when no report has that id.
std::optional<std::string> deferral_get(engine::EngineHandle& h, const std::string& message_id);
// The unresolved reports the DeferralFilter JSON selects, newest first, as a JSON array.
std::string deferral_list_active(engine::EngineHandle& h, const std::string& filter_json,
                                 std::int64_t limit);
// resolved_at is parsed before the store is touched; false when no report has that id.
bool deferral_resolve(engine::EngineHandle& h, const std::string& message_id,
                      const std::string& resolved_at,
                      const std::optional<std::string>& resolution_notes);

// ClaimResult JSON: {"ceremony":{...},"outcome":...}, the row as stored.
std::string ceremony_record(engine::EngineHandle& h, const std::string& ceremony_json);
// None when no ceremony has that id.
std::optional<std::string> ceremony_get(engine::EngineHandle& h, const std::string& ceremony_id);
// The ceremonies the CeremonyFilter JSON selects, newest first, as a JSON array.
std::string ceremony_list(engine::EngineHandle& h, const std::string& filter_json,
                          std::int64_t limit);
// The status word is matched before the store is touched; false when no ceremony has that id.
bool ceremony_update_status(engine::EngineHandle& h, const std::string& ceremony_id,
                            const std::string& new_status);

}  // namespace fenra::py::persist_engine
