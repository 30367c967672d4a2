// POST /v1/federation/erase-agent-traces: the owner erases one agent's trace corpus as the
// answer to an erasure request. One transaction on the engine's relational store hard-deletes
// the agent's trace events and their LLM calls, tombstones the detections derived from them
// (the rows stay; their link and content copies go) and, when anything was erased, writes one
// audit row. Both stores run the same statements in the same order, so the counts mean the same
// on either; a failure rolls everything back. Nothing outside the trace store is reached.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "admin/gate.hpp"
#include "admin/reply.hpp"
#include "admin/selection.hpp"
#include "auth/refusal.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "mesh_config/request_body.hpp"
#include "operator/federation_admin.hpp"

namespace fenra::server::operator_acts {

namespace {

namespace json = base::json;

constexpr std::string_view kTarget = "fenra_server::federation_admin";
constexpr std::string_view kUnowned =
    "this node has no responsible party (owner-binding) \u2014 erasure refused; an unowned node "
    "performs no erasure on anyone's behalf.";
constexpr std::string_view kScopeNote =
    "traces only \u2014 payloads in attestation/registration envelopes, attestation_evidence, "
    "policy_blob or hard_case detail are NOT reached by any erasure primitive (FenraPersist#573)";

std::string audit_detail(const std::string& agent, const ErasureCounts& counts) {
  json::Object detail;
  detail.push_back("agent_id_hash", agent);
  detail.push_back("trace_events", counts.trace_events);
  detail.push_back("trace_llm_calls", counts.trace_llm_calls);
  detail.push_back("detection_events_tombstoned", counts.detection_events_tombstoned);
  return json::write_compact(json::Value(std::move(detail)));
}

bool anything(const ErasureCounts& counts) {
  return counts.trace_events > 0 || counts.trace_llm_calls > 0 ||
         counts.detection_events_tombstoned > 0;
}

// The ids as a PostgreSQL text-array literal, each element quoted with its quotes and
// backslashes escaped; it travels as a bound parameter.
std::string text_array(const std::vector<std::string>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

[[noreturn]] void step_failed(std::string_view step, const std::exception& error) {
  throw base::Error("backend: " + std::string(step) + ": " + error.what());
}

}  // namespace

ErasureCounts erase_agent_traces_sqlite(const store::sqlite::SqliteBackend& backend,
                                        const std::string& agent_id_hash, base::Instant at,
                                        const std::string& event_id) {
  return backend.writer()->run([&](store::sqlite::Connection& db) {
    bool open = false;
    try {
      db.execute_batch("BEGIN DEFERRED");
      open = true;
      std::vector<std::string> trace_ids;
      {
        auto select =
            db.prepare("SELECT DISTINCT trace_id FROM trace_events WHERE agent_id_hash = ?1");
        select.bind(1, agent_id_hash);
        while (select.step()) trace_ids.push_back(select.column_text(0));
      }
      ErasureCounts counts;
      const std::string erased_at = admin::offset_rfc3339(at);
      for (const std::string& trace_id : trace_ids) {
        auto tombstone = db.prepare(
            "UPDATE fenralens_derived_detection_events SET trace_id = NULL, body_sha256 = NULL, "
            "canonical_bytes = NULL, erased_at = ?2 WHERE trace_id = ?1 AND erased_at IS NULL");
        tombstone.bind(1, trace_id).bind(2, erased_at).run();
        counts.detection_events_tombstoned += static_cast<std::uint64_t>(db.changes());
      }
      for (const std::string& trace_id : trace_ids) {
        auto calls = db.prepare("DELETE FROM trace_llm_calls WHERE trace_id = ?1");
        calls.bind(1, trace_id).run();
        counts.trace_llm_calls += static_cast<std::uint64_t>(db.changes());
      }
      {
        auto traces = db.prepare("DELETE FROM trace_events WHERE agent_id_hash = ?1");
        traces.bind(1, agent_id_hash).run();
        counts.trace_events = static_cast<std::uint64_t>(db.changes());
      }
      if (anything(counts)) {
        auto audit = db.prepare(
            "INSERT INTO hard_case_events (event_id, kind, target_key_id, subject_key_id, detail, "
            "emitted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(event_id) DO NOTHING");
        audit.bind(1, event_id)
            .bind(2, "trace_erasure")
            .bind(3, agent_id_hash)
            .bind(4, std::nullopt)
            .bind(5, audit_detail(agent_id_hash, counts))
            .bind(6, erased_at)
            .run();
      }
      db.execute_batch("COMMIT");
      return counts;
    } catch (const std::exception& error) {
      if (open) {
        try {
          db.execute_batch("ROLLBACK");
        } catch (const std::exception&) {
          // The connection is left as SQLite leaves it; the original failure is what counts.
        }
      }
      step_failed("erasure tx", error);
    }
  });
}

ErasureCounts erase_agent_traces_postgres(const store::postgres::PostgresBackend& backend,
                                          const std::string& agent_id_hash, base::Instant at,
                                          const std::string& event_id) {
  std::optional<store::postgres::PgPool::Client> client;
  try {
    client.emplace(backend.client());
  } catch (const std::exception& error) {
    step_failed("pool", error);
  }
  store::postgres::PgConnection& pg = **client;
  const auto run = [&](std::string_view step, std::string_view sql,
                       std::initializer_list<store::postgres::PgParam> params) {
    try {
      return pg.exec(sql, params);
    } catch (const std::exception& error) {
      try {
        pg.exec_script("ROLLBACK");
      } catch (const std::exception&) {
        // A broken link ends the transaction with it.
      }
      step_failed(step, error);
    }
  };
  try {
    pg.exec_script("BEGIN");
  } catch (const std::exception& error) {
    step_failed("begin erasure tx", error);
  }
  ErasureCounts counts;
  const auto ids =
      run("collect trace_ids",
          "SELECT DISTINCT trace_id FROM fenralens.trace_events WHERE agent_id_hash = $1",
          {agent_id_hash});
  std::vector<std::string> trace_ids;
  for (int row = 0; row < ids.rows(); ++row) trace_ids.push_back(ids.text(row, 0));
  if (!trace_ids.empty()) {
    const std::string array = text_array(trace_ids);
    counts.detection_events_tombstoned = static_cast<std::uint64_t>(
        run("tombstone detection_events",
            "UPDATE fenralens_derived.detection_events SET trace_id = NULL, body_sha256 = NULL, "
            "canonical_bytes = NULL, erased_at = $2 WHERE trace_id = ANY($1::text[]) AND "
            "erased_at IS NULL",
            {array, at})
            .affected());
    counts.trace_llm_calls = static_cast<std::uint64_t>(
        run("delete trace_llm_calls",
            "DELETE FROM fenralens.trace_llm_calls WHERE trace_id = ANY($1::text[])", {array})
            .affected());
  }
  counts.trace_events = static_cast<std::uint64_t>(
      run("delete trace_events", "DELETE FROM fenralens.trace_events WHERE agent_id_hash = $1",
          {agent_id_hash})
          .affected());
  if (anything(counts)) {
    run("emit trace_erasure audit",
        "INSERT INTO fenralens.hard_case_events (event_id, kind, target_key_id, subject_key_id, "
        "detail, emitted_at) VALUES ($1, $2, $3, $4, $5::jsonb, $6) ON CONFLICT (event_id) DO "
        "NOTHING",
        {event_id, "trace_erasure", agent_id_hash, std::nullopt,
         audit_detail(agent_id_hash, counts), at});
  }
  try {
    pg.exec_script("COMMIT");
  } catch (const std::exception& error) {
    step_failed("commit erasure tx", error);
  }
  return counts;
}

http::Response erase_agent_traces(const http::Request& request, const FederationAdminState& state) {
  auto guard =
      admin::owner_guard(request, state.admin, admin::OwnerGate::kFederation, kUnowned, "peer");
  if (auto* refusal = std::get_if<http::Response>(&guard)) return std::move(*refusal);
  std::array<mesh_config::BodyMember, 2> members{{{"agent_id_hash", {}}, {"reason", {}}}};
  std::string agent;
  std::string reason;
  try {
    mesh_config::read_body_members(request.body, members, 2, "struct EraseTracesRequest");
    for (const auto& member : members) {
      if (!member.value->is_string()) {
        throw base::Error("invalid type for `" + std::string(member.name) + "`: expected a string");
      }
    }
    agent = members[0].value->as_string();
    reason = members[1].value->as_string();
  } catch (const base::Error& error) {
    return auth::json_error(400, "bad request: " + std::string(error.what()));
  }
  // Both must be said: erasure is never inferred, and an unrecorded why is an unauthorized act
  // once the actor is gone. The hash is matched as sent.
  if (admin::trimmed(agent).empty()) {
    return auth::json_error(400,
                            "agent_id_hash is required \u2014 erasure is never inferred from "
                            "context");
  }
  if (admin::trimmed(reason).empty()) {
    return auth::json_error(400,
                            "reason is required \u2014 an erasure that does not record why it "
                            "happened is indistinguishable from an unauthorized one once the "
                            "actor is gone");
  }
  const base::Instant at = base::Instant::now();
  ErasureCounts counts;
  try {
    const std::string event_id = crypto::random_uuid_v4();
    if (state.postgres) {
      counts = erase_agent_traces_postgres(*state.postgres, agent, at, event_id);
    } else if (state.sqlite) {
      counts = erase_agent_traces_sqlite(*state.sqlite, agent, at, event_id);
    } else {
      throw base::Error("backend: this node's engine keeps no relational trace store");
    }
  } catch (const std::exception& error) {
    return auth::json_error(500, "erasure failed: " + std::string(error.what()));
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
  reply.push_back("erased_at", admin::offset_rfc3339(at));
  reply.push_back("scope_note", kScopeNote);
  return admin::sorted_json(200, json::Value(std::move(reply)));
}

}  // namespace fenra::server::operator_acts
