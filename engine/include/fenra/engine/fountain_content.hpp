#pragma once

// The engine's fountain content doors: a unit (a signed manifest and its symbols) admitted and
// stored in the engine's store, and read back with every held symbol checked again against the
// signed hashes. Both take and give JSON text; the store work runs through EngineHandle::run.
//
// Errors: EngineError kInvalidArgument for an argument that does not decode ("decode
// manifest_json: {reader message}", "decode symbols_json: {reader message}"); the store's
// StoreError unchanged otherwise (kFountainAdmit with the refusal's token in code(),
// kFountainIntegrity, kBackend); the engine's own usability errors first.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/engine/engine.hpp"

namespace fenra::engine {

// Decodes both arguments (the manifest first), then the backend's put: admission, then one
// transaction. Nothing is written on any failure.
void put_fountain_content(const EngineHandle& engine, std::string_view manifest_json,
                          std::string_view symbols_json);

// The read object as compact JSON with every object's members in key order: `manifest`,
// `min_viable_symbols`, `n_source`, `present`, `state` ("full", "partial", "envelope_only") and,
// except for envelope_only, `symbols` ascending by symbol_id. None when no manifest is stored
// under (content_id, corpus_kind).
std::optional<std::string> get_fountain_content(const EngineHandle& engine,
                                                std::string_view content_id,
                                                std::string_view corpus_kind);

}  // namespace fenra::engine
