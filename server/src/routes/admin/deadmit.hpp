#pragma once

// De-admission over a selection: for each key that authored a selected row the node builds one
// revocation, binds its subject into the signed envelope, hybrid-signs it and writes it into its
// own directory, whose revocation door re-checks the binding, the signature and this node's
// authority (its own key, or the `slash` duty conferred against its own trust root). The
// revocation is evidence readers fold, never a door: it refuses no write and is never removed.
//
// Blocking: directory reads and writes and the hybrid signature block the calling thread (the
// router runs this act on the blocking pool). Keys are handled one after another; no lock.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/server/http/message.hpp"

namespace fenra::records {
struct HybridSignature;
}
namespace fenra::engine {
class EngineHandle;
struct EngineServices;
}  // namespace fenra::engine
namespace fenra::server::node {
struct FederationSigner;
}

namespace fenra::server::routes::admin {

struct AdminNode;

// The one member of the request besides the commit's (which the commit reader reads from the
// same object).
struct DeadmitRequestHead {
  std::optional<base::Instant> after;  // null and absent alike: none
};

// The body must be one JSON object; `after`, when given, is RFC 3339 text or null and appears
// once. Throws SelectionParseError or the JSON reader's ParseError with the reader's sentence.
DeadmitRequestHead read_deadmit_request_head(std::string_view body);

// The node's signing identity as the act uses it. Each call may throw; its text becomes the
// failed stage's detail. An empty function is a node without a signer.
struct DeadmitNode {
  // This node's federation key id: the revoker and scrubber of every revocation it writes.
  std::function<std::string()> federation_key_id;
  // The bound hybrid over `bytes` (Ed25519, then ML-DSA-65 over the bytes and that signature).
  std::function<records::HybridSignature(std::string_view bytes)> sign_hybrid;
};

// The seam over an engine's services (copied), or over the node's engine and its Ed25519 half
// (both alive for the run; a null engine gives the empty seam).
DeadmitNode deadmit_node_of(const engine::EngineServices& services);
DeadmitNode deadmit_node_of(const engine::EngineHandle* engine,
                            const node::FederationSigner* signer);

// POST /v1/admin/deadmit.
http::Response deadmit_act(const http::Request& request, const AdminNode& node,
                           const DeadmitNode& signing);

}  // namespace fenra::server::routes::admin
