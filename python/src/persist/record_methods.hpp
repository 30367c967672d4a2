#pragma once

// The C++ functions named in the `call` column of persist_engine_records.toml (called with the
// handle first).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/convert.hpp"
#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

// Key record, revocation and consent-peer reads (record_reads.cpp). Each answers compact JSON
// and filters nothing: an expired or hybrid-pending record is answered like any other.
std::optional<std::string> lookup_public_key(engine::EngineHandle& h, const std::string& key_id);
std::string lookup_keys_for_identity(engine::EngineHandle& h, const std::string& identity_ref);
std::string revocations_for(engine::EngineHandle& h, const std::string& revoked_key_id);
std::string list_consent_peers(engine::EngineHandle& h, const std::string& node_key_id);
// The replication consent peers of the machine `key_id` stands for (its own grants' peers and
// those its principals' grants name for it), and the send set of a record of `key_id` at
// `cohort_scope` (those peers, and for "self" or "family" the devices of its collective the
// audience admits), `key_id` itself left out. JSON arrays, ascending by bytes, each key once.
std::string consent_peers_by_principals(engine::EngineHandle& h, const std::string& key_id);
std::string send_set_for_json(engine::EngineHandle& h, const std::string& key_id,
                              const std::string& cohort_scope);

// The scoped consent of the subject toward the target read through the subject and its
// principals (consent_principal_methods.cpp), at now_iso (RFC 3339) or, when absent, the clock:
// the stance word ("granted", "revoked", "expired", "unspecified"), and that word with its
// retain bound as JSON {"state":...,"retain_until":RFC 3339 text or null}. An unreadable
// now_iso is refused "now_iso parse: {reason}".
std::string resolve_scoped_consent_by_principals(engine::EngineHandle& h,
                                                 const std::string& target_key_id,
                                                 const std::string& subject_key_id,
                                                 const std::string& scope,
                                                 const std::optional<std::string>& qualifier,
                                                 const std::optional<std::string>& now_iso);
std::string resolve_scoped_stance_by_principals(engine::EngineHandle& h,
                                                const std::string& target_key_id,
                                                const std::string& subject_key_id,
                                                const std::string& scope,
                                                const std::optional<std::string>& qualifier,
                                                const std::optional<std::string>& now_iso);

// One consent expiry pass and one deletion-window pass, at now_iso (RFC 3339) or the clock, each
// report as JSON text (maintenance_pass_methods.cpp). A now_iso that does not read is refused
// "run_consent_expiry_sweep now_iso parse: {reason}" / "run_deletion_window_watch now_iso parse:
// {reason}" before any read.
std::string run_consent_expiry_sweep_json(engine::EngineHandle& h,
                                          const std::optional<std::string>& now_iso);
std::string run_deletion_window_watch_json(engine::EngineHandle& h,
                                           const std::optional<std::string>& now_iso);

// The attestation and revocation write doors and the key post-quantum attach (record_writes.cpp).
// With a post-quantum key a door starts the stored record's ML-DSA-65 completion in the
// background. put_revocation is also the body of deregister_federation_key.
void put_attestation(engine::EngineHandle& h, const std::string& signed_attestation_json);
void put_revocation(engine::EngineHandle& h, const std::string& signed_revocation_json);
void attach_key_pqc_signature(engine::EngineHandle& h, const std::string& key_id,
                              const std::string& pubkey_ml_dsa_65_base64,
                              const std::string& scrub_signature_pqc);

// The operator's peer door (peer_record_methods.cpp): reads the AddPeerRecordPayload
// (`key_id`, `pubkey_ed25519_base64`, `identity_type`, optional `transport_identity`) and runs
// add_peer_record on the engine's directory.
void add_peer_record_json(engine::EngineHandle& h, const std::string& payload_json);
// The updates of an active peer's metadata, its removal and the read of its row (the same file).
// alias_json and notes_json are a JSON string or null; trust_wire one of the four class words;
// policy_json any JSON value. The read is none for an unknown or soft-removed peer.
void update_peer_alias(engine::EngineHandle& h, const std::string& key_id,
                       const std::string& alias_json);
void update_peer_notes(engine::EngineHandle& h, const std::string& key_id,
                       const std::string& notes_json);
void update_peer_trust(engine::EngineHandle& h, const std::string& key_id,
                       const std::string& trust_wire);
void update_peer_policy(engine::EngineHandle& h, const std::string& key_id,
                        const std::string& policy_json);
void remove_peer_record(engine::EngineHandle& h, const std::string& key_id, bool hard,
                        const std::string& reason,
                        const std::optional<std::string>& acting_under_delegation_id);
std::optional<std::string> peer_metadata_for_json(engine::EngineHandle& h,
                                                  const std::string& key_id);

// The canonical role withdrawn from key_id under the stored accord decision proposal_digest
// (role_withdrawal_methods.cpp); refused unless this node's stored participations for it reach a
// strict majority of the accord-holder roster.
void withdraw_canonical_role(engine::EngineHandle& h, const std::string& key_id,
                             const std::string& proposal_digest);
// The canonical role handed from old_key_id to the successor key record under the stored accord
// decision proposal_digest, re-tallied as for a withdrawal: the successor is admitted first, then
// the old key's tombstone names it.
void supersede_canonical(engine::EngineHandle& h, const std::string& old_key_id,
                         const std::string& signed_key_record_json,
                         const std::string& proposal_digest);
// Every canonical role tombstone this node holds, by ascending key_id, as a JSON array.
std::string list_canonical_withdrawals(engine::EngineHandle& h);

// The operational-data admissions (org_admission_methods.cpp): the record inside its signed
// wrapper, admitted by the store operation of the same name.
void put_organization(engine::EngineHandle& h, const std::string& signed_json);
void put_org_membership(engine::EngineHandle& h, const std::string& signed_json);
// A replicated AccordQuorumEvidence admitted by this node's own re-tally (the same file): the
// admission report as JSON text.
std::string apply_replicated_accord_evidence(engine::EngineHandle& h,
                                             const std::string& evidence_json);

// Identity occurrences (occurrence_methods.cpp): the trusted-local write of an IdentityOccurrence
// payload, the occurrences of an identity, the identity an occurrence key speaks for (none when
// it is bound to none) and the signed occurrences of an identity in their signed form.
void put_identity_occurrence_json(engine::EngineHandle& h, const std::string& payload_json);
std::string list_identity_occurrences_for_json(engine::EngineHandle& h,
                                               const std::string& identity_key_id);
std::optional<std::string> lookup_identity_for_occurrence_json(
    engine::EngineHandle& h, const std::string& occurrence_key_id);
std::string list_signed_identity_occurrences_for_json(engine::EngineHandle& h,
                                                      const std::string& identity_key_id);

// The consent revocations resting local past the promotion window (sla_seconds, none meaning
// 86400), as JSON text (consent_overdue_methods.cpp); the first form records each as a hard case.
std::string list_consent_revocation_promotion_overdue_json(
    engine::EngineHandle& h, const std::optional<std::uint64_t>& sla_seconds);
std::string list_consent_revocation_promotion_overdue_readonly_json(
    engine::EngineHandle& h, const std::optional<std::uint64_t>& sla_seconds);

// The wire JSON bytes of a signed record of `kind` ("Key", "Attestation", ...) whose SHA-256 is
// content_hash, re-checked against the stored record (wire_lookup_methods.cpp); none on a miss or
// when the record no longer hashes to it.
std::optional<std::vector<std::uint8_t>> lookup_signed_record_by_content_hash(
    engine::EngineHandle& h, const std::string& kind, const std::string& content_hash);
// Every current signed record's index entry written again (the same file): how many.
std::size_t rebuild_signed_wire_index(engine::EngineHandle& h);

// Attestation emission (record_emit.cpp): the new row's attestation id.
std::string emit_attestation(engine::EngineHandle& h, const std::string& input_json);
std::string emit_attestation_self(engine::EngineHandle& h, const std::string& input_json);

// The consent sweep on demand (consent_backlog.cpp): the report as JSON text of an object with
// exactly promoted, widened, awaiting_actor, awaiting_roster, skipped,
// skipped_unmatched_dimension and unmatched_dimension_examples, in that order. Refused (runtime
// error) on an engine without a local software signing identity.
std::string promote_consented_backlog(engine::EngineHandle& h);

}  // namespace fenra::py::persist_engine
