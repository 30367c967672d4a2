#pragma once

// What engine construction checks before it creates anything: a refusal here leaves no runtime,
// no database file, no key and no directory behind.

#include "fenra/engine/engine.hpp"

namespace fenra::engine {

// Every identifier that becomes part of a file name (signing_key_id, keystore_alias,
// local_key_id) is one harmless path component, every caller path (the connection string,
// identity_dir, the seed paths) holds no NUL byte (base::PathRuleError, the value escaped in
// the text); the identity arguments pair up; cache_mode names a mode and max_cache_bytes is a
// byte size; the host found no fault in the disk-pressure argument. Throws base::PathRuleError
// or EngineError kInvalidArgument.
void check_construction_inputs(const EngineConfig& config);

}  // namespace fenra::engine
