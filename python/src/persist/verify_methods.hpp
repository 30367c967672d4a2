#pragma once

// The C++ functions named in the `call` column of persist_engine_verify.toml (called with the
// handle first): hybrid signature checks over caller keys or directory keys, the scrub signature
// of signed records, the Ed25519 signature of a complete trace, and the producers' two tools.
// Nothing here writes; a rejection is logged at WARN with its full text and raised as ValueError
// carrying its token alone.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/engine/engine.hpp"
#include "fenra/records/hybrid_verify.hpp"

namespace fenra::py::persist_engine {

// The policy word and its window: "strict" and "ed25519_fallback" ignore the window;
// "soft_freshness" needs a finite non-negative one (negative zero is zero), kept to the nearest
// nanosecond. Other words are refused with the word debug-quoted. ValueError texts throughout.
records::HybridPolicy parse_verify_policy(const std::string& policy,
                                          const std::optional<double>& window_seconds);

// The caller's row age: absent, NaN, infinite and negative (other than -0.0) read as absent.
std::optional<std::chrono::nanoseconds> row_age_of(const std::optional<double>& row_age_seconds);

// Lock released, calling thread; no store.
records::VerifyOutcome verify_hybrid(
    engine::EngineHandle& h, const std::vector<std::uint8_t>& canonical_bytes,
    const std::string& ed25519_sig_b64, const std::optional<std::string>& ml_dsa_65_sig_b64,
    const std::string& ed25519_pubkey_b64, const std::optional<std::string>& ml_dsa_65_pubkey_b64,
    const std::string& policy, const std::optional<double>& soft_freshness_window_seconds,
    const std::optional<double>& row_age_seconds);

// On the engine's runtime: the signer's keys are those of its directory record, never the
// caller's. An unknown signer raises "verify_unknown_key".
records::VerifyOutcome verify_hybrid_via_directory(
    engine::EngineHandle& h, const std::vector<std::uint8_t>& canonical_bytes,
    const std::string& signature_key_id, const std::string& ed25519_sig_b64,
    const std::optional<std::string>& ml_dsa_65_sig_b64, const std::string& policy,
    const std::optional<double>& soft_freshness_window_seconds,
    const std::optional<double>& row_age_seconds);

// The scrub signature of a record as another node sent it: the RFC 8785 bytes of its envelope
// member exactly as received, checked against the directory keys of its scrub_key_id.
records::VerifyOutcome verify_signed_key_record(
    engine::EngineHandle& h, const std::string& signed_key_record_json, const std::string& policy,
    const std::optional<double>& soft_freshness_window_seconds,
    const std::optional<double>& row_age_seconds);
records::VerifyOutcome verify_signed_attestation(
    engine::EngineHandle& h, const std::string& signed_attestation_json, const std::string& policy,
    const std::optional<double>& soft_freshness_window_seconds,
    const std::optional<double>& row_age_seconds);
records::VerifyOutcome verify_signed_revocation(
    engine::EngineHandle& h, const std::string& signed_revocation_json, const std::string& policy,
    const std::optional<double>& soft_freshness_window_seconds,
    const std::optional<double>& row_age_seconds);

// The trace's Ed25519 signature against its signer's directory key; answers the trace's
// trace_schema_version.
std::string verify_trace(engine::EngineHandle& h, const std::string& complete_trace_json);

// Lock released, calling thread: RFC 8785 bytes of the envelope without its top-level
// "signature" and "signature_pqc" members, and the SHA-256 of bytes as given.
std::vector<std::uint8_t> canonicalize_envelope_for_signing(engine::EngineHandle& h,
                                                            const std::string& envelope_json);
std::vector<std::uint8_t> body_sha256(engine::EngineHandle& h,
                                      const std::vector<std::uint8_t>& body_bytes);

// Federation trust grants (verify_trust.cpp): the grant and its revocation are proven by their
// signer's directory keys inside the store operation; the lookup and the listing answer TrustRow
// JSON (the lookup none when the key holds no grant).
void federation_grant_trust(engine::EngineHandle& h, const std::string& signed_grant_json);
void federation_revoke_trust(engine::EngineHandle& h, const std::string& revocation_json);
std::optional<std::string> federation_lookup_trust(engine::EngineHandle& h, const std::string& key);
std::string federation_list_trusted_keys(engine::EngineHandle& h,
                                         const std::string& trust_filter_json);

// Lock released, calling thread; no store. The merge order of two revocation ballots.
std::int64_t verify_coord_compare_for_merge(engine::EngineHandle& h, const std::string& a_json,
                                            const std::string& b_json);

}  // namespace fenra::py::persist_engine
