#pragma once

// A plug-in that watches the node core from inside its lock: it is shown every node event and
// every core tick and may act on the core it is handed (never through the node's own
// accessors, which lock the core again and so fail inside a hook). What it returns is carried
// out like the core's own output. A hook that throws is caught at its boundary and the
// processor is detached for good; a hook slower than its budget is reported and kept.

#include <cstdint>

#include "bravindle/core/node.hpp"

namespace bravindle::driver {

class CoreProcessor {
 public:
  virtual ~CoreProcessor() = default;
  // One event of a dispatched batch, in batch order; the core is locked by the caller.
  virtual NodeOutput on_event(StdNodeCore& core, const NodeEvent& event) = 0;
  // Once per core tick, after the core's own tick work; `now_ms` is the core's clock.
  virtual NodeOutput on_tick(StdNodeCore& core, std::uint64_t now_ms) = 0;
};

}  // namespace bravindle::driver
