#pragma once

// The C++ side of persist_engine_sealed.toml: a sealed chunk DAG's manifest and pages opened as a
// viewer and its promotion (sealed_manifest_methods.cpp), a sealed blob's description
// (sealed_descriptor_methods.cpp), and how this node stands towards content before it moves
// bytes: the hold decision, the community-trust consent and a blob's provenance read off its
// signed row (sealed_hold_methods.cpp).

#include <cstdint>
#include <optional>
#include <string>

#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

std::string open_sealed_manifest_json(engine::EngineHandle& h,
                                      const std::string& at_rest_sha256_hex,
                                      const std::string& viewer_key_id,
                                      const std::optional<std::string>& caller_aad_b64);
std::string open_sealed_manifest_page_json(engine::EngineHandle& h,
                                           const std::string& at_rest_sha256_hex,
                                           std::uint64_t child_index,
                                           const std::string& viewer_key_id,
                                           const std::optional<std::string>& caller_aad_b64);
std::string promote_adopted_manifest_to_dag_json(engine::EngineHandle& h,
                                                 const std::string& at_rest_sha256_hex,
                                                 const std::string& viewer_key_id,
                                                 const std::optional<std::string>& caller_aad_b64);

std::string seal_descriptor_for_blob(engine::EngineHandle& h, const std::string& at_rest_sha256_hex,
                                     const std::string& key_id, const std::string& plaintext_b64);
std::string open_descriptor_for_blob(engine::EngineHandle& h, const std::string& at_rest_sha256_hex,
                                     const std::string& viewer_key_id,
                                     const std::string& sealed_b64,
                                     const std::optional<std::string>& caller_aad_b64);

std::string would_hold_json(engine::EngineHandle& h, const std::string& payload_json);
// "for_cohort" from the mesh-server serve tier up, "on_demand" below it; a failed resolution
// raises the backend error "hold_breadth: serve tier: {text} ({kind})".
std::string hold_breadth(engine::EngineHandle& h);
// Whether `root_key_id` is a live trust root for `user_key_id`: the whole verdict as JSON.
std::string trust_root_verdict_json(engine::EngineHandle& h, const std::string& user_key_id,
                                    const std::string& root_key_id);
// Whether the peer may carry this key's relay traffic, as the transit verdict's JSON.
std::string resolve_transit_eligibility_json(engine::EngineHandle& h,
                                             const std::string& user_key_id,
                                             const std::string& peer_key_id);
std::string community_trust_consent_json(engine::EngineHandle& h, const std::string& node_key_id);
// Every role-withdrawal tombstone the stored accord decisions support, the missing ones written
// now, as a JSON array of [role, key_id] pairs sorted by role then key id.
std::string rematerialize_role_withdrawals(engine::EngineHandle& h);
// Reads and computes only: no store, no runtime, no usable check.
std::string blob_provenance_from_attestation_json(engine::EngineHandle& h,
                                                  const std::string& attestation_json,
                                                  const std::string& sha256_hex,
                                                  const std::optional<std::uint64_t>& epoch,
                                                  const std::optional<std::string>& minter_key_id);

}  // namespace fenra::py::persist_engine
