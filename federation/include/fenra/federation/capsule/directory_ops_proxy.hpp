#pragma once

// DirectoryOpsProxy: the whole FederationDirectory interface over the engine's directory
// capsule, for a module built apart from the engine. Each forwarded operation is written as one
// DirectoryOp, handed to the capsule's build_op, spawned on the engine's runtime through the
// executor capsule, and its DirectoryOpResult unpacked; the calling thread waits for the answer
// (no timeout: a task the engine drops unrun never answers). Operations the capsule carries no
// op for refuse with federation_ops_proxy_unsupported before any traffic; the others keep the
// interface's own bodies, which run here on top of the proxy.
//
// The proxy owns neither capsule: whoever read `data` and the tables out of them keeps the
// capsule objects alive for as long as the proxy lives. It holds no lock and no mutable state.

#include <memory>

#include "fenra/federation/capsule/capsule_abi.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::federation::capsule {

// The consumer's view of the executor capsule: its data and table, shared by every proxy.
struct AsyncExecutorHandle {
  void* data = nullptr;
  const FenraExecutorTable* vtable = nullptr;
};

// The proxy over the directory capsule's data and table. Refuses a table whose abi_version is
// not DIRECTORY_ABI_VERSION with federation_backend "directory ops proxy: directory capsule ABI
// version mismatch (capsule={}, expected=7) — pin floor too low"; `executor` is released then.
std::shared_ptr<const FederationDirectory> directory_ops_proxy_from_capsule(
    void* data, const FenraOpsTable* vtable, std::shared_ptr<const AsyncExecutorHandle> executor);

}  // namespace fenra::federation::capsule
