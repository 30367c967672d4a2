#pragma once

// The C++ functions named in the `call` column of persist_engine_registration.toml (called with the
// handle first).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/convert.hpp"
#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

// Mints and stores this node's self-signed key record from its LocalSigner (its key-store
// signer only when it has none); returns the record's key id, the derived one.
std::string register_self_federation_key(
    engine::EngineHandle& h, const std::string& identity_type, const std::string& identity_ref,
    const std::optional<std::string>& valid_until,
    const std::optional<std::string>& registration_envelope_json,
    const std::vector<std::string>& roles);

// Admits a key record assembled and hybrid-signed elsewhere: its registration proof is verified
// in full (both halves) before the directory's key write sees it.
void register_federation_key(engine::EngineHandle& h, const std::string& signed_key_record_json);

// Signs this node's content-only occurrence of `identity_key_id` with the LocalSigner, admits it
// through the directory's signed occurrence door and returns it as compact JSON.
std::string publish_self_occurrence(engine::EngineHandle& h, const std::string& identity_key_id,
                                    const std::string& device_class,
                                    const std::optional<std::string>& valid_until_iso);

}  // namespace fenra::py::persist_engine
