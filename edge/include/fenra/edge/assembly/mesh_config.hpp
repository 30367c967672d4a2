#pragma once

// The mesh transport's settings from the edge's options: its storage under the identity path, a
// TCP server on the listen address and one TCP client per dial, in that order, each with the
// options' transit and interface access code. Shared by every host that builds an edge over the
// mesh, so the sections are laid out one way only.

#include <string>

#include "fenra/edge/assembly/init_options.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"

namespace fenra::edge::assembly {

transport::MeshTransportConfig mesh_transport_config(const InitOptions& options,
                                                     const Addresses& addresses,
                                                     const std::string& federation_key_id);

}  // namespace fenra::edge::assembly
