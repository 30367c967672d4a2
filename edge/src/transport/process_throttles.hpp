#pragma once

// The mesh transport's keyed warning limiters are one per process, shared by every transport
// in it: a host that runs several keeps one budget per warning kind. A test binary lives many
// transports' lives in one process, each expecting what a fresh process would count.

namespace fenra::edge::transport {

// Forgets every key of every process-wide limiter of the transport (receive-path drops, link
// attribution, link-up pushes, bundle refusals, announce stages, dials, reverse path), as a
// process that has just started holds them. Racing warnings see the old or the new state.
void forget_process_throttles();

}  // namespace fenra::edge::transport
