#pragma once

// The node's standing towards trust roots as the operator reads it: the constitutional posture
// with its one operator sentence, and GET /v1/trust-root listing every root the node knows of
// with its verdict. The listing reads the directory only, never refuses and writes nothing;
// blocking (directory reads), any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/json/value.hpp"
#include "fenra/federation/genesis/posture.hpp"
#include "node/trust_root/posture.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::records {
struct GenesisBundle;
}
namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::trust_root {

// The boot's entrenchment check: the posture of the directory's genesis seed logged (INFO when
// the root is in force, WARN otherwise) and, for a node without a root in force, the operator
// notice printed to standard error. Never throws; the posture is returned, none when the check
// itself failed (announced as "posture unavailable").
std::optional<fenra::federation::genesis::GenesisPosture> announce_trust_root_posture(
    const fenra::federation::FederationDirectory& directory);

struct TrustRootListingState {
  std::string node_key_id;
  std::shared_ptr<const fenra::federation::FederationDirectory> directory;
  // The genesis bundle built into the node; null in a build that carries none.
  std::shared_ptr<const records::GenesisBundle> canonical;
};

http::Response list_trust_roots(const TrustRootListingState& state);

// GET /v1/trust-root behind the loopback guard.
http::Router trust_root_router(TrustRootListingState state);

}  // namespace fenra::server::routes::trust_root
