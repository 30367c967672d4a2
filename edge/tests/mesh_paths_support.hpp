// Two mesh transports on one medium introduce themselves: each announces until each holds a
// path to the other. An announce sent before the TCP client has connected, or before the server
// has attached the connection it accepted, reaches nobody, so a single announce after a fixed
// pause would be lost whenever the machine is slow; the path is the event the tests wait for.
#pragma once

#include <chrono>

#include "fenra/testing/eventually.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "fenra/edge/transport/scoped_links.hpp"

namespace fenra::edge::testing {

// Announces on both, again every 200 ms, until each has a path to the other's named
// destination; false when `limit` passes first.
inline bool announce_until_paths(transport::MeshTransport& a, transport::MeshTransport& b,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto both = [&] {
    return transport::path_entry(a, b.destination()).has_value() &&
           transport::path_entry(b, a.destination()).has_value();
  };
  while (std::chrono::steady_clock::now() < deadline) {
    a.announce();
    b.announce();
    if (fenra::test_support::eventually(both, std::chrono::milliseconds(200))) return true;
  }
  return both();
}

}  // namespace fenra::edge::testing
