#pragma once

// Refusing and again accepting writes from the keys of a selection into this node's own corpus.
// A refusal is a de-admission row authored here (the substrate's write gate reads it on every
// inbound write); acceptance withdraws every such row for the key. Both rows stay readable.

#include "http/message.hpp"

namespace fenra::engine {
class EngineHandle;
}
namespace fenra::server::compose {
struct FederationSigner;
}

namespace fenra::server::admin {

struct AdminNode;

// What the two acts need beyond the gates: the engine (its declared identity) and the node's
// Ed25519 half, under which the rows are signed.
struct WriteGateNode {
  const engine::EngineHandle* engine = nullptr;
  const compose::FederationSigner* signer = nullptr;
};

http::Response refuse_writes(const http::Request& request, const AdminNode& node,
                             const WriteGateNode& gate);
http::Response accept_writes(const http::Request& request, const AdminNode& node,
                             const WriteGateNode& gate);

}  // namespace fenra::server::admin
