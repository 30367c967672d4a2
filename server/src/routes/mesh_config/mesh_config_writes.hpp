#pragma once

// The owner's mesh-configuration writes over HTTP: a relief row that expires by construction and
// a durable row (with a dry run that returns the exact envelope co-signers sign). Both pass the
// owner gate, have the node's own signer author the row and relay the admission gate's verdict;
// a refused row is never written.
//
// Threads: the handlers sign and read the directory on the blocking pool; the state is
// immutable.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/key_record.hpp"
#include "routes/mesh_config/mesh_config_surface.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::server::node::config_plane {
enum class MeshConfigForm : std::uint8_t;
}

namespace fenra::server::routes::mesh_config {

struct MeshConfigWrite {
  std::size_t key = 0;
  std::int64_t value = 0;
  std::string root_ref;
  std::string delegation_id;
  std::string grounds;
};

// The closing instant of a relief of `ttl_hours` from `now`, or none with the bad_ttl text.
std::optional<base::Instant> relief_valid_until(std::int64_t ttl_hours, base::Instant now,
                                                std::string& refusal);

http::Response submit_mesh_config_row(const MeshConfigSurfaceState& state,
                                      const MeshConfigWrite& write,
                                      node::config_plane::MeshConfigForm form,
                                      const std::optional<base::Instant>& valid_until,
                                      const std::optional<std::string>& ratifies_row_id,
                                      const std::vector<records::ScrubSig>& scrubs,
                                      base::Instant now);

http::Response post_mesh_config_relief(const http::Request& request,
                                       const MeshConfigSurfaceState& state);
http::Response post_mesh_config_durable(const http::Request& request,
                                        const MeshConfigSurfaceState& state);

void mount_mesh_config_writes(http::Router& router,
                              const std::shared_ptr<const MeshConfigSurfaceState>& state);

}  // namespace fenra::server::routes::mesh_config
