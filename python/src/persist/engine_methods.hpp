#pragma once

// The C++ functions named in the `call` column of persist_engine.toml (called with the handle
// first) and persist_module.toml.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/convert.hpp"

#include "fenra/engine/engine.hpp"

namespace fenra::py {

namespace persist_engine {
void close(engine::EngineHandle& h, bool force);
std::string_view close_blocking(engine::EngineHandle& h, double timeout_seconds, bool force);
engine::EngineHandle engine_handle(engine::EngineHandle& h);
std::optional<std::string> keyring_path(engine::EngineHandle& h);
std::string_view keyring_storage_kind(engine::EngineHandle& h);
std::optional<std::string> self_key_id(engine::EngineHandle& h);
// Computes over nothing but the build: no engine check, works on a closed engine.
PinnedManifestText envelope_vocabulary(engine::EngineHandle& h);
}  // namespace persist_engine

namespace persist_module {
std::string_view reset_engine(double timeout_seconds);
std::string_view engine_teardown_wait(double timeout_seconds);
std::size_t engine_teardowns_in_flight();
std::string namespace_manifest_version();
std::vector<std::string> persist_field_conformance();
std::string transform_algebra_hash();
}  // namespace persist_module

}  // namespace fenra::py
