#pragma once

// The peer operations of the edge's foreign-function surface, acting on the process's current
// edge. Each fails with an EdgeFfiError and nothing else: NotInitialized when no edge is
// registered, then the operation's own kinds.
//
// Threads: any; the operations hold no lock of their own.

#include <string>

namespace fenra::edge::ffi {

// A peer as the foreign caller names it.
struct EdgePeerHandle {
  std::string key_id;
};

// Removes the peer's record from the edge's federation directory: a soft removal marks it
// removed, a hard one deletes it with its key record. A hard removal of one of the edge's
// canonical bootstrap peers is refused with CannotRemoveCanonicalPeer before the directory is
// touched (logged as "peer_remove(hard=true) rejected on canonical bootstrap peer"); a soft one
// is not. Unsupported on an edge without a federation directory; the directory's refusals
// become NotFound (no such peer), InvalidArgument (a bad argument, a conflict, a hard removal of
// a peer that active attestations name) or Persist (anything else).
void peer_remove(const EdgePeerHandle& handle, bool hard);

}  // namespace fenra::edge::ffi
