#pragma once

// The one limiter of the replication bridge's withhold and read-failure warnings, shared by
// every bridge of the process (they all answer to the same mesh and log to the same sinks):
// a key passes 3 times per 300 seconds, and at most 256 keys are remembered. Callers key it
// by what the warning is about (a peer and a site, an author), so different warnings never
// suppress each other. It has its own lock; any thread.

#include "fenra/edge/intake_guards.hpp"

namespace fenra::edge::replication {

LogThrottle& bridge_warn_throttle();

}  // namespace fenra::edge::replication
