#pragma once

// A running mesh transport's node-event handler, reached from outside the transport: the
// events a node raises rarely (an overflow, a congested interface, an identity no peer holds)
// handed to it as the listen loop would.

#include "bravindle/core/node.hpp"
#include "fenra/edge/channels.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"

namespace fenra::edge::transport {

struct MeshEventAccess {
  // Handles `event` to completion on the caller's thread; frames it yields go to `sender`.
  // Not concurrent with the transport's own listen loop.
  static void handle(MeshTransport& transport, const bravindle::NodeEvent& event,
                     const InboundSender& sender);
};

}  // namespace fenra::edge::transport
