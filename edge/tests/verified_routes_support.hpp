// A rooting directory for mesh tests whose subject is not rooting or routes: it roots no key,
// keeps no durable binding and writes nothing, and it counts every (peer, destination) pair as
// bound by a hybrid-verified signed route. A node wired with it attributes a frame to a peer
// whose live binding owns its key, as a node would that already holds every peer's published
// route; the attribution gate itself still runs on every frame.
#pragma once

#include <memory>

#include "fenra/edge/transport/peer_bindings.hpp"

namespace fenra::edge::testing {

class EveryRouteVerified final : public transport::RootingDirectory {
 public:
  transport::RootingAnswer root_binding(std::string_view, std::string_view) const override {
    return transport::RootingRejectionKind::UnknownKeyId;
  }
  std::optional<std::string> stored_federation_key(std::string_view) const override {
    return std::nullopt;
  }
  void persist_transport_binding(std::string_view, const transport::MeshDestination&,
                                 const std::array<std::uint8_t, 64>&, bool,
                                 std::uint64_t) const override {}
  void record_announced_peer(std::string_view, std::string_view, std::optional<std::string_view>,
                             std::optional<std::string_view>, const base::Instant&) const override {
  }
  bool has_verified_transport_binding(std::string_view,
                                      const transport::MeshDestination&) const override {
    return true;
  }
  std::optional<transport::StoredTransportBinding> stored_transport_binding(
      std::string_view) const override {
    return std::nullopt;
  }
  transport::StoredSignedRoute stored_signed_route(std::string_view) const override { return {}; }
};

inline std::shared_ptr<const transport::RootingDirectory> every_route_verified() {
  return std::make_shared<const EveryRouteVerified>();
}

}  // namespace fenra::edge::testing
