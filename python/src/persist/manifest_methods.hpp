#pragma once

// Locale trees and skill import manifests (persist_engine_manifests.toml): pure checks of the
// verification core on the calling thread, with no engine state and no usable check. Bodies in
// manifest_methods.cpp.

#include <string>

#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

std::string locale_leaf_hash_hex(engine::EngineHandle& h, const std::string& leaf_json);
std::string locale_merkle_root_hex(engine::EngineHandle& h, const std::string& leaves_json);
std::string verify_locale_inclusion_json(engine::EngineHandle& h, const std::string& leaf_json,
                                         const std::string& proof_json,
                                         const std::string& expected_root_hex);
std::string verify_skill_import_manifest_b64(engine::EngineHandle& h,
                                             const std::string& manifest_bytes_b64,
                                             const std::string& steward_ed25519_pub_b64,
                                             const std::string& steward_ml_dsa_65_pub_b64);

}  // namespace fenra::py::persist_engine
