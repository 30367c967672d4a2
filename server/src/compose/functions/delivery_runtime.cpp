#include "loops/delivery/controller.hpp"
#include "fenra/server/node_functions.hpp"

namespace fenra::server::node_functions {

// The in-process functions wait on the runtime federation delivery holds: one runtime, set once
// by the first start that succeeds and kept for the life of the process.
engine::Runtime* delivery_runtime() { return loops::delivery::held_runtime(); }

}  // namespace fenra::server::node_functions
