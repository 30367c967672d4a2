#pragma once

// Refusing and again accepting writes from the keys of a selection into this node's own corpus.
// A refusal is a de-admission row authored here (the substrate's write gate reads it on every
// inbound write); acceptance withdraws every such row for the key. Both rows stay readable.

#include <functional>
#include <optional>
#include <string>

#include "fenra/server/http/message.hpp"

namespace fenra::records {
struct EmitAttestationInput;
}
namespace fenra::engine {
class EngineHandle;
}
namespace fenra::server::node {
struct FederationSigner;
}

namespace fenra::server::routes::admin {

struct AdminNode;

// What the two acts need beyond the gates: the identity the store's write gate compares
// writers against (none: undeclared), and the emission of a row as this node, hybrid-signed and
// stored, yielding its attestation id (throws on failure).
struct WriteGateNode {
  std::function<std::optional<std::string>()> declared_identity;
  std::function<std::string(records::EmitAttestationInput)> emit_self;
};

// The seams over the node's engine and its Ed25519 half (both alive for the run).
WriteGateNode write_gate_of(const engine::EngineHandle* engine,
                            const node::FederationSigner* signer);

http::Response refuse_writes(const http::Request& request, const AdminNode& node,
                             const WriteGateNode& gate);
http::Response accept_writes(const http::Request& request, const AdminNode& node,
                             const WriteGateNode& gate);

}  // namespace fenra::server::routes::admin
