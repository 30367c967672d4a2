#pragma once

// The engine's adoption view over stores a test owns. This node is the key id given; there is no
// signer, no disk-pressure monitor and no own-key test, and a holds_bytes claim cannot be built
// (each refusal is a base::Error a case can see). The minter sentinel counts its runs and runs
// `sentinel` when one is set.
//
// Ownership: the stores are borrowed and must outlive the view.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fenra/base/error.hpp"
#include "fenra/engine/adopt_sealed_blob.hpp"
#include "fenra/federation/audience/self_collective.hpp"

namespace fenra::edge::test {

class AdoptEngineDouble final : public engine::AdoptEngine {
 public:
  AdoptEngineDouble(const federation::BlobStorage& blobs,
                    const federation::FederationDirectory& directory, std::string node_key_id)
      : blobs_(blobs), directory_(directory), audience_(directory), node_(std::move(node_key_id)) {}

  std::function<void()> sentinel;
  mutable int sentinel_runs = 0;

  const federation::BlobStorage& blobs() const override { return blobs_; }
  const federation::FederationDirectory& directory() const override { return directory_; }
  const federation::audience::AudienceResolver& audience() const override { return audience_; }
  void resolve_minter_sentinel() const override {
    ++sentinel_runs;
    if (sentinel) sentinel();
  }
  const records::LocalSigner* announcing_signer() const override {
    throw base::Error("this node announces nothing here");
  }
  std::string local_derived_key_id() const override { return node_; }
  std::optional<federation::audience::DiskPressureSnapshot> disk_pressure() const override {
    return std::nullopt;
  }
  std::function<bool(std::string_view)> own_key_test() const override { return {}; }
  federation::SignedHoldsBytesClaim emit_holds_bytes_claim(const federation::BlobHash&,
                                                           std::string, base::Instant,
                                                           std::string, std::uint64_t,
                                                           const records::LocalSigner&) const override {
    throw base::Error("this node announces nothing here");
  }

 private:
  const federation::BlobStorage& blobs_;
  const federation::FederationDirectory& directory_;
  const federation::audience::DirectoryAudience audience_;
  const std::string node_;
};

}  // namespace fenra::edge::test
