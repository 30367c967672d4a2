#pragma once

// NullAccessorsDirectory: the base of a directory double that scripts a few operations and
// answers the six accessors as a directory with no trust roots, no node key, no standing
// cache and no peer quota observation. Every operation the double does not override stays
// not carried (the backend error "<name> not implemented for this backend"), so a test that
// reaches past its script fails loudly.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fenra/federation/generated/not_carried_directory.hpp"
#include "fenra/records/peer_quota_observation.hpp"

namespace fenra::testing {

class NullAccessorsDirectory : public federation::NotCarriedDirectory {
 public:
  // `withdraws_walk_depth` is the walk depth the double reports; the rest answer nothing.
  explicit NullAccessorsDirectory(std::uint32_t withdraws_walk_depth = 0)
      : withdraws_walk_depth_(withdraws_walk_depth) {}

  const federation::FederationDirectory& as_directory() const override { return *this; }
  std::shared_ptr<const records::AttestationRoots> attestation_roots() const override {
    return nullptr;
  }
  std::optional<std::string> node_key_id() const override { return std::nullopt; }
  std::uint32_t withdraws_walk_depth() const override { return withdraws_walk_depth_; }
  records::StandingCache* standing_cache() const override { return nullptr; }
  std::optional<records::PeerQuotaObservation> peer_quota_observation() const override {
    return std::nullopt;
  }

 private:
  std::uint32_t withdraws_walk_depth_;
};

}  // namespace fenra::testing
