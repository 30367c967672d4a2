#pragma once

// The answer a node gives a peer's ContentFetch: the content read from the node's chunk source
// under its own address, shipped back as its own envelope so that it completes the requester's
// waiting fetch.

#include <memory>

#include "fenra/edge/content.hpp"
#include "fenra/edge/edge.hpp"

namespace fenra::edge {

// The handler to register for ContentFetch on `edge` (without a reply: the answer travels as a
// ContentBody or ContentMiss envelope addressed to the requester, filed under the requested
// digest). The whole content goes in one ContentBody; a digest the source does not hold is
// answered ContentMiss not_held, one it refuses with the refusal's miss reason, and content
// whose answer would exceed the edge's envelope ceiling not_held, so the requester learns at
// once to try another holder instead of running into its timeout. On an edge with scope-native
// addressing only public content is served (a content fetch proves no audience); other content
// is answered policy_denied.
//
// The handler keeps copies of the edge's signers, ceiling and transports, never the edge
// itself: the edge owns its handlers, and may be moved after the registration.
// Threads: called from every receive loop at once; it keeps no state of its own.
std::shared_ptr<TypedHandler> content_fetch_responder(const Edge& edge,
                                                      std::shared_ptr<const BlobChunkSource> source);

}  // namespace fenra::edge
