// The transparency evidence of a tenant's audit chain and Merkle log (see steward_methods.hpp):
// its latest signed tree head, the next chain position, the inclusion proof of one trust grant's
// leaf, consistency proofs between two log sizes and the audit lineage of a trace. All of them
// only read; each proof reads every leaf hash afresh, so it covers the log as it is at the call.

#include <optional>
#include <string>
#include <vector>

#include "binding/binding_errors.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/engine/audit/tree_head_json.hpp"
#include "persist/audit_store.hpp"
#include "persist/encode_failure.hpp"
#include "persist/steward_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace audit = engine::audit;

// An audit-store step of a trust-grant proof: its AuditError travels as the read error's audit
// variant (raised by the code alone), a merkle-log failure as the merkle kind.
template <typename F>
decltype(auto) read_step(F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (const store::AuditError& error) {
    throw FederationReadError(error);
  } catch (const store::TransparencyError& error) {
    throw FederationReadError(store::AuditError::merkle(error.what()));
  }
}

template <typename F>
decltype(auto) merkle_step(F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (const store::TransparencyError& error) {
    throw store::AuditError::merkle(error.what());
  }
}

}  // namespace

std::optional<std::string> current_sth(engine::EngineHandle& h, const std::string& tenant_id) {
  const auto service = audit_service_of(h, audit_rows_of(h));
  const std::optional<audit::SignedTreeHead> head = latest_sth(*service, tenant_id);
  if (!head) return std::nullopt;
  try {
    return audit::write_signed_tree_head(*head);
  } catch (const base::Error& error) {
    throw encode_failure("SignedTreeHead", error);
  }
}

std::string audit_next_chain_position(engine::EngineHandle& h, const std::string& tenant_id) {
  const auto service = audit_service_of(h, audit_rows_of(h));
  const audit::ChainHead position = service->next_chain_position(tenant_id);
  return "{\"next_sequence_number\":" + std::to_string(position.next_sequence_number) +
         ",\"prev_hash\":\"" + base::hex_encode(position.prev_hash) + "\"}";
}

std::string trust_grant_inclusion_proof(engine::EngineHandle& h, const std::string& grant_id) {
  std::string id;
  try {
    id = store::canonical_uuid(grant_id);
  } catch (const base::Error& error) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string("grant_id must be UUID: ") + error.what());
  }
  const std::shared_ptr<store::AuditRows> rows = audit_rows_of(h);
  const auto service = audit_service_of(h, rows);
  const std::optional<store::TrustGrantRow> grant =
      read_step([&] { return rows->get_trust_grant(id); });
  if (!grant) throw FederationReadError::not_found("grant " + id);
  const std::optional<audit::SignedTreeHead> head =
      read_step([&] { return latest_sth(*service, grant->tenant_id); });
  if (!head) throw FederationReadError::not_found("STH for tenant " + grant->tenant_id);
  const std::string event = std::to_string(grant->chain_event_id);
  const std::optional<std::int64_t> index =
      read_step([&] { return rows->lookup_leaf_index(grant->tenant_id, grant->chain_event_id); });
  if (!index) {
    throw FederationReadError(store::AuditError(
        store::AuditError::Kind::NotFound,
        "no merkle_leaves row for tenant=" + grant->tenant_id + " chain_event_id=" + event));
  }
  const audit::MerkleProof proof = read_step([&] {
    return service->merkle_store(grant->tenant_id)
        .inclusion_proof(static_cast<std::uint64_t>(*index));
  });
  const std::optional<store::Bytes> leaf = read_step(
      [&] { return rows->lookup_leaf_canonical_bytes(grant->tenant_id, grant->chain_event_id); });
  if (!leaf) {
    throw FederationReadError::not_found("merkle leaf for tenant=" + grant->tenant_id +
                                         " chain_event_id=" + event);
  }
  try {
    return audit::write_inclusion_bundle(*head, proof, *leaf);
  } catch (const base::Error& error) {
    throw encode_failure("TrustGrantInclusionProof", error);
  }
}

std::string trust_grant_consistency_proof(engine::EngineHandle& h, const std::string& tenant_id,
                                          std::uint64_t old_size, std::uint64_t new_size) {
  if (tenant_id.empty()) throw store::AuditError::invalid_argument("tenant_id must be non-empty");
  const auto service = audit_service_of(h, audit_rows_of(h));
  const audit::ConsistencyProof proof = merkle_step(
      [&] { return service->merkle_store(tenant_id).consistency_proof(old_size, new_size); });
  try {
    return audit::write_consistency_proof(proof);
  } catch (const base::Error& error) {
    throw encode_failure("ConsistencyProof", error);
  }
}

std::string audit_chain_proof(engine::EngineHandle& h, const std::string& trace_id) {
  const std::shared_ptr<store::AuditRows> rows = audit_rows_of(h);
  std::optional<store::LineageStart> start;
  std::vector<store::LineageRow> lineage;
  try {
    start = rows->locate_subject(trace_id);
    if (start) lineage = rows->lineage_rows(start->tenant_id, start->sequence_number);
  } catch (const store::AuditError& error) {
    throw engine::EngineError(engine::EngineError::Kind::kEnvironment,
                              "audit_chain_proof: " + error.detail());
  }
  // The head is evidence offered beside the lineage: a tenant without one, or one that cannot
  // be read now, leaves it out and the lineage still answers.
  std::optional<std::string> head_text;
  if (start) {
    try {
      const auto service = audit_service_of(h, rows);
      if (const auto head = latest_sth(*service, start->tenant_id)) {
        head_text = audit::write_signed_tree_head(*head);
      }
    } catch (const base::Error&) {
      head_text.reset();
    }
  }
  std::string out = "{\"trace_id\":";
  base::json::write_string(trace_id, out);
  out += ",\"entries\":[";
  for (std::size_t i = 0; i < lineage.size(); ++i) {
    const store::LineageRow& row = lineage[i];
    if (i) out.push_back(',');
    out += "{\"sequence_number\":" + std::to_string(row.sequence_number) + ",\"tenant_id\":";
    base::json::write_string(row.tenant_id, out);
    out += ",\"action_type\":";
    base::json::write_string(row.action_type, out);
    out += ",\"timestamp\":";
    base::json::write_string(base::format_rfc3339(row.recorded_at), out);
    out += ",\"row_hash\":\"" + base::hex_encode(row.entry_hash) + "\"";
    if (row.sequence_number != 1)
      out += ",\"prev_hash\":\"" + base::hex_encode(row.prev_hash) + "\"";
    out.push_back('}');
  }
  out.push_back(']');
  if (head_text) {
    out += ",\"head_signature\":";
    base::json::write_string(*head_text, out);
  }
  out.push_back('}');
  return out;
}

}  // namespace fenra::py::persist_engine
