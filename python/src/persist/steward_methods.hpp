#pragma once

// Stewardship, the trust-grant ledger and the telemetry store (persist_engine_steward.toml,
// persist_engine_telemetry.toml): who steward-binds or owns a key and its capacity state; trust
// grants issued, revoked and back-filled as signed audit-chain entries, with the tenant's signed
// tree head, next chain position and Merkle proofs; metric observations and their period
// rollups.

#include <cstdint>
#include <optional>
#include <string>

#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

// Steward and owner readers (steward_methods.cpp): JSON arrays of key ids, or the owner's key id
// as a JSON string ("null" when unowned); whether the key is steward-bound as the JSON text
// "true" or "false"; whether it holds a role the built-in accord roster conferred.
std::string is_steward_bound_json(engine::EngineHandle& h, const std::string& key_id);
bool has_accord_conferred_role(engine::EngineHandle& h, const std::string& key_id,
                               const std::string& role);
std::string steward_bindings_of_json(engine::EngineHandle& h, const std::string& key_id);
std::string nodes_stewarded_by_json(engine::EngineHandle& h,
                                    const std::string& steward_user_key_id);
std::string steward_binding_chain_json(engine::EngineHandle& h, const std::string& key_id);
// The key's coarse and four-band age as a JSON string ("minor", "adult", "unknown"; "under_13",
// "13_15", "16_17", "adult", "unknown").
std::string age_band_json(engine::EngineHandle& h, const std::string& key_id);
std::string age_band_fine_json(engine::EngineHandle& h, const std::string& key_id);
std::string owner_of_json(engine::EngineHandle& h, const std::string& key_id);

// The moderation readers (steward_methods.cpp): JSON true or false; the federation verdict of a
// community as a JSON object.
std::string is_named_moderator_json(engine::EngineHandle& h, const std::string& key_id,
                                    const std::string& community_id, const std::string& duty);
std::string check_no_moderator_federate_json(engine::EngineHandle& h,
                                             const std::string& community_id);

// A key's capacity state for one decision domain (capacity_methods.cpp): "capacitated",
// "incapacitated" or "unknown" as a JSON string, computed on each call from the key's stored
// attestations.
std::string capacity_state_json(engine::EngineHandle& h, const std::string& key_id,
                                const std::string& domain);

// The trust-grant ledger (trust_ledger_methods.cpp): TrustGrantReceipt / BackfillReport JSON.
std::string grant_trust(engine::EngineHandle& h, const std::string& tenant_id,
                        const std::string& grantee_key, const std::string& purpose,
                        const std::string& scope, const std::optional<std::string>& expires_at,
                        const std::string& rationale);
std::string revoke_trust_grant(engine::EngineHandle& h, const std::string& tenant_id,
                               const std::string& grantee_key, const std::string& purpose,
                               const std::string& scope);
std::string backfill_v020_trust_rows(engine::EngineHandle& h, const std::string& tenant_id);
// The projection row of a grant id as JSON (none when no row has it); the live grants of a
// grantee for a purpose in a scope (or "*"); every row a TrustGrantFilter JSON selects. Arrays
// newest first.
std::optional<std::string> get_trust_grant(engine::EngineHandle& h, const std::string& grant_id);
std::string lookup_trust_grant(engine::EngineHandle& h, const std::string& grantee_key,
                               const std::string& purpose, const std::string& scope);
std::string list_trust_grants(engine::EngineHandle& h, const std::string& filter_json);

// Tree heads, chain position and proofs (transparency_methods.cpp).
std::optional<std::string> current_sth(engine::EngineHandle& h, const std::string& tenant_id);
std::string audit_next_chain_position(engine::EngineHandle& h, const std::string& tenant_id);
std::string trust_grant_inclusion_proof(engine::EngineHandle& h, const std::string& grant_id);
std::string trust_grant_consistency_proof(engine::EngineHandle& h, const std::string& tenant_id,
                                          std::uint64_t old_size, std::uint64_t new_size);
std::string audit_chain_proof(engine::EngineHandle& h, const std::string& trace_id);

// The telemetry store (telemetry_methods.cpp).
void telemetry_record_metric(engine::EngineHandle& h, const std::string& obs_json);
std::string telemetry_list_metrics(engine::EngineHandle& h, const std::string& filter_json,
                                   const std::optional<std::string>& cursor_json,
                                   std::int64_t limit);
std::string telemetry_consolidate_period(engine::EngineHandle& h, const std::string& req_json);

}  // namespace fenra::py::persist_engine
