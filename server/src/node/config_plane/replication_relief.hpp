#pragma once

// The configuration plane's registry and fold as replication reads them: the replication
// runtime folds its trust roots' rows through these to learn the relief they grant it.

#include "fenra/edge/replication/mesh_config.hpp"

namespace fenra::server::node::config_plane {

edge::replication::MeshConfigPlaneRules replication_relief_rules();

}  // namespace fenra::server::node::config_plane
