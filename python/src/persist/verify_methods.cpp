// The verification doors (see verify_methods.hpp). Rejections keep their detail in the log: the
// exception carries the stable token an HTTP layer maps, so the caller cannot tell a forged
// signature's inner reason from the token alone, only its kind.

#include "persist/verify_methods.hpp"

#include <cmath>
#include <string_view>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/complete_trace.hpp"
#include "fenra/codecs/revocation.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/engine/audit/merge_ballot.hpp"
#include "fenra/engine/trace/ingest_error.hpp"
#include "fenra/engine/trace/trace_signature.hpp"
#include "fenra/engine/trace/trace_store.hpp"
#include "persist/engine_store.hpp"

namespace fenra::py::persist_engine {

namespace {

using engine::trace::TraceVerifyError;
using records::HybridPolicy;
using records::HybridVerifyError;
using records::VerifyOutcome;

constexpr std::string_view kLogTarget = "fenra_persist::python";

// Kind kInvalidArgument marks a fault in what the caller passed. The refusals of policy, window,
// row age and JSON below use it, and so do the verification tokens raised by reject.
engine::EngineError invalid(std::string text) {
  return engine::EngineError(engine::EngineError::Kind::kInvalidArgument, std::move(text));
}

// The kind for a failure that is not put down to the caller's argument. Here it is raised only
// when a parsed envelope cannot be brought to canonical bytes.
engine::EngineError environment(std::string text) {
  return engine::EngineError(engine::EngineError::Kind::kEnvironment, std::move(text));
}

// The largest duration the verifier holds: about 292 years of nanoseconds. Seconds at or above
// it cannot be represented and are refused rather than wrapped.
constexpr double kMaxDurationSeconds = 9223372036.854775807;

// A finite non-negative number of seconds as the nearest whole nanosecond.
std::chrono::nanoseconds duration_of(double seconds, std::string_view what) {
  // This bound must come before the casts below, because converting a double outside the int64
  // range is undefined. NaN would pass the comparison and a negative value is not caught either,
  // so callers filter both first.
  if (seconds >= kMaxDurationSeconds) {
    throw invalid(std::string(what) + " is too large for a duration: " + std::to_string(seconds));
  }
  // Whole seconds and fraction are split so that only the fraction is scaled and rounded: 1.5
  // becomes 1 s and 500,000,000 ns.
  const double whole = std::floor(seconds);
  auto nanos = static_cast<std::int64_t>(std::llround((seconds - whole) * 1e9));
  auto secs = static_cast<std::int64_t>(whole);
  // Rounding can lift the fraction to a full second. For 2.9999999999, floor gives 2 and the
  // fraction rounds to 1,000,000,000 ns, so the carry makes it 3 s and 0 ns.
  if (nanos >= 1'000'000'000) {
    ++secs;
    nanos -= 1'000'000'000;
  }
  // The limit again in exact integers, after rounding and carry: 9,223,372,036 s with 854,775,807
  // ns is the largest count an int64 of nanoseconds holds, so the sum below cannot overflow.
  if (secs >= 9'223'372'036 && nanos > 854'775'807) {
    throw invalid(std::string(what) + " is too large for a duration: " + std::to_string(seconds));
  }
  return std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos);
}

// The span borrows the text's storage, so the string behind it must outlive every use of the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Absent stays absent, and an empty string stays a present, empty value. The view borrows from the
// argument, which must outlive the verifier call.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Logs the rejection and raises its token.
[[noreturn]] void reject(std::string_view event, const base::Error& error, std::string token) {
  // The full error text goes to the log only. Logging has to precede the throw because the token
  // is moved into the exception there.
  base::log::warn(kLogTarget, event, {{"error", error.what()}, {"kind", token}});
  throw invalid(std::move(token));
}

// Shared path of every check that takes the signer's keys from the directory:
// verify_hybrid_via_directory calls it with the caller's bytes, verify_scrub with canonical
// envelope bytes. The policy and the row age are parsed before the store is opened, so a bad
// argument is refused without touching it.
VerifyOutcome via_directory(engine::EngineHandle& h, std::span<const std::uint8_t> message,
                            const std::string& signature_key_id, const std::string& ed25519_sig,
                            const std::optional<std::string>& ml_dsa_65_sig,
                            const std::string& policy, const std::optional<double>& window,
                            const std::optional<double>& row_age_seconds) {
  h.ensure_usable();
  const HybridPolicy parsed = parse_verify_policy(policy, window);
  const std::optional<std::chrono::nanoseconds> row_age = row_age_of(row_age_seconds);
  // Held in a local for the whole check, since the directory used below is reached through it.
  const EngineStore store = engine_store(h);
  try {
    return records::verify_hybrid_via_directory(*store.services.directory, message,
                                                signature_key_id, ed25519_sig,
                                                view_of(ml_dsa_65_sig), parsed, row_age);
  } catch (const HybridVerifyError& e) {
    // An unknown signer is recognised by its marker anywhere in the error text, whatever code the
    // error carries; any other rejection keeps its own code as the token. Errors of other types
    // are not caught here and reach the caller unchanged.
    const std::string_view text = e.what();
    reject("verify_hybrid_via_directory rejected", e,
           std::string(text.find("verify_unknown_key") != std::string_view::npos
                           ? std::string_view("verify_unknown_key")
                           : e.code()));
  }
}

std::string envelope_bytes(const base::json::Value& envelope) {
  try {
    // The whole envelope is canonicalized, signature members included if it has any. The door for
    // producers, canonicalize_envelope_for_signing, calls the unsigned variant instead.
    return base::json::jcs_canonical_bytes(envelope);
  } catch (const base::json::JcsError& e) {
    throw environment(std::string("canonicalize_envelope_value: ") + e.what());
  }
}

// The scrub signature of a key record, attestation or revocation (each names its scrub fields
// alike) over the canonical bytes of its envelope member.
template <typename Record>
VerifyOutcome verify_scrub(engine::EngineHandle& h, const Record& record,
                           const base::json::Value& envelope, const std::string& policy,
                           const std::optional<double>& window,
                           const std::optional<double>& row_age_seconds) {
  // The canonical bytes need a named local because via_directory receives only a span over them.
  // The envelope is a separate parameter because its member name differs between the three record
  // types, while the scrub fields are spelled alike.
  const std::string message = envelope_bytes(envelope);
  return via_directory(h, bytes_of(message), record.scrub_key_id, record.scrub_signature_classical,
                       record.scrub_signature_pqc, policy, window, row_age_seconds);
}

// Decodes a JSON argument with `read`, refusing with "{what} JSON decode: {reason}".
template <typename Read>
auto decode(const std::string& json, std::string_view what, Read&& read) {
  try {
    // Only base::Error is reworded; other exceptions pass through. The reader's result is returned
    // by value, so nothing in it depends on this frame.
    return read(json);
  } catch (const base::Error& e) {
    throw invalid(std::string(what) + " JSON decode: " + e.what());
  }
}

}  // namespace

HybridPolicy parse_verify_policy(const std::string& policy,
                                 const std::optional<double>& window_seconds) {
  // Words are matched exactly, so "Strict" is refused as unknown. The window is not even looked at
  // for this policy or the next, so a NaN there raises nothing.
  if (policy == "strict") return HybridPolicy::strict();
  if (policy == "ed25519_fallback") return HybridPolicy::ed25519_fallback();
  if (policy == "soft_freshness") {
    if (!window_seconds) {
      throw invalid("soft_freshness policy requires soft_freshness_window_seconds");
    }
    const double window = *window_seconds;
    // isfinite is tested because NaN < 0.0 is false and would slip past the sign check into
    // duration_of, which relies on its callers for this.
    if (!std::isfinite(window) || window < 0.0) {
      throw invalid("soft_freshness_window_seconds must be a non-negative finite float");
    }
    // Negative zero passes the check above, as -0.0 < 0.0 is false, and it equals 0.0, so this
    // swaps it for plain zero.
    return HybridPolicy::soft_freshness(
        duration_of(window == 0.0 ? 0.0 : window, "soft_freshness_window_seconds"));
  }
  throw invalid("unknown policy " +
                base::quoted_debug(policy, base::DebugEscapes::kUnicodeControls) +
                " (expected strict / ed25519_fallback / soft_freshness)");
}

std::optional<std::chrono::nanoseconds> row_age_of(const std::optional<double>& row_age_seconds) {
  if (!row_age_seconds) return std::nullopt;
  const double age = *row_age_seconds;
  // An unusable age counts as not given and raises no error, unlike an unusable window. A finite
  // age beyond the duration range still throws from duration_of: 1e10 seconds is refused, while
  // infinity reads as absent.
  if (!std::isfinite(age) || age < 0.0) return std::nullopt;
  return duration_of(age == 0.0 ? 0.0 : age, "row_age_seconds");
}

VerifyOutcome verify_hybrid(
    engine::EngineHandle& h, const std::vector<std::uint8_t>& canonical_bytes,
    const std::string& ed25519_sig_b64, const std::optional<std::string>& ml_dsa_65_sig_b64,
    const std::string& ed25519_pubkey_b64, const std::optional<std::string>& ml_dsa_65_pubkey_b64,
    const std::string& policy, const std::optional<double>& soft_freshness_window_seconds,
    const std::optional<double>& row_age_seconds) {
  // The handle must be usable even though the check itself takes both public keys from the
  // arguments and opens no store.
  h.ensure_usable();
  const HybridPolicy parsed = parse_verify_policy(policy, soft_freshness_window_seconds);
  const std::optional<std::chrono::nanoseconds> row_age = row_age_of(row_age_seconds);
  try {
    return records::verify_hybrid_signature(canonical_bytes, ed25519_sig_b64,
                                            view_of(ml_dsa_65_sig_b64), ed25519_pubkey_b64,
                                            view_of(ml_dsa_65_pubkey_b64), parsed, row_age);
  } catch (const HybridVerifyError& e) {
    // The code is used as the token directly; the search for an unknown signer in via_directory
    // has no place here, because no key is looked up.
    reject("verify_hybrid rejected", e, std::string(e.code()));
  }
}

VerifyOutcome verify_hybrid_via_directory(
    engine::EngineHandle& h, const std::vector<std::uint8_t>& canonical_bytes,
    const std::string& signature_key_id, const std::string& ed25519_sig_b64,
    const std::optional<std::string>& ml_dsa_65_sig_b64, const std::string& policy,
    const std::optional<double>& soft_freshness_window_seconds,
    const std::optional<double>& row_age_seconds) {
  return via_directory(h, canonical_bytes, signature_key_id, ed25519_sig_b64, ml_dsa_65_sig_b64,
                       policy, soft_freshness_window_seconds, row_age_seconds);
}

VerifyOutcome verify_signed_key_record(engine::EngineHandle& h,
                                       const std::string& signed_key_record_json,
                                       const std::string& policy,
                                       const std::optional<double>& soft_freshness_window_seconds,
                                       const std::optional<double>& row_age_seconds) {
  // Decoding comes before the handle check, which happens later in via_directory, so a malformed
  // document is reported first. The decoded record stays in this local because the reference below
  // and the envelope passed on both point into it.
  const records::SignedKeyRecord signed_record =
      decode(signed_key_record_json, "SignedKeyRecord", codecs::read_signed_key_record_text);
  const records::KeyRecord& r = signed_record.record;
  return verify_scrub(h, r, r.registration_envelope, policy, soft_freshness_window_seconds,
                      row_age_seconds);
}

VerifyOutcome verify_signed_attestation(engine::EngineHandle& h,
                                        const std::string& signed_attestation_json,
                                        const std::string& policy,
                                        const std::optional<double>& soft_freshness_window_seconds,
                                        const std::optional<double>& row_age_seconds) {
  const records::SignedAttestation signed_record =
      decode(signed_attestation_json, "SignedAttestation", codecs::read_signed_attestation_text);
  const records::Attestation& a = signed_record.attestation;
  // The attestation is passed twice on purpose: as the source of the scrub key id and signatures,
  // and through its envelope as the signed content.
  return verify_scrub(h, a, a.attestation_envelope, policy, soft_freshness_window_seconds,
                      row_age_seconds);
}

VerifyOutcome verify_signed_revocation(engine::EngineHandle& h,
                                       const std::string& signed_revocation_json,
                                       const std::string& policy,
                                       const std::optional<double>& soft_freshness_window_seconds,
                                       const std::optional<double>& row_age_seconds) {
  const records::SignedRevocation signed_record =
      decode(signed_revocation_json, "SignedRevocation", codecs::read_signed_revocation_text);
  const records::Revocation& r = signed_record.revocation;
  // Only the revocation's scrub signature is checked; the revocation is not applied or stored.
  return verify_scrub(h, r, r.revocation_envelope, policy, soft_freshness_window_seconds,
                      row_age_seconds);
}

std::string verify_trace(engine::EngineHandle& h, const std::string& complete_trace_json) {
  h.ensure_usable();
  // Decoded outside the try block, so a malformed trace keeps its decode text, while a failed
  // signature check is reduced to a token.
  const records::CompleteTrace trace =
      decode(complete_trace_json, "CompleteTrace", codecs::read_complete_trace_text);
  try {
    engine::trace::verify_trace_ed25519(*engine::trace::trace_store_of(h.parts()), trace);
  } catch (const TraceVerifyError& e) {
    reject("verify_trace rejected", e, std::string(e.token()));
  }
  // Reached only when the signature check did not throw, so a returned version also means the
  // trace verified.
  return trace.trace_schema_version;
}

std::vector<std::uint8_t> canonicalize_envelope_for_signing(engine::EngineHandle& h,
                                                            const std::string& envelope_json) {
  h.ensure_usable();
  const base::json::Value envelope =
      decode(envelope_json, "envelope", [](const std::string& t) { return base::json::parse(t); });
  std::string bytes;
  try {
    // Members are put in RFC 8785 order and the signature members dropped:
    // {"b":1,"signature":"x","a":2} yields {"a":2,"b":1}. The producer signs these bytes, so
    // changing them changes what its signature covers.
    bytes = base::json::jcs_canonical_bytes_unsigned(envelope);
  } catch (const base::json::JcsError& e) {
    throw environment(std::string("canonicalize_envelope_for_signing: ") + e.what());
  }
  return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> body_sha256(engine::EngineHandle& h,
                                      const std::vector<std::uint8_t>& body_bytes) {
  h.ensure_usable();
  // The bytes are hashed untouched, with no JSON parsing or canonicalization, so a difference in
  // whitespace alone gives another digest. The result is 32 raw bytes, not hex, and empty input is
  // hashed like any other.
  const auto digest = crypto::sha256(body_bytes);
  return {digest.begin(), digest.end()};
}

std::int64_t verify_coord_compare_for_merge(engine::EngineHandle& h, const std::string& a_json,
                                            const std::string& b_json) {
  h.ensure_usable();
  // Both ballots go on as raw JSON text and errors are not reworded here, so their wording comes
  // from the audit code.
  return engine::audit::verify_coord_compare_for_merge(a_json, b_json);
}

}  // namespace fenra::py::persist_engine
