#pragma once

// A memory directory for OverCapsule: the tests reach it through the directory capsule and the
// ops proxy, and seed or inspect it directly through `directory`.

#include <memory>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::engine::capsules::test {

struct MemoryDirectory {
  std::shared_ptr<const federation::FederationDirectory> directory;
  std::shared_ptr<const federation::FederationDirectory> open() {
    directory = std::make_shared<store::memory::MemoryDirectory>(
        std::make_shared<store::memory::MemoryBackend>());
    return directory;
  }
};

}  // namespace fenra::engine::capsules::test
