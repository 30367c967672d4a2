#pragma once

// The C++ functions named in the `call` column of persist_engine_identity.toml (called with the
// handle first).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/convert.hpp"
#include "binding/frame.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/federation_identity.hpp"

namespace fenra::py::persist_engine {

// The signing identity (identity_signing.cpp). The composed signer: public_key_b64, sign,
// local_derived_key_id; every other method uses the LocalSigner and refuses without one.
std::string public_key_b64(engine::EngineHandle& h);
std::vector<std::uint8_t> sign(engine::EngineHandle& h, const std::vector<std::uint8_t>& message);
std::string local_public_key_b64(engine::EngineHandle& h);
std::string local_key_id(engine::EngineHandle& h);
std::string derived_key_id_of_composed_signer(engine::EngineHandle& h);
std::vector<std::uint8_t> local_sign(engine::EngineHandle& h,
                                     const std::vector<std::uint8_t>& message);
std::string local_pqc_public_key_b64(engine::EngineHandle& h);
std::string local_pqc_key_id(engine::EngineHandle& h);
std::vector<std::uint8_t> local_pqc_sign(engine::EngineHandle& h,
                                         const std::vector<std::uint8_t>& message);
SignaturePair local_sign_hybrid(engine::EngineHandle& h, const std::vector<std::uint8_t>& message);
// The writer of the backend's node-key-id slot, for ensure_node_key_id.
engine::SetNodeKeyId node_key_id_setter(const engine::EngineHandle& h);

// Trace batch ingest (identity_ingest.cpp).
IngestDoorOutcome receive_and_persist(engine::EngineHandle& h,
                                      const std::vector<std::uint8_t>& body, bool pre_verified);

// Rebinds and replicated applies (identity_key_applies.cpp); each answers its outcome as JSON.
std::string rebind_key_record(engine::EngineHandle& h, const std::string& signed_key_record_json);
std::string rebind_self_federation_key(engine::EngineHandle& h, const std::string& identity_type);
std::string apply_replicated_key_record(engine::EngineHandle& h,
                                        const std::string& signed_key_record_json);
std::string apply_replicated_attestation(engine::EngineHandle& h,
                                         const std::string& signed_attestation_json);

SelfEncKeysText self_enc_pubkeys(engine::EngineHandle& h);

}  // namespace fenra::py::persist_engine
