#pragma once

// The sealed readers' stores over an AdoptEngine's backend: its blob storage, directory and
// audience with the at-rest cascade over them. Borrowed for one call; the cascade borrows the
// engine's parts, so the object must not outlive them.

#include "fenra/engine/adopt_sealed_blob.hpp"
#include "fenra/federation/at_rest/tier_read.hpp"
#include "fenra/federation/sealed_read/sealed_manifest.hpp"

namespace fenra::engine {

class SealedStoreOf {
 public:
  explicit SealedStoreOf(const AdoptEngine& engine)
      : engine_(engine), cascade_(engine.blobs(), engine.directory(), engine.audience()) {}
  SealedStoreOf(const SealedStoreOf&) = delete;
  SealedStoreOf& operator=(const SealedStoreOf&) = delete;

  federation::sealed_read::SealedStore store() const {
    return {engine_.blobs(), engine_.directory(), engine_.audience(), cascade_};
  }

 private:
  const AdoptEngine& engine_;
  const federation::at_rest::StoreViewerCascade cascade_;
};

}  // namespace fenra::engine
