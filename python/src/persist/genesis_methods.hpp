#pragma once

// Genesis and rooting on the engine's own store (persist_engine_genesis.toml): baking an
// assembled genesis bundle, and a key's provenance chain back to its self-signed record.

#include <string>

#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

// The bake report JSON; the bundle's refusals raise ValueError beginning with
// "federation_genesis_bundle_invalid", store failures keep their own kinds.
std::string bake_assembled_genesis(engine::EngineHandle& h, const std::string& bundle_json);

// The chain as compact JSON text; a refusal of the walk raises LensQueryError
// "provenance_chain: {kind}: {rendering}".
std::string provenance_chain(engine::EngineHandle& h, const std::string& key_id);

}  // namespace fenra::py::persist_engine
