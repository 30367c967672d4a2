#include "fenra/engine/attestation_assembly.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/federation/rules/attestation_binding.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hybrid_signature.hpp"

namespace fenra::engine {
namespace {

using records::FederationError;

constexpr std::string_view kConsentGrantDimension = "consent:replication:v1";

constexpr std::array<std::string_view, 7> kCohortScopes = {
    "self", "family", "community", "affiliations", "species", "biosphere", "federation"};

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string non_finite_text(double value) {
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "inf" : "-inf";
}

// The debug form of an optional instant: None, or Some("...+00:00").
std::string optional_instant_debug(const std::optional<base::Instant>& instant) {
  if (!instant) return "None";
  std::string text = base::format_rfc3339(*instant);
  text.pop_back();  // the writer always ends in 'Z'
  return "Some(\"" + text + "+00:00\")";
}

base::Instant parse_envelope_instant(const std::string& text, std::string_view member,
                                     std::string_view issue) {
  try {
    return base::parse_rfc3339_strict(text);
  } catch (const base::InstantParseError& error) {
    throw FederationError::invalid_argument("emit_attestation: envelope `" + std::string(member) +
                                            "` is not RFC-3339: " + error.what() + " (" +
                                            std::string(issue) + ")");
  }
}

bool is_cohort_scope(std::string_view word) {
  for (std::string_view scope : kCohortScopes) {
    if (scope == word) return true;
  }
  return false;
}

}  // namespace

EmitAttestationInput emit_input(std::string attestation_type, records::EnvelopeCore envelope,
                                std::string cohort_scope) {
  EmitAttestationInput input;
  input.attestation_type = std::move(attestation_type);
  input.attestation_envelope = std::move(envelope);
  input.cohort_scope = std::move(cohort_scope);
  return input;
}

std::string json_double_text(double value) {
  // Shortest round-trip digits, laid out as a JSON writer does: plain decimal for exponents
  // from -5 to 15 with at least one fraction digit, scientific ("1e20", "1.5e-7") otherwise.
  std::array<char, 40> buf{};
  auto res =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  std::string sci(buf.data(), res.ptr);
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const std::size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exponent = std::stoi(sci.substr(e + 1));
  if (exponent < -5 || exponent > 15) {
    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1) mantissa += "." + digits.substr(1);
    return sign + mantissa + "e" + std::to_string(exponent);
  }
  std::string out;
  if (exponent < 0) {
    out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out = digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  return sign + out;
}

void validate_canonical_id(std::string_view key_id) {
  auto refuse = [&](std::string_view reason) {
    throw FederationError::invalid_argument(
        "subject_key_ids element must be a canonical lowercase key_id (VR 2.3.2.1 / VR 2.6.3 / "
        "§0.6): " +
        std::string(reason) + "; got " + std::string(key_id));
  };
  if (key_id.empty()) refuse("empty");
  for (char c : key_id) {
    if (c >= 'A' && c <= 'Z') refuse("not lower case");
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      refuse("contains whitespace");
    }
  }
  constexpr std::string_view kCanonical = "canonical:";
  constexpr std::string_view kCanonicalSha256 = "canonical:sha256:";
  if (key_id.starts_with(kCanonical)) {
    std::string_view digest = key_id.substr(std::min(key_id.size(), kCanonicalSha256.size()));
    bool ok = key_id.starts_with(kCanonicalSha256) && digest.size() == 64;
    for (char c : digest) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!ok)
      refuse("a canonical: id must be canonical:sha256: followed by 64 lower-case hex digits");
  }
}

std::string stamp_and_canonicalize(EmitAttestationInput& request, std::string_view signer_key_id,
                                   base::Instant now) {
  records::EnvelopeCore& envelope = request.attestation_envelope;
  if (!envelope.asserted_at) envelope.asserted_at = format_rfc3339_millis(now);
  if (request.expires_at) {
    request.expires_at = truncate_to_millis(*request.expires_at);
    envelope.expires_at = format_rfc3339_millis(*request.expires_at);
  } else {
    envelope.expires_at.reset();
  }
  std::string attestation_id = crypto::random_uuid_v4();
  if (request.weight && !std::isfinite(*request.weight)) {
    throw FederationError::invalid_argument(
        "emit_attestation: `weight` " + non_finite_text(*request.weight) +
        " is not finite and cannot be bound into the signed envelope (FenraPersist#643)");
  }
  records::RowMirror mirror;
  mirror.attestation_id = std::move(attestation_id);
  mirror.attesting_key_id = std::string(signer_key_id);
  mirror.attestation_type = request.attestation_type;
  mirror.attested_key_id = request.attested_key_id.value_or(std::string(signer_key_id));
  mirror.subject_key_ids = request.subject_key_ids;
  mirror.cohort_scope = request.cohort_scope;
  if (request.weight) mirror.weight = base::json::Number{json_double_text(*request.weight)};
  envelope.row = std::move(mirror);
  try {
    return base::json::jcs_canonical_bytes(codecs::envelope_core_value(envelope));
  } catch (const base::json::JcsError& error) {
    throw FederationError::backend(std::string("emit_attestation canonicalize: ") + error.what());
  }
}

std::string stamp_and_canonicalize_now(EmitAttestationInput& request,
                                       std::string_view signer_key_id) {
  return stamp_and_canonicalize(request, signer_key_id, base::Instant::now());
}

AssembledAttestation assemble(std::string_view signer_key_id, std::string_view canonical_bytes,
                              const records::HybridSignature& signature,
                              const EmitAttestationInput& request) {
  for (const std::string& subject : request.subject_key_ids) validate_canonical_id(subject);
  const records::EnvelopeCore& envelope = request.attestation_envelope;
  const std::string content_hash = base::hex_encode(crypto::sha256(bytes_of(canonical_bytes)));
  base::json::Value envelope_value = codecs::envelope_core_value(envelope);

  std::optional<base::Instant> widened_at;
  if (envelope.widened_at) {
    widened_at = parse_envelope_instant(*envelope.widened_at, "widened_at", "FenraPersist#801");
  }
  if (!envelope.asserted_at) {
    throw FederationError::invalid_argument(
        "emit_attestation: the envelope carries no `asserted_at` — assemble reads the row instant "
        "OUT of the signed envelope and never samples its own clock. Build the canonical bytes "
        "through `attestation_emit::stamp_and_canonicalize` (FenraPersist#598)");
  }
  const base::Instant asserted_at =
      parse_envelope_instant(*envelope.asserted_at, "asserted_at", "FenraPersist#598");
  std::optional<base::Instant> signed_expiry;
  if (envelope.expires_at) {
    signed_expiry = parse_envelope_instant(*envelope.expires_at, "expires_at", "FenraPersist#598");
  }
  if (signed_expiry != request.expires_at) {
    throw FederationError::invalid_argument(
        "emit_attestation: typed `expires_at` " + optional_instant_debug(request.expires_at) +
        " diverges from the signed envelope's " + optional_instant_debug(signed_expiry) +
        " (FenraPersist#598)");
  }
  const std::string attested = request.attested_key_id.value_or(std::string(signer_key_id));
  if (!is_cohort_scope(request.cohort_scope)) {
    throw FederationError(records::federation_error::CohortScopeRejected{request.cohort_scope});
  }
  if (!envelope.row) {
    throw FederationError::invalid_argument(
        "emit_attestation: the envelope carries no `row` mirror — assemble reads all SEVEN "
        "mirrored columns OUT of the signed envelope. Build the canonical bytes through "
        "`attestation_emit::stamp_and_canonicalize` (FenraPersist#643/#658)");
  }

  AssembledAttestation out;
  records::Attestation& row = out.row;
  row.attestation_id = envelope.row->attestation_id;
  row.attesting_key_id = std::string(signer_key_id);
  row.attested_key_id = attested;
  row.attestation_type = request.attestation_type;
  row.weight = request.weight;
  row.asserted_at = asserted_at;
  row.expires_at = signed_expiry;
  row.attestation_envelope = std::move(envelope_value);
  row.original_content_hash = content_hash;
  row.scrub_signature_classical = base::base64_encode(signature.classical.signature);
  row.scrub_signature_pqc = base::base64_encode(signature.pqc.signature);
  row.scrub_key_id = std::string(signer_key_id);
  row.scrub_timestamp = widened_at.value_or(asserted_at);
  row.pqc_completed_at = row.scrub_timestamp;
  row.subject_key_ids = request.subject_key_ids;
  row.withdraws_admission_rule.reset();
  row.cohort_scope = request.cohort_scope;
  row.tier = "federation";
  row.promoted_at.reset();
  row.additional_scrubs.clear();

  federation::rules::check_attestation_binds_envelope(row);

  out.attestation_id = row.attestation_id;
  out.attesting_key_id = std::string(signer_key_id);
  out.is_consent_grant = envelope.dimension && *envelope.dimension == kConsentGrantDimension;
  return out;
}

}  // namespace fenra::engine
