/*
 * Checks a key revocation and throws a specific error at the first failed step.
 * bind_revocation_subject writes the typed columns into the envelope before it is signed, and
 * check_revocation_envelope_binding later demands the same columns back from it. admit_revocation
 * runs that check, then tests the subject digest, the named key, the hybrid signature, the
 * signer's authority and the scrub data. The bound and rollback checks are not part of that
 * sequence.
 */
#include "fenra/federation/admission/revocation_admission.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "crossing/attestation_hybrid.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/admission_gate.hpp"
#include "fenra/federation/crossing/crossing_bytes.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/replication_policy/row_checks.hpp"
#include "fenra/federation/trust_root/conferral.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/key_registration.hpp"
#include "fenra/records/revocation.hpp"
#include "fenra/records/storage_stable_envelope.hpp"
#include "operational/envelope_binding.hpp"

namespace fenra::federation::admission {

namespace {

namespace json = base::json;
namespace fe = records::federation_error;
using records::FederationError;

constexpr std::string_view kSlash = "slash";

[[noreturn]] void unbound(const records::Revocation& r, std::string_view column,
                          std::string detail) {
  throw FederationError(
      fe::RevocationEnvelopeUnbound{r.revocation_id, std::string(column), std::move(detail)});
}

// A value as the binding refusal shows it: its JSON text, cut when long.
std::string shown(const json::Value& value) {
  return records::clipped_rendering(json::write_compact(value));
}

// An unset column becomes an explicit JSON null, which the envelope must then also carry; leaving
// the member out does not match.
json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// Instants are bound as text, so column and envelope must agree on the exact rendering.
json::Value instant_value(base::Instant instant) {
  return json::Value(operational::binding_instant_text(instant));
}

bool sub_microsecond(base::Instant instant) { return instant.nanos % 1000 != 0; }

[[noreturn]] void bound_invalid(records::RevocationBoundReason reason) {
  throw FederationError(fe::RevocationBoundInvalid{reason});
}

[[noreturn]] void subject_refused(const records::Revocation& r, std::string_view code,
                                  std::string detail) {
  throw FederationError(
      fe::RevocationSubjectRefused{r.revocation_id, std::string(code), std::move(detail)});
}

// Digests are compared as text further on, so one spelling is allowed: 64 characters of 0-9 and
// a-f. Uppercase hex is refused.
bool lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An undecodable key yields no digest instead of an error, so check_revocation_authority can go on
// to the conferral route.
std::optional<std::string> held_key_digest(const records::KeyRecord& key) {
  try {
    return base::hex_encode(records::ed25519_pubkey_sha256(key.pubkey_ed25519_base64));
  } catch (const records::Ed25519PubkeyError&) {
    return std::nullopt;
  }
}

// The typed columns the signature must cover, each as its envelope member holds it. The binder
// writes exactly these and the check reads exactly these, so the two cannot drift apart.
std::array<std::pair<std::string_view, json::Value>, 8> subject_columns(
    const records::Revocation& r) {
  return {{
      {"revocation_id", json::Value(r.revocation_id)},
      {"revoked_key_id", text_or_null(r.revoked_key_id)},
      {"revoked_key_sha256_ed25519_raw", json::Value(r.revoked_key_sha256_ed25519_raw)},
      {"revoking_key_id", json::Value(r.revoking_key_id)},
      {"reason", text_or_null(r.reason)},
      {"revoked_at", instant_value(r.revoked_at)},
      {"effective_at", instant_value(r.effective_at)},
      {"scrub_timestamp", instant_value(r.scrub_timestamp)},
  }};
}

}  // namespace

// Must run before signing, as it changes both the row and the envelope the signature covers. Fails
// on a non-object envelope before touching the row.
void bind_revocation_subject(records::Revocation& r) {
  if (!r.revocation_envelope.is_object()) {
    throw FederationError::invalid_argument(
        "revocation " + r.revocation_id +
        ": revocation_envelope must be a JSON object to carry the signed subject binding "
        "(FenraPersist#659)");
  }
  // Truncated first, so that the columns and the text built from them below carry the same
  // instant: 10:00:00.123456 becomes 10:00:00.123 in both.
  r.revoked_at = truncate_to_millis(r.revoked_at);
  r.effective_at = truncate_to_millis(r.effective_at);
  r.scrub_timestamp = truncate_to_millis(r.scrub_timestamp);
  json::Object& envelope = r.revocation_envelope.as_object();
  for (auto& [name, value] : subject_columns(r)) envelope.set(std::string(name), std::move(value));
}

// Requires all eight columns to be present in the envelope and equal to the typed values, then
// looks at the precision of the three instants. Extra envelope members are ignored.
void check_revocation_envelope_binding(const records::Revocation& r) {
  const auto columns = subject_columns(r);
  const json::Object* envelope =
      r.revocation_envelope.is_object() ? &r.revocation_envelope.as_object() : nullptr;
  bool names_any = false;
  if (envelope != nullptr) {
    for (const auto& [name, value] : columns) names_any |= envelope->find(name) != nullptr;
  }
  // Also covers an envelope that is not an object: the pointer is null, names_any stays false and
  // unbound() throws, so the loop further down can dereference `envelope`.
  if (!names_any) {
    std::string names = "[";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) names += ", ";
      names += "\"" + std::string(columns[i].first) + "\"";
    }
    names += "]";
    unbound(r, "revoked_key_id",
            "the signed `revocation_envelope` binds NONE of " + names +
                ". ALL of them are REQUIRED (`reason` as JSON null when the column is unset), "
                "and no subset is tolerated \u2014 an unbound revocation de-admits whichever key "
                "it is pasted onto");
  }
  for (const auto& [name, column] : columns) {
    const json::Value* signed_value = envelope->find(name);
    if (signed_value == nullptr) {
      unbound(r, name,
              "signed envelope carries no `" + std::string(name) +
                  "`. REQUIRED, not check-if-present \u2014 an optional check is skippable by "
                  "omission, which is the whole attack");
    }
    if (!(*signed_value == column)) {
      unbound(r, name,
              "column is " + shown(column) + ", the signed envelope says " + shown(*signed_value));
    }
  }
  for (const auto& [name, instant] :
       {std::pair<std::string_view, base::Instant>{"revoked_at", r.revoked_at},
        {"effective_at", r.effective_at},
        {"scrub_timestamp", r.scrub_timestamp}}) {
    // For example, 123,456,789 ns leaves 789 and is refused, while 123,456,000 passes. Rows
    // prepared by bind_revocation_subject hold whole milliseconds and pass.
    if (!sub_microsecond(instant)) continue;
    unbound(r, name,
            "signed instant " + operational::binding_instant_text(instant) +
                " carries sub-microsecond precision, which postgres TIMESTAMPTZ cannot store "
                "\u2014 the row would fail its own binding after a round-trip, and "
                "`effective_at` orders the standing fold, so the same sequence would be a strict "
                "order on sqlite/memory and a TIE on postgres. Truncate to microseconds at the "
                "producer");
  }
}

void check_observed_region(std::string_view observed_region) {
  replication_policy::validate_observed_region(observed_region);
}

void check_revocation_scrub_ceiling(const records::Revocation& r, base::Instant now,
                                    std::int64_t tolerance_seconds) {
  replication_policy::check_revocation_scrub_skew(r, now, tolerance_seconds);
}

void check_revocation_bound(const records::Revocation& r) {
  if (const auto fault = replication_policy::check_revocation_bound(r)) bound_invalid(*fault);
}

// The offered instant must be strictly later than the held one, so offering the same instant again
// throws. With nothing held, any instant passes.
void check_revocation_rollback(std::string_view subject, std::optional<base::Instant> held,
                               base::Instant offered) {
  if (!held || *held < offered) return;
  throw FederationError(fe::RevocationRollback{std::string(subject), *held, offered});
}

// There are two ways to qualify: the revoker's held key has the digest being revoked, meaning the
// key revokes itself, or the revoker has a slash conferral under this node's trust root. An empty
// revoking_key_id gets neither and is refused.
void check_revocation_authority(const FederationDirectory& directory,
                                const records::Revocation& r) {
  if (!r.revoking_key_id.empty()) {
    if (const std::optional<records::KeyRecord> revoker =
            directory.lookup_public_key(r.revoking_key_id)) {
      const std::optional<std::string> digest = held_key_digest(*revoker);
      // Compared by digest, not by key id, so self-revocation works when revoked_key_id is unset.
      // An unknown revoker or a different digest falls through to the conferral.
      if (digest && *digest == r.revoked_key_sha256_ed25519_raw) return;
    }
    const std::string self = trust_root::node_key_for(
        directory, "check_revocation_authority",
        "resolving the revoker's slash conferral against this node's own trust root");
    if (trust_root::resolve_infra_conferral(directory, self, r.revoking_key_id, kSlash)) return;
  }
  throw FederationError(fe::DelegatedScopeUnauthorized{
      r.revoking_key_id, r.revoked_key_sha256_ed25519_raw, std::string(kSlash)});
}

// The steps run from the row's own content, through the directory's record of the subject, to
// signature and authority. The order decides which error is reported for a row that breaks several
// rules.
void admit_revocation(const FederationDirectory& directory, records::Revocation& r,
                      const AdmissionGate* trust_gate, base::Instant now) {
  records::ensure_storage_stable_envelope(r.revocation_envelope);
  check_revocation_envelope_binding(r);
  // The trust check is optional: a null gate skips it and nothing else.
  if (!r.revoking_key_id.empty() && trust_gate != nullptr) {
    trust_scoring_gate(trust_gate, r.revoking_key_id);
  }
  replication_policy::check_hex_bindable("original_content_hash", r.original_content_hash);
  if (!lower_hex_digest(r.revoked_key_sha256_ed25519_raw)) {
    subject_refused(r, "revocation_subject_digest_malformed",
                    r.revoked_key_sha256_ed25519_raw +
                        " is not a sha256_ed25519_raw digest (64 lowercase hex digits)");
  }
  // The name is optional; the digest alone identifies the subject. A name that is given must
  // resolve to a held key with that very digest, or the row is refused.
  if (r.revoked_key_id) {
    const std::string& name = *r.revoked_key_id;
    const std::optional<records::KeyRecord> held = directory.lookup_public_key(name);
    if (!held) {
      subject_refused(r, "revocation_subject_unresolved",
                      "`revoked_key_id` " + name +
                          " is not held here, so it cannot be checked against the digest; name "
                          "the subject by digest alone or re-offer once the key arrives");
    }
    std::string digest;
    // held_key_digest would hide the decoding error; it is caught here so that the refusal can
    // carry its text.
    try {
      digest = base::hex_encode(records::ed25519_pubkey_sha256(held->pubkey_ed25519_base64));
    } catch (const records::Ed25519PubkeyError& malformed) {
      subject_refused(r, "revocation_subject_unresolved", name + ": " + malformed.what());
    }
    if (digest != r.revoked_key_sha256_ed25519_raw) {
      subject_refused(r, "revocation_subject_digest_mismatch",
                      "`revoked_key_id` " + name + " digests to " + digest + ", the row names " +
                          r.revoked_key_sha256_ed25519_raw +
                          " \u2014 one subject is never named two ways");
    }
  }
  // A missing post-quantum signature is passed on as nullopt, leaving the verdict to the verifier.
  std::optional<std::string_view> pqc;
  if (r.scrub_signature_pqc) pqc = *r.scrub_signature_pqc;
  crossing::verify_attestation_hybrid(directory, r.revoking_key_id, r.revocation_envelope,
                                      r.scrub_signature_classical, pqc);
  // Authority rests on revoking_key_id, which is a bare claim until the signature above has been
  // verified.
  check_revocation_authority(directory, r);
  check_observed_region(r.observed_region);
  check_revocation_scrub_ceiling(r, now, kRevocationScrubToleranceSeconds);
}

}  // namespace fenra::federation::admission
