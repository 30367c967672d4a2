#pragma once

// The C++ functions named in the `call` column of persist_engine.toml (called with the handle
// first) and persist_module.toml.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/convert.hpp"
#include "fenra/engine/engine.hpp"

namespace fenra::engine {
class AdoptEngine;
}

namespace fenra::py {

namespace persist_engine {
void close(engine::EngineHandle& h, bool force);
std::string_view close_blocking(engine::EngineHandle& h, double timeout_seconds, bool force);
engine::EngineHandle engine_handle(engine::EngineHandle& h);
std::optional<std::string> keyring_path(engine::EngineHandle& h);
std::string_view keyring_storage_kind(engine::EngineHandle& h);
std::optional<std::string> self_key_id(engine::EngineHandle& h);
void set_self_key_id(engine::EngineHandle& h, const std::optional<std::string>& key_id);
void set_trust_threshold(engine::EngineHandle& h, double threshold);
// Computes over nothing but the build: no engine check, works on a closed engine.
PinnedManifestText envelope_vocabulary(engine::EngineHandle& h);
// Key grant emission (key_grant_methods.cpp).
std::optional<std::string> emit_key_grant(engine::EngineHandle& h, const std::string& axis_json);
std::size_t emit_pending_key_grants(engine::EngineHandle& h);

// Community DEK doors (community_dek_methods.cpp).
void community_dek_set_retain_past_epochs(engine::EngineHandle& h,
                                          const std::string& community_key_id,
                                          const std::optional<std::uint64_t>& retain_past_epochs);
std::string sweep_community_epochs(engine::EngineHandle& h, const std::string& community_key_id);
std::string sweep_all_communities(engine::EngineHandle& h);
void community_dek_set_key_state(engine::EngineHandle& h, const std::string& community_key_id,
                                 std::uint64_t epoch, const std::string& state);
std::string put_blob_encrypted_community(engine::EngineHandle& h,
                                         const std::string& community_key_id,
                                         const std::string& plaintext_b64,
                                         const std::optional<std::string>& media_type);
std::string read_blob_for_community_viewer(engine::EngineHandle& h,
                                           const std::string& at_rest_sha256_hex,
                                           const std::string& viewer_key_id);
// Scoped blob writes and the self/family viewer read (blob_methods.cpp).
// One blob stored with this node's signed holds_bytes claim in one write (blob_methods.cpp).
void put_blob_signing(engine::EngineHandle& h, const std::string& sha256_hex,
                      const std::optional<std::string>& body_inline_b64,
                      const std::optional<std::string>& external_ref_json,
                      const std::optional<std::string>& media_type,
                      const std::string& attesting_key_id, const std::string& now_iso,
                      const std::string& attestation_id_uuid);
std::string put_blob_scoped(engine::EngineHandle& h, const std::string& cohort_scope,
                            const std::string& plaintext_b64,
                            const std::optional<std::string>& community_key_id,
                            const std::optional<std::string>& media_type,
                            const std::optional<std::string>& aad_b64);
std::string put_blob_encrypted_self_family(engine::EngineHandle& h, const std::string& cohort_scope,
                                           const std::string& owner_or_family_key_id,
                                           const std::string& plaintext_b64,
                                           const std::optional<std::string>& media_type);
std::string get_blob_for_viewer(engine::EngineHandle& h, const std::string& at_rest_sha256_hex,
                                const std::string& viewer_key_id);
// The text form of the pure crypto tier of (cohort_scope, cohort_subkind).
std::string_view cohort_scope_crypto_tier(engine::EngineHandle& h, const std::string& cohort_scope,
                                          const std::optional<std::string>& cohort_subkind);
// The stream seal door (stream_seal_methods.cpp).
std::string seal_stream_scoped(engine::EngineHandle& h, const std::string& cohort_scope,
                               const std::string& stream_id,
                               const std::optional<std::string>& community_key_id,
                               const std::optional<std::string>& media_type,
                               const std::optional<std::string>& aad_b64);
// Secrets doors (secrets_methods.cpp).
std::string secrets_encrypt(engine::EngineHandle& h, const std::string& plaintext);
std::string secrets_decrypt(engine::EngineHandle& h, const std::string& ciphertext);
// Encrypts the fixed probe text and decrypts it again: whether it came back unchanged.
bool secrets_test_encryption(engine::EngineHandle& h);
std::string secrets_process_incoming_text(engine::EngineHandle& h, const std::string& text,
                                          const std::string& source_message_id,
                                          const std::string& accessor);
std::string secrets_list_stored(engine::EngineHandle& h, std::uint64_t limit,
                                const std::string& filter_json);
std::string secrets_get_service_stats(engine::EngineHandle& h);
// The store answers (else Transient) and a master key is usable.
bool secrets_is_healthy(engine::EngineHandle& h);
// Decodes the parameters (any JSON value) and the DecapsulationContext, then always raises the
// backend's Permanent refusal: no key is read and no access-log row written.
void secrets_decapsulate(engine::EngineHandle& h, const std::string& action_type,
                         const std::string& action_params_json, const std::string& ctx_json);
std::string secrets_get_access_logs(engine::EngineHandle& h,
                                    const std::optional<std::string>& secret_uuid,
                                    std::uint64_t limit);
std::string secrets_get_filter_config(engine::EngineHandle& h);
void secrets_store_secret(engine::EngineHandle& h, const std::string& key, const std::string& value,
                          const std::string& accessor);
std::optional<std::string> secrets_retrieve_secret(engine::EngineHandle& h, const std::string& key,
                                                   const std::string& accessor);
std::string secrets_recall_secret(engine::EngineHandle& h, const std::string& uuid,
                                  const std::string& purpose, const std::string& accessor,
                                  bool decrypt);
bool secrets_forget_secret(engine::EngineHandle& h, const std::string& uuid,
                           const std::string& accessor);
std::string secrets_store_detected_secret(engine::EngineHandle& h, const std::string& payload_json,
                                          const std::string& accessor);
std::string secrets_rotate_master_key(engine::EngineHandle& h,
                                      const std::optional<std::string>& new_master_b64,
                                      const std::string& accessor);
std::string secrets_reencrypt_all(engine::EngineHandle& h,
                                  const std::string& new_master_key_ref_json,
                                  const std::string& accessor);
std::string secrets_migrate_to_hardware_key(engine::EngineHandle& h, const std::string& accessor);
std::string secrets_update_filter_config(engine::EngineHandle& h, const std::string& updates_json,
                                         const std::string& accessor);
// Viewer reads and sealed DAG readiness (sealed_view_methods.cpp).
// The plaintext as base64, encoded over the body's own memory where the store put it.
SizedText read_blob_as(engine::EngineHandle& h, const std::string& at_rest_sha256_hex,
                       const std::string& viewer_key_id, const std::optional<std::string>& aad_b64);
std::string read_blob_range_as(engine::EngineHandle& h, const std::string& at_rest_sha256_hex,
                               const std::string& viewer_key_id, std::uint64_t start,
                               std::uint64_t end_inclusive,
                               const std::optional<std::string>& aad_b64);
std::string sealed_dag_readiness_json(engine::EngineHandle& h,
                                      const std::string& at_rest_sha256_hex,
                                      const std::string& viewer_key_id,
                                      const std::optional<std::string>& caller_aad_b64);
// The engine as its sealed procedures see it (adopt_methods.cpp): its store sides over the
// engine's backend, its signer, key id and disk-pressure monitor. Borrows `h` for one call.
std::unique_ptr<engine::AdoptEngine> adopt_engine_of(const engine::EngineHandle& h);
// Adoption of a sealed blob (adopt_methods.cpp).
std::string adopt_sealed_blob_json(engine::EngineHandle& h, const std::string& payload_json);
// This node's custody report for one blob (adopt_methods.cpp): a state other than "here" or
// "none" is refused before the engine is called.
std::string put_custody_ack(engine::EngineHandle& h, const std::string& at_rest_sha256_hex,
                            const std::string& state,
                            const std::optional<std::string>& cohort_scope,
                            const std::optional<std::string>& cohort_target,
                            const std::optional<std::string>& aad_b64);
// Key grant sets from other nodes (key_grant_methods.cpp), the attester-side attestation read
// and the stored body of a blob (held_row_methods.cpp).
std::string apply_replicated_key_grant(engine::EngineHandle& h,
                                       const std::string& signed_key_grant_json);
std::string list_attestations_by(engine::EngineHandle& h, const std::string& attesting_key_id);
std::optional<std::string> get_blob_json(engine::EngineHandle& h, const std::string& sha256_hex);
// The engine backend's peer write quota observation as compact JSON (quota_methods.cpp).
std::optional<std::string> peer_quota_observation_json(engine::EngineHandle& h);
}  // namespace persist_engine

}  // namespace fenra::py

// Each area's methods, declared beside their bodies; one header per binding table.
#include "persist/graph_methods.hpp"
#include "persist/identity_methods.hpp"
#include "persist/registration_methods.hpp"
#include "persist/record_methods.hpp"
#include "persist/feed_methods.hpp"
#include "persist/analytics_methods.hpp"
#include "persist/lens_stats_methods.hpp"
#include "persist/derived_methods.hpp"
#include "persist/lens_methods.hpp"
#include "persist/blob_read_methods.hpp"
#include "persist/group_methods.hpp"
#include "persist/verify_methods.hpp"
#include "persist/queue_methods.hpp"
#include "persist/roster_methods.hpp"
#include "persist/steward_methods.hpp"
#include "persist/task_methods.hpp"
#include "persist/ticket_methods.hpp"
#include "persist/ceremony_methods.hpp"
#include "persist/score_methods.hpp"
#include "persist/capsule_methods.hpp"
#include "persist/detection_methods.hpp"
#include "persist/eviction_methods.hpp"
#include "persist/fountain_methods.hpp"
#include "persist/goal_methods.hpp"
#include "persist/blackhole_methods.hpp"
#include "persist/rekey_methods.hpp"
#include "persist/trace_backfill_methods.hpp"
#include "persist/sealed_methods.hpp"
#include "persist/witness_methods.hpp"
#include "persist/genesis_methods.hpp"
#include "persist/trust_root_methods.hpp"
#include "persist/retention_methods.hpp"
#include "persist/keys_methods.hpp"
#include "persist/verdict_methods.hpp"
#include "persist/reach_methods.hpp"
#include "persist/incident_methods.hpp"
#include "persist/tsdb_methods.hpp"
#include "persist/kex_methods.hpp"
#include "persist/summary_methods.hpp"
#include "persist/manifest_methods.hpp"

namespace fenra::py {

namespace persist_module {
std::string_view reset_engine(double timeout_seconds);
std::string_view engine_teardown_wait(double timeout_seconds);
std::size_t engine_teardowns_in_flight();
std::string namespace_manifest_version();
std::vector<std::string> persist_field_conformance();
std::string transform_algebra_hash();
}  // namespace persist_module

}  // namespace fenra::py

namespace fenra::py::persist_engine {

// Delegation, withdrawal and moderation records signed by the LocalSigner
// (delegation_methods.cpp); each answers the new attestation's id.
std::string grant_delegation(engine::EngineHandle& h, const std::string& delegate_key_id,
                             const std::vector<std::string>& scopes, bool sub_delegation,
                             const std::optional<std::string>& delegation_purpose);
std::string revoke_delegation(engine::EngineHandle& h, const std::string& target_attestation_id,
                              const std::string& delegate_key_id);
std::string steward_bind(engine::EngineHandle& h, const std::string& node_or_agent_key_id,
                         const std::vector<std::string>& infra_scopes,
                         const std::optional<std::string>& delegation_purpose);
std::string steward_bind_incapacity(engine::EngineHandle& h, const std::string& ward_key_id,
                                    const std::vector<std::string>& domains,
                                    const std::string& legitimacy_source,
                                    const std::string& valid_until,
                                    const std::optional<std::string>& binding_tier,
                                    const std::optional<std::string>& petitioner_key_id);
std::string add_moderator(engine::EngineHandle& h, const std::string& community_id,
                          const std::string& moderator_key_id, const std::string& duty);
std::string remove_moderator(engine::EngineHandle& h, const std::string& community_id,
                             const std::string& target_attestation_id,
                             const std::string& moderator_key_id, const std::string& duty);
std::string file_moderation(engine::EngineHandle& h, const std::string& content_sha256,
                            const std::string& community_id, const std::string& duty,
                            const std::string& allegation_type);

// The vocabulary tightening run; its report as JSON text (maintenance_methods.cpp).
std::string maintenance_tighten_vocabulary(engine::EngineHandle& h, const std::string& target_json,
                                           bool dry_run);

// The signed capacity shapes built and signed by the LocalSigner; their wire JSON
// (budget_methods.cpp).
std::string build_storage_budget_v1(engine::EngineHandle& h, const std::string& payload_json);
std::string build_corpus_want_v1(engine::EngineHandle& h, const std::string& payload_json);

// The commons seal (the manifest address as lower-case hex) and the owner's abandonment of a
// live stream (stream_seal_methods.cpp).
std::string seal_stream(engine::EngineHandle& h, const std::string& stream_id);
std::string abandon_stream_json(engine::EngineHandle& h, const std::string& stream_id);

// One snapshot of a stream's chunk index, and one chunk's plaintext (base64) read by its
// position as a viewer (stream_read_methods.cpp).
std::string stream_chunks_json(engine::EngineHandle& h, const std::string& stream_id);
std::string read_stream_chunk_as(engine::EngineHandle& h, const std::string& stream_id,
                                 std::uint64_t seq, const std::string& viewer_key_id,
                                 const std::optional<std::string>& aad_b64);

// One blob's custody as a viewer sees it, and its durability deficit, as JSON
// (custody_view_methods.cpp).
std::string blob_custody_json(engine::EngineHandle& h, const std::string& at_rest_sha256_hex,
                              const std::string& viewer_key_id);
std::string custody_view_json(engine::EngineHandle& h, const std::string& at_rest_sha256_hex,
                              const std::string& viewer_key_id,
                              const std::optional<std::string>& stream_id);
std::string durability_deficit_json(engine::EngineHandle& h, const std::string& at_rest_sha256_hex,
                                    const std::string& viewer_key_id,
                                    const std::optional<std::string>& stream_id);

// The holder index of one blob: its live holders, those backed by this node's own copy, and the
// holders with the sizes they signed (holder_index_methods.cpp).
std::string list_holders_json(engine::EngineHandle& h, const std::string& sha256_hex);
std::string list_local_holders_json(engine::EngineHandle& h, const std::string& sha256_hex);
std::string list_holders_sized_json(engine::EngineHandle& h, const std::string& sha256_hex);

// The renditions recorded for one original blob (rendition_methods.cpp).
std::string list_derived_json(engine::EngineHandle& h, const std::string& original_sha256_hex);

// The plain append of one chunk to a stream at the federation scope; the chunk's address as
// lower-case hex (stream_append_methods.cpp).
std::string put_blob_chunk(engine::EngineHandle& h, const std::string& stream_id, std::uint64_t seq,
                           const std::string& body_b64, std::uint64_t epoch);
// The scoped append of one chunk at any cohort scope; the write report as JSON
// (stream_append_methods.cpp).
std::string put_blob_chunk_scoped(engine::EngineHandle& h, const std::string& cohort_scope,
                                  const std::string& stream_id, std::uint64_t seq,
                                  const std::string& plaintext_b64, std::uint64_t epoch,
                                  const std::optional<std::string>& community_key_id,
                                  const std::optional<std::string>& aad_b64);

// Stream tree heads, log proofs, delivery receipts and one attester's holdings
// (stream_log_methods.cpp).
void put_stream_sth(engine::EngineHandle& h, const std::string& sth_json,
                    const std::string& producer_key_id);
std::optional<std::string> latest_stream_sth(engine::EngineHandle& h,
                                             const std::string& stream_id);
std::optional<std::string> stream_inclusion_proof(engine::EngineHandle& h,
                                                  const std::string& stream_id,
                                                  std::uint64_t leaf_index,
                                                  std::uint64_t tree_size);
std::optional<std::string> stream_consistency_proof(engine::EngineHandle& h,
                                                    const std::string& stream_id,
                                                    std::uint64_t from_size,
                                                    std::uint64_t to_size);
void put_delivery_receipt(engine::EngineHandle& h, const std::string& receipt_json);
std::string list_delivery_receipts_for(engine::EngineHandle& h, const std::string& stream_id,
                                       std::int64_t limit);
std::string sign_stream_sth_json(engine::EngineHandle& h, const std::string& stream_id,
                                const std::vector<std::string>& chunk_shas_hex,
                                std::uint64_t tree_size);
std::string list_held_by_json(engine::EngineHandle& h, const std::string& attesting_key_id);

}  // namespace fenra::py::persist_engine
#include "persist/adapter_methods.hpp"
