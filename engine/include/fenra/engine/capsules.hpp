#pragma once

// The engine's side of the ABI-stable capsules: the handles whose tables live in this module
// (directory, outbound queue, signer, executor) and the directory dispatcher behind the directory
// capsule's tasks. The binding layer wraps a handle into a capsule object and releases it with
// free_capsule_handle from the capsule's destructor.
//
// Threads: build_op runs on the consumer's thread and only parses and takes references; the
// tasks run on the engine runtime's blocking pool through the executor's spawn, and call back
// there.

#include <memory>

#include "fenra/federation/capsule/capsule_abi.hpp"

namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::keyring {
struct KeyringSignerHandle;
}
namespace fenra::store {
class Backend;
}

namespace fenra::engine {

class RuntimeHold;
class EngineHandle;

namespace capsules {

// The store the outbound-queue and blob-storage capsules drive: the engine's backend.
struct QueueBackend {
  std::shared_ptr<store::Backend> backend;
};

// The signer parts an engine hands out (keyring-signer and signer capsules): a copy of its
// signing key id, its key store, and the post-quantum signer of its local signer when it has a
// local signer that carries one.
keyring::KeyringSignerHandle keyring_signer_of(const EngineHandle& engine);

// New handles (data and the kind's static table); the handle owns what it was given.
FenraCapsuleHandle* new_directory_handle(
    std::shared_ptr<const federation::FederationDirectory> directory);
FenraCapsuleHandle* new_outbound_queue_handle(QueueBackend backend);
FenraCapsuleHandle* new_signer_handle(keyring::KeyringSignerHandle signer);
// One counted share of the engine's runtime; the last share released goes to the teardown
// thread, never the releasing one.
FenraCapsuleHandle* new_executor_handle(RuntimeHold runtime);

// The table's drop with the handle's data, then the handle itself. Null: nothing.
void free_capsule_handle(FenraCapsuleHandle* handle) noexcept;

const FenraOpsTable& directory_table() noexcept;
const FenraOpsTable& outbound_queue_table() noexcept;
const FenraOpsTable& signer_table() noexcept;
const FenraExecutorTable& executor_table() noexcept;

}  // namespace capsules
}  // namespace fenra::engine
