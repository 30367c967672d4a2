#pragma once

// OverCapsule<Store>: a store of the shared directory case tables reached the way a separately
// built module reaches the engine's directory: the store's directory behind a directory capsule
// handle, a runtime behind an executor capsule handle, and the directory ops proxy over both.
// Everything else (seeding, subject-key reads) goes to the wrapped store.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fenra/engine/capsules.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/federation/capsule/directory_ops_proxy.hpp"

namespace fenra::store::test {

template <typename Store>
struct OverCapsule : Store {
  static constexpr bool kOverCapsule = true;

  OverCapsule() = default;
  OverCapsule(const OverCapsule&) = delete;
  OverCapsule& operator=(const OverCapsule&) = delete;
  ~OverCapsule() {
    proxy.reset();
    engine::capsules::free_capsule_handle(directory_handle);
    engine::capsules::free_capsule_handle(executor_handle);
  }

  std::shared_ptr<const federation::FederationDirectory> open() {
    std::shared_ptr<const federation::FederationDirectory> direct = Store::open();
    directory_handle = engine::capsules::new_directory_handle(std::move(direct));
    executor_handle = engine::capsules::new_executor_handle(
        engine::RuntimeHold::adopt(std::make_unique<engine::Runtime>(engine::RuntimeOptions{2})));
    auto executor = std::make_shared<federation::capsule::AsyncExecutorHandle>();
    executor->data = executor_handle->data;
    executor->vtable = static_cast<const FenraExecutorTable*>(executor_handle->vtable);
    proxy = federation::capsule::directory_ops_proxy_from_capsule(
        directory_handle->data, static_cast<const FenraOpsTable*>(directory_handle->vtable),
        std::move(executor));
    return proxy;
  }

  FenraCapsuleHandle* directory_handle = nullptr;
  FenraCapsuleHandle* executor_handle = nullptr;
  std::shared_ptr<const federation::FederationDirectory> proxy;
};

}  // namespace fenra::store::test
