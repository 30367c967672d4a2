#pragma once

// The delegation readers (persist_engine_reach.toml): the delegates_to edges that end at a key,
// and scoped delegation reachability: whether an issuer reaches a target
// through a chain of delegates_to edges that each carry a scope, within a depth cap of at most
// 16, as a bool or as the verdict token that says why not.

#include <cstdint>
#include <string>

#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

// The stored delegates_to attestations naming key_id as recipient, newest first, as a compact
// JSON array; a writer's fault is a ValueError "delegations_to serialize: {cause}".
std::string delegations_to_json(engine::EngineHandle& h, const std::string& key_id);

// True when the chain exists; a failing directory read reaches Python as its FederationError.
bool reachable_under_scope(engine::EngineHandle& h, const std::string& issuer_key_id,
                           const std::string& target_key_id, const std::string& scope,
                           std::uint64_t max_depth);

// One of "reachable", "retracted_at_root", "missing_scope", "signer_unreached",
// "substrate_unavailable", "no_trust_roots", "beyond_depth_cap"; a failing directory read is the
// token "substrate_unavailable", never an exception.
std::string reachable_under_scope_with_reasons(engine::EngineHandle& h,
                                               const std::string& issuer_key_id,
                                               const std::string& target_key_id,
                                               const std::string& scope,
                                               std::uint64_t max_depth);

}  // namespace fenra::py::persist_engine
