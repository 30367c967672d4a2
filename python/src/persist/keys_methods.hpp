#pragma once

// The C++ functions named in the `call` column of persist_engine_keys.toml (called with the
// handle first): the key registration history, the canonical servers with their bootstrap dial
// set, and the node's local identity aggregate.

#include <optional>
#include <string>

#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

std::string list_key_registration_history(engine::EngineHandle& h, const std::string& key_id);

bool is_canonical(engine::EngineHandle& h, const std::string& key_id);
std::string list_canonical_servers(engine::EngineHandle& h);
std::string canonical_bootstrap_hints(engine::EngineHandle& h);

std::string local_identity_aggregate(engine::EngineHandle& h,
                                     const std::optional<std::string>& transport_x25519_b64,
                                     const std::optional<std::string>& transport_ed25519_b64);

}  // namespace fenra::py::persist_engine
