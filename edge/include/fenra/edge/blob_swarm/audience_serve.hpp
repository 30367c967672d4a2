#pragma once

// The audience gate of blob serving: a peer is handed a blob's bytes only when it stands in the
// blob's audience, as replication hands it only the rows of its audiences. It wraps the node's
// chunk source, so the responder's own checks stay as they are.
//
// - A blob of a community (a Cohort scope): served to the community's members' nodes, or to
//   every node when the community serves the whole mesh; any other requester is refused
//   PolicyDenied.
// - A public blob: served as the wrapped source answers.
// - A self blob: served to the devices that the "self" audience of a row placing it reaches
//   (the row author's person's admitted devices, as replication reaches them).
// - A family blob: served to the nodes that the "family" audience of a row placing it reaches
//   (the targeted family's member nodes and its members' admitted devices).
// - A blob whose scope cannot be determined: never served to a peer (refused PolicyDenied when
//   held).
//
// Threads: no state of its own; callable from any thread as the wrapped source and directory
// are.

#include <memory>

#include "fenra/edge/content.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::edge::blob_swarm {

std::shared_ptr<BlobChunkSource> audience_gated_chunk_source(
    std::shared_ptr<const BlobChunkSource> inner,
    std::shared_ptr<const federation::FederationDirectory> directory);

}  // namespace fenra::edge::blob_swarm
