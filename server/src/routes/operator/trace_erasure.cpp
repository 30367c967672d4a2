// POST /v1/federation/erase-agent-traces: the owner erases one agent's trace corpus as the
// answer to an erasure request. The erasure is the engine's full one (engine/trace/
// trace_erasure.hpp): one transaction on the engine's relational store hard-deletes the agent's
// trace events and their LLM calls, tombstones the detections derived from them (the rows stay;
// their link and content copies go) and, when anything was erased, writes one audit row. A
// failure rolls everything back. Nothing outside the trace store is reached.

#include <array>
#include <string>

#include "routes/admin/gate.hpp"
#include "node/replies/reply.hpp"
#include "routes/admin/selection.hpp"
#include "node/sign_in/refusal.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/trace/trace_erasure.hpp"
#include "routes/mesh_config/request_body.hpp"
#include "routes/operator/federation_admin.hpp"
#include "fenra/store/trace.hpp"

namespace fenra::server::routes::operator_acts {

namespace {

namespace json = base::json;

constexpr std::string_view kTarget = "fenra_server::federation_admin";
constexpr std::string_view kUnowned =
    "this node has no responsible party (owner-binding) \u2014 erasure refused; an unowned node "
    "performs no erasure on anyone's behalf.";
constexpr std::string_view kScopeNote =
    "traces only \u2014 payloads in attestation/registration envelopes, attestation_evidence, "
    "policy_blob or hard_case detail are NOT reached by any erasure primitive (FenraPersist#573)";

}  // namespace

http::Response erase_agent_traces(const http::Request& request, const FederationAdminState& state) {
  auto guard =
      routes::admin::owner_guard(request, state.admin, routes::admin::OwnerGate::kFederation, kUnowned, "peer");
  if (auto* refusal = std::get_if<http::Response>(&guard)) return std::move(*refusal);
  std::array<routes::mesh_config::BodyMember, 2> members{{{"agent_id_hash", {}}, {"reason", {}}}};
  std::string agent;
  std::string reason;
  try {
    routes::mesh_config::read_body_members(request.body, members, 2, "struct EraseTracesRequest");
    for (const auto& member : members) {
      if (!member.value->is_string()) {
        throw base::Error("invalid type for `" + std::string(member.name) + "`: expected a string");
      }
    }
    agent = members[0].value->as_string();
    reason = members[1].value->as_string();
  } catch (const base::Error& error) {
    return node::sign_in::json_error(400, "bad request: " + std::string(error.what()));
  }
  // Both must be said: erasure is never inferred, and an unrecorded why is an unauthorized act
  // once the actor is gone. The hash is matched as sent.
  if (routes::admin::trimmed(agent).empty()) {
    return node::sign_in::json_error(400,
                            "agent_id_hash is required \u2014 erasure is never inferred from "
                            "context");
  }
  if (routes::admin::trimmed(reason).empty()) {
    return node::sign_in::json_error(400,
                            "reason is required \u2014 an erasure that does not record why it "
                            "happened is indistinguishable from an unauthorized one once the "
                            "actor is gone");
  }
  // Read once, before the transaction: every tombstone, the audit row and the reply carry it.
  const base::Instant at = base::Instant::now();
  engine::trace::TraceErasureReport counts;
  try {
    if (state.trace_records) {
      counts = state.trace_records->delete_traces_for_agent_id_hash(agent, at);
    } else {
      throw base::Error("backend: this node's engine keeps no relational trace store");
    }
  } catch (const std::exception& error) {
    return node::sign_in::json_error(500, "erasure failed: " + std::string(error.what()));
  }
  base::log::warn(kTarget,
                  "ERASURE performed (GDPR Art. 17 / DSAR) \u2014 traces hard-deleted, detection "
                  "linkage tombstoned, hard_case:trace_erasure emitted by persist",
                  {{"agent_id_hash", agent},
                   {"reason", reason},
                   {"trace_events", counts.trace_events},
                   {"trace_llm_calls", counts.trace_llm_calls},
                   {"detection_events_tombstoned", counts.detection_events_tombstoned}});
  json::Object reply;
  reply.push_back("erased", true);
  reply.push_back("agent_id_hash", agent);
  reply.push_back("trace_events", counts.trace_events);
  reply.push_back("trace_llm_calls", counts.trace_llm_calls);
  reply.push_back("detection_events_tombstoned", counts.detection_events_tombstoned);
  reply.push_back("erased_at", routes::admin::offset_rfc3339(counts.erased_at));
  reply.push_back("scope_note", kScopeNote);
  return routes::admin::sorted_json(200, json::Value(std::move(reply)));
}

}  // namespace fenra::server::routes::operator_acts
