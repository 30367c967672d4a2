#pragma once

// The process's current edge: the Edge most recently installed (by init_edge_runtime, or by the
// node's composition when it serves), held weakly so that dropping the Edge ends it. The
// process-wide functions that take no edge argument (federation delivery, the foreign surface)
// start from current_edge().
//
// Threads: any. Readers share the lock; an install replaces the reference under it. The lock
// covers only the read or the replacement, never a caller's work; a caller that obtained the
// edge keeps it alive to the end of its call.

#include <memory>

namespace fenra::edge {

class Edge;

// Makes `edge` the current edge, releasing the earlier one.
void install_current_edge(std::weak_ptr<const Edge> edge);

// The live current edge; throws ffi::EdgeFfiError NotInitialized ("edge runtime not initialized
// (call init_edge_runtime first)") when none was installed or the one installed has been dropped.
std::shared_ptr<const Edge> current_edge();
// The same edge, or null when there is none: for callers to whom no edge is not an error.
std::shared_ptr<const Edge> live_current_edge() noexcept;

}  // namespace fenra::edge
