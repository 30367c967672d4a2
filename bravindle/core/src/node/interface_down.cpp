// Losing an interface, as the driver reports it: the engine's tables forget it and the host
// hears of every path that went with it, then of the interface itself.

#include "bravindle/core/node.hpp"

namespace bravindle {

NodeOutput interface_down(StdNodeCore& core, InterfaceId interface) {
  forget_interface(core.transport, interface);
  NodeOutput out = on_packet_received(core);
  out.events.emplace_back(node_event::InterfaceDown{interface});
  return out;
}

}  // namespace bravindle
