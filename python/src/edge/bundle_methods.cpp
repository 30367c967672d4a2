// Edge.register_peer_build_bundle: the server-side hand-over of a peer's build-attestation
// bundle to the mesh transport's peer bundle store. The store checks the shape only; the bundle
// is verified by the first rooted durable save toward the peer.

#include <string>
#include <utility>
#include <vector>

#include "binding/pending_error.hpp"
#include "edge/edge_methods.hpp"
#include "edge/edge_state.hpp"
#include "fenra/edge/transport/peer_bundle_store.hpp"

namespace fenra::py::edge_module {

void PeerBundleCalls::register_peer_build_bundle(std::string key_id,
                                                 std::vector<std::uint8_t> bundle_json) {
  using fenra::edge::transport::BundleRegistrationError;
  const auto store = state_of(self_)->peer_bundles();
  if (!store)
    throw PendingError{ExcClass::kValueError, BundleRegistrationError::no_transport().what()};
  if (auto refusal = store->register_bundle(key_id, bundle_json))
    throw PendingError{ExcClass::kValueError, refusal->what()};
}

}  // namespace fenra::py::edge_module
