/*
 * Adapts the replication runtime to the edge interfaces of the same names, so that frames reach
 * the replication registry through a FrameRoutes table. Ownership runs from JoinedRuntime to
 * JoinedRegistry to the wrapped runtime, which therefore lives as long as either adapter is held.
 */
#include "fenra/edge/replication/edge_join.hpp"

#include <span>
#include <string>
#include <utility>

#include "fenra/edge/frame_router/router.hpp"
#include "fenra/edge/replication/registry.hpp"
#include "fenra/edge/replication/runtime.hpp"

namespace fenra::edge::replication {

namespace {

class JoinedRegistry final : public edge::ReplicationRegistry {
 public:
  explicit JoinedRegistry(std::shared_ptr<replication::ReplicationRuntime> runtime)
      : runtime_(std::move(runtime)) {
    // The registry is fetched once, here, and kept by the handler. The runtime passed to edge_join
    // must be non-null, since it is dereferenced at this point.
    routes_.set_registry_route(
        [registry = runtime_->registry()](std::span<const std::uint8_t> bytes,
                                          const std::string& peer) {
          return registry->route_frame(bytes, peer);
        });
  }
  frame_router::FrameRoutes& frame_routes() override { return routes_; }

 private:
  std::shared_ptr<replication::ReplicationRuntime> runtime_;
  frame_router::FrameRoutes routes_;
};

class JoinedRuntime final : public edge::ReplicationRuntime {
 public:
  explicit JoinedRuntime(std::shared_ptr<replication::ReplicationRuntime> runtime)
      : registry_(std::make_shared<JoinedRegistry>(std::move(runtime))) {}
  std::shared_ptr<edge::ReplicationRegistry> registry() const override { return registry_; }

 private:
  std::shared_ptr<JoinedRegistry> registry_;
};

}  // namespace

std::shared_ptr<edge::ReplicationRuntime> edge_join(std::shared_ptr<replication::ReplicationRuntime> runtime) {
  return std::make_shared<JoinedRuntime>(std::move(runtime));
}

}  // namespace fenra::edge::replication
