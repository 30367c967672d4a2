#pragma once

// What an embedding host reaches of the node in its own process, without HTTP: the federation
// delivery runtime, signing and verifying files with the node's key, the legacy trace import,
// the node's local self-name and bearer resolution. Every failure is a NodeError whose text is
// the one the host reads; a missing precondition is always a failure, never a negative answer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"

namespace fenra::engine {
class Runtime;
}

namespace fenra::server::node_functions {

// ---- federation delivery ----------------------------------------------------------------------

// The runtime federation delivery holds once `start_federation_delivery` succeeded in this
// process; null before. Never released once started: it lives as long as the process.
engine::Runtime* delivery_runtime();

// ---- signed objects ---------------------------------------------------------------------------

// The signature document of the file at `path` (a JSON text), hybrid-signed with the node's
// derived federation key on the delivery runtime. Writes nothing. Blocks.
std::string sign_object(const std::string& path, const std::string& label);
// Whether `signature_json` covers exactly the bytes at `path` under the keys the directory
// holds for its signer. False only for a checked mismatch. Blocks.
bool verify_object(const std::string& path, const std::string& signature_json);

// ---- legacy trace import ----------------------------------------------------------------------

// Imports the dump in `dump_dir` into the default home's store, to completion. Blocks.
void run_import_traces(const std::string& dump_dir);

// ---- self-name --------------------------------------------------------------------------------

// The node block of this process's registered identity plus pid, the full home path and the
// serving address (null fields before any serve), as JSON text. Never fails for lack of a node.
std::string node_identity_text();

// ---- bearer resolution ------------------------------------------------------------------------

struct BearerPrincipal {
  std::string wa_id;
  std::string name;
  std::string role;
  std::vector<std::string> scopes;  // the role's permission words, in the role's order
  std::optional<std::string> actor;  // the delegate of a device grant
};

// The principal of a valid bearer, none for a refused one; NodeError when the answer could not
// be computed (no engine, no delivery runtime, an unreadable store). Blocks on the delivery
// runtime for one check; caches nothing.
std::optional<BearerPrincipal> resolve_bearer(const std::string& token);

// ---- node state -------------------------------------------------------------------------------

// The operator view of this node at `now` (none: the current time) as JSON text, composed on the
// delivery runtime from the process's engine, its current edge (a missing one is a reading) and
// the ingest ledger of the route this process mounted, if any. `self_key_id` none: the self key
// id declared to the engine. Writes nothing. Blocks.
struct NodeStateArgs {
  std::optional<std::string> self_key_id;
  std::optional<std::string> root_key_id;
  std::optional<base::Instant> now;
  std::optional<std::uint64_t> sla_seconds;
};
std::string node_state(const NodeStateArgs& args);

// ---- delivery reads ---------------------------------------------------------------------------

// One read of what federation delivery is doing, as compact JSON text with members in byte
// order: the status snapshot over the current edge and the engine, or, without an edge, the
// short answer naming why. Never raises; writes nothing. Runs like delivery_receipt. Blocks.
std::string delivery_status();

// What this node authored set against what each canonical reader holds, as compact JSON text with
// members in byte order; one HTTP round trip per canonical. Every failure after the argument is
// an answer, never an exception. Runs on the delivery runtime when delivery started, else on a
// runtime built for the call. Writes nothing. Blocks: call it with the interpreter lock released.
std::string delivery_receipt(const std::optional<std::string>& agent_id_hash);

}  // namespace fenra::server::node_functions
