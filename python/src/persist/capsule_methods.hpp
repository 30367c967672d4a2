#pragma once

// The C++ functions named in the `call` column of persist_engine_capsules.toml: the capsule
// getters of Engine. Every one runs with the interpreter lock held and never blocks. The four
// ABI-stable getters cache their capsule per Engine object; the raw ones build a new capsule
// on every call.

#include "binding/frame_capsules.hpp"
#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

CapsuleObject federation_directory_capsule(engine::EngineHandle& h);
CapsuleObject directory_ops_capsule(engine::EngineHandle& h);
CapsuleObject outbound_queue_capsule(engine::EngineHandle& h);
CapsuleObject outbound_queue_ops_capsule(engine::EngineHandle& h);
CapsuleObject keyring_signer_capsule(engine::EngineHandle& h);
CapsuleObject signer_ops_capsule(engine::EngineHandle& h);
CapsuleObject runtime_handle_capsule(engine::EngineHandle& h);
CapsuleObject executor_capsule(engine::EngineHandle& h);
CapsuleObject blob_storage_capsule(engine::EngineHandle& h);
CapsuleObject local_signer_capsule(engine::EngineHandle& h);
CapsuleObject trust_scoring_capsule(engine::EngineHandle& h);

// Drops the cached capsules of the Engine object that owns `h` (its dealloc, lock held).
void release_capsule_cache(const engine::EngineHandle* h) noexcept;

}  // namespace fenra::py::persist_engine
