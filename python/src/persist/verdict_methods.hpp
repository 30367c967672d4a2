#pragma once

// The verdict and node-settings doors of fenra_persist.Engine (persist_engine_verdicts.toml):
// the node state in one read, the quarantine and key-statement folds of one key, the cache budget and the disk-pressure reading. Every verdict is read-only; an
// instant argument that is no RFC 3339 text is ValueError "{name} RFC 3339 parse: {reason}",
// raised before the store is read.

#include <cstdint>
#include <optional>
#include <string>

#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

// The NodeState document as compact JSON. self_key_id None: the declared one (set_self_key_id);
// now None: the current instant; sla_seconds None: 86400.
std::string node_state_json(engine::EngineHandle& h, const std::optional<std::string>& self_key_id,
                            const std::optional<std::string>& root_key_id,
                            const std::optional<std::string>& now,
                            const std::optional<std::uint64_t>& sla_seconds);
// The QuarantineFold of key_id at now, as compact JSON.
std::string resolve_quarantine_json(engine::EngineHandle& h, const std::string& key_id,
                                    const std::optional<std::string>& now);
// The KeyStatementFold of key_id for a statement made at statement_at, evaluated at now.
std::string resolve_key_statement_standing_json(engine::EngineHandle& h,
                                                const std::string& key_id,
                                                const std::optional<std::string>& statement_at,
                                                const std::optional<std::string>& now);
// Whether removing this node's copy of an object would change an answer it can give: the
// LoadBearing JSON ("no", {"yes":{"because":[...]}} or {"unknown":{...}}). object_kind is one
// of attestation, key_record, transport_destination, fountain_content, hard_case_event; the
// two composite kinds need object_id2 (their transport_kind, corpus_kind) and the others
// ignore it. A kind outside these, or a missing second key, is ValueError.
std::string is_load_bearing_json(engine::EngineHandle& h, const std::string& object_kind,
                                 const std::string& object_id,
                                 const std::optional<std::string>& object_id2);
// Whether this node may release its copy: "yes", or {"no":{"load_bearing","anti_entropy"}}
// with both halves. Same arguments.
std::string may_release_copy_json(engine::EngineHandle& h, const std::string& object_kind,
                                  const std::string& object_id,
                                  const std::optional<std::string>& object_id2);
// Whether a brake stands on the commons action action_attestation_id in the cohort's group and
// how its objections were ruled, at now: the ReverseQuorumFold as JSON. A cohort outside
// self/family/community/affiliations, or an action this node does not hold, is ValueError.
std::string resolve_reverse_quorum_json(engine::EngineHandle& h, const std::string& cohort,
                                        const std::string& cohort_key_id,
                                        const std::string& action_attestation_id,
                                        const std::optional<std::string>& now);
// What mesh configuration node_key_id runs at now, over the owner's baseline (a JSON object of
// registered keys to integers; None pins nothing): the MeshConfigFold as JSON. An unregistered
// key, a value that is no 64-bit integer or a text that is no object is ValueError.
std::string resolve_mesh_config_json(engine::EngineHandle& h, const std::string& node_key_id,
                                     const std::optional<std::string>& baseline_json,
                                     const std::optional<std::string>& now);
// The storage budget of the replication configuration (18446744073709551615: unbounded).
std::uint64_t cache_budget_bytes(engine::EngineHandle& h);
// The disk-pressure reading as a JSON object of six members, in the dict's key order: active,
// free_bytes, tier, refuses_proxy_writes, refuses_proxy_serves, force_evicts_proxy.
std::string disk_pressure_state(engine::EngineHandle& h);

}  // namespace fenra::py::persist_engine
