/*
 * Decides whether delivered bytes are an envelope for this node that is new and properly signed,
 * and gives each rejection a class and a text. verify_delivery is the way in: it runs
 * verify_checks, and for a VerifyError counts the class, logs through a throttle and rethrows. The
 * checks go from size, parse and destination through a replay lookup to rebuilding the signed
 * bytes, verifying the signature and recording the nonce. That order matters, because the replay
 * record lives in the edge's verifier and outlasts one delivery.
 */
#include <chrono>
#include <utility>

#include "edge_shared.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/edge_envelope.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "inbound/stages.hpp"

namespace fenra::edge {

namespace log = base::log;

// The sizes go into the text, the class stays separate: metrics and the throttle use the class
// word, while the log's error field carries the text.
VerifyError VerifyError::body_too_large(std::uint64_t length, std::uint64_t limit) {
  return {Class::BodyTooLarge,
          "body too large: " + std::to_string(length) + " > " + std::to_string(limit)};
}
VerifyError VerifyError::schema_invalid(std::string text) {
  return {Class::SchemaInvalid, "schema invalid: " + text};
}
VerifyError VerifyError::unsupported_schema_version(std::string version) {
  return {Class::UnsupportedSchemaVersion, "unsupported schema version: " + version};
}
VerifyError VerifyError::content_integrity(std::string claimed_hex, std::string computed_hex) {
  return {Class::ContentIntegrity, "content integrity check failed: claimed_sha256=" +
                                       claimed_hex + " but sha256(bytes)=" + computed_hex};
}
VerifyError VerifyError::misrouted() {
  return {Class::Misrouted, "misrouted: destination_key_id mismatch"};
}
VerifyError VerifyError::replay_detected() {
  return {Class::ReplayDetected, "replay detected within window"};
}
VerifyError VerifyError::unknown_key(std::string signing_key_id) {
  return {Class::UnknownKey, "unknown signing key: " + signing_key_id};
}
VerifyError VerifyError::signature_mismatch(std::string text) {
  return {Class::SignatureMismatch, "signature verification failed: " + text};
}
VerifyError VerifyError::pqc_pending_strict_reject() {
  return {Class::PqcPendingStrictReject, "hybrid-pending under strict policy"};
}
VerifyError VerifyError::canonicalization_failed(std::string text) {
  return {Class::CanonicalizationFailed, "canonicalization failed: " + text};
}
VerifyError VerifyError::verify_unavailable(std::string text) {
  return {Class::VerifyUnavailable, "verify substrate unavailable: " + text};
}

std::string_view VerifyError::class_word() const noexcept { return class_word(class_); }

// These words are the labels of verify_failures_total and the throttle's keys, so changing one
// splits its count from the earlier one.
std::string_view VerifyError::class_word(Class c) noexcept {
  switch (c) {
    case Class::BodyTooLarge:
      return "body_too_large";
    case Class::SchemaInvalid:
      return "schema_invalid";
    case Class::UnsupportedSchemaVersion:
      return "unsupported_schema_version";
    case Class::Misrouted:
      return "misrouted";
    case Class::ReplayDetected:
      return "replay_detected";
    case Class::UnknownKey:
      return "unknown_key";
    case Class::SignatureMismatch:
      return "signature_mismatch";
    case Class::PqcPendingStrictReject:
      return "pqc_pending_strict_reject";
    case Class::CanonicalizationFailed:
      return "canonicalization_failed";
    case Class::VerifyUnavailable:
      return "verify_unavailable";
    // Breaks to the return after the switch, which gives every path a value without a default
    // label; compilers can then still warn when a new class has no case.
    case Class::ContentIntegrity:
      break;
  }
  return "content_integrity";
}

// Keys the count by the same word verify_delivery adds to the failure metric, so the two can be
// matched.
void verify_failure_count_entry(base::json::Object& counts, VerifyError::Class kind,
                                std::uint64_t count) {
  counts.push_back(std::string(VerifyError::class_word(kind)), base::json::Value(count));
}

namespace {

// Borrows the text without copying, so the string must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The checks in their order; the first failure is thrown.
VerifiedEnvelope verify_checks(const Edge& edge, const InboundDelivery& delivery) {
  EnvelopeVerifier& verifier = edge.shared().verifier;
  const std::vector<std::uint8_t>& bytes = delivery.envelope_bytes;
  // The limit applies to the whole envelope, not just its body, and is inclusive: with a limit of
  // 1000, 1000 bytes pass and 1001 are refused before any parsing.
  if (bytes.size() > verifier.max_body_bytes) {
    throw VerifyError::body_too_large(bytes.size(), verifier.max_body_bytes);
  }
  records::EdgeEnvelope envelope;
  try {
    envelope = codecs::read_edge_envelope_bytes(std::span<const std::uint8_t>(bytes));
  } catch (const std::exception& e) {
    throw VerifyError::schema_invalid(std::string("envelope parse: ") + e.what());
  }
  // Comes before the replay and signature steps, so an envelope for another node costs no key
  // lookup and leaves no replay entry.
  if (envelope.destination_key_id != verifier.local_key_id) throw VerifyError::misrouted();
  // A pair already held is a replay. The pair is recorded only once the signature verifies:
  // a forged copy of an overheard envelope, arriving first, must not make the genuine one a
  // replay.
  if (verifier.replay.contains(envelope.signing_key_id, envelope.nonce,
                               std::chrono::steady_clock::now())) {
    throw VerifyError::replay_detected();
  }
  // The same bytes sign_envelope signed on the sending node: the body goes in from its text,
  // the rest of the envelope through its value tree.
  base::json::Value value;
  {
    std::string body = std::exchange(envelope.body, "null");
    try {
      value = codecs::edge_envelope_value(envelope);
    } catch (const std::exception& e) {
      throw VerifyError::schema_invalid(std::string("envelope to_value: ") + e.what());
    }
    // Must be restored before the preimage and the digest are computed; otherwise both would cover
    // "null" and a genuine signature would not match.
    envelope.body = std::move(body);
  }
  std::string preimage;
  try {
    preimage =
        base::json::jcs_canonical_object_unsigned_with(value.as_object(), "body", envelope.body);
  } catch (const base::json::ParseError& e) {
    throw VerifyError::schema_invalid(std::string("envelope to_value: ") + e.what());
  } catch (const base::json::JcsError& e) {
    throw VerifyError::canonicalization_failed(e.what());
  }
  records::VerifyOutcome outcome;
  try {
    // An absent second signature is passed as an empty optional, leaving the decision to the
    // policy. The view borrows from the envelope, which must not be moved before the call returns.
    std::optional<std::string_view> pqc;
    if (envelope.signature_pqc) pqc = *envelope.signature_pqc;
    outcome = verifier.keys->verify_hybrid_via_directory(bytes_of(preimage),
                                                         envelope.signing_key_id,
                                                         envelope.signature, pqc, verifier.policy,
                                                         std::nullopt);
  } catch (const std::exception& e) {
    // The class is picked from words in the exception text, first match wins: a text holding both
    // "strict" and "substrate" becomes pqc_pending_strict_reject. A text matching none becomes
    // signature_mismatch, so rewording those messages can change the class.
    const std::string text = e.what();
    if (text.find("verify_unknown_key") != std::string::npos) {
      throw VerifyError::unknown_key(envelope.signing_key_id);
    }
    if (text.find("HybridPendingRejected") != std::string::npos ||
        text.find("hybrid-pending") != std::string::npos ||
        text.find("strict") != std::string::npos) {
      throw VerifyError::pqc_pending_strict_reject();
    }
    if (text.find("federation directory") != std::string::npos ||
        text.find("substrate") != std::string::npos) {
      throw VerifyError::verify_unavailable(text);
    }
    throw VerifyError::signature_mismatch(text);
  }
  // Recorded now, atomically: of two genuine copies racing past the check above, one is new.
  if (verifier.replay.check_and_insert(envelope.signing_key_id, envelope.nonce,
                                       std::chrono::steady_clock::now())) {
    throw VerifyError::replay_detected();
  }
  VerifiedEnvelope verified;
  // Taken before the move on the next line, which would leave nothing to hash. Routing later sends
  // this digest back as the answer's in_reply_to.
  verified.body_sha256 = body_digest(envelope);
  verified.envelope = std::move(envelope);
  verified.verify_outcome = outcome;
  verified.transport_id = delivery.transport_id;
  return verified;
}

LogThrottle& verify_throttle() {
  // One throttle for the whole process, shared by all edges and built on first use.
  static LogThrottle throttle(std::chrono::seconds(60), 5, 32);
  return throttle;
}

}  // namespace

// Only a VerifyError is counted and logged here; any other exception passes straight through.
VerifiedEnvelope verify_delivery(const Edge& edge, const InboundDelivery& delivery) {
  try {
    return verify_checks(edge, delivery);
  } catch (const VerifyError& e) {
    // Counted before the throttle is asked, so suppressed log lines still show in the metric.
    edge.metrics().verify_failures_total.add(e.class_word());
    const LogThrottle::Answer answer = verify_throttle().allow(e.class_word());
    if (!answer.suppress) {
      const auto& bytes = delivery.envelope_bytes;
      // At most 8 bytes, 16 hex digits; a 3-byte delivery gives 6 digits and an empty one an empty
      // string.
      const std::string first_hex = base::hex_encode(
          std::span<const std::uint8_t>(bytes.data(), std::min<std::size_t>(bytes.size(), 8)));
      // Keeps an absent id, None, distinct from an empty one, Some(""). It is the delivery's own
      // source id, since the envelope may not have parsed.
      const std::string source =
          delivery.source_key_id ? "Some(\"" + *delivery.source_key_id + "\")" : "None";
      log::warn(inbound::kTarget, "verify rejected (FenraEdge#317)",
                {{"event", "edge.dispatch_inbound.verify_rejected"},
                 {"transport_id", delivery.transport_id},
                 {"verify_error_class", e.class_word()},
                 {"source_key_id", source},
                 {"bytes", static_cast<std::uint64_t>(bytes.size())},
                 {"first_bytes_hex", first_hex},
                 {"suppressed_prev", answer.suppressed_prev},
                 {"error", e.what()}});
    }
    // Rethrows the same error even when its log line was suppressed, so the caller always learns
    // of the rejection.
    throw;
  }
}

}  // namespace fenra::edge
