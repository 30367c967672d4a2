#pragma once

// Quarantine and its release over a selection: for each target key the node files a signed
// marker under one community's authority and admits it through the marker door
// (record_quarantine_marker), so it lands in the node's own directory where the serve paths
// fold it. Nothing is deleted or rewritten. A release files, for each key withheld at the
// request's instant, a release marker naming the marker that governs it.
//
// Blocking: directory reads and writes and the hybrid signature block the calling thread (the
// router runs these acts on the blocking pool). Keys are handled one after another; no lock.

#include <functional>
#include <string>
#include <string_view>

#include "fenra/server/http/message.hpp"

namespace fenra::records {
struct Attestation;
struct EmitAttestationInput;
}  // namespace fenra::records
namespace fenra::engine {
class EngineHandle;
}
namespace fenra::server::node {
struct FederationSigner;
}

namespace fenra::server::routes::admin {

struct AdminNode;

// The members of the request besides the commit's (which the commit reader reads from the
// same object).
struct QuarantineRequestHead {
  std::string community_id;  // as sent
};

// The body must be one JSON object with a string `community_id`, given once; a missing one is
// reported before anything about the commit's members. Throws SelectionParseError or the JSON
// reader's ParseError with the reader's sentence.
QuarantineRequestHead read_quarantine_request_head(std::string_view body);

// Builds and hybrid-signs an attestation as this node without storing it (throws on failure).
struct QuarantineNode {
  std::function<records::Attestation(records::EmitAttestationInput)> assemble_self;
};

// The seam over the node's engine and its Ed25519 half (both alive for the run).
QuarantineNode quarantine_node_of(const engine::EngineHandle* engine,
                                  const node::FederationSigner* signer);

// POST /v1/admin/quarantine (release false) and /v1/admin/un-quarantine (release true).
http::Response quarantine_act(const http::Request& request, const AdminNode& node,
                              const QuarantineNode& quarantine, bool release);

}  // namespace fenra::server::routes::admin
