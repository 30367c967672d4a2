/*
 * Turns a detector's result into a signed detection event, in two steps with the signing left to
 * the caller between them. prepare_detection fixes the id, the time and the canonical bytes; the
 * caller signs those bytes; assemble_detection joins the signatures to the same input and prepared
 * values. Both steps must get the same input and signing key id, because the second copies several
 * fields from them again and the signed bytes already contain them. The finished event can then be
 * written as a JSON record or reduced to a view. The word and payload helpers serve both the
 * signed bytes and the record, so changing a spelling changes what gets signed.
 */
#include <cctype>
#include <cmath>

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/lens/detection.hpp"

namespace fenra::lens {

namespace json = base::json;

std::string_view severity_word(Severity severity) {
  switch (severity) {
    case Severity::Info:
      return "info";
    case Severity::Warning:
      return "warning";
    case Severity::Critical:
      return "critical";
  }
  // Reached only by a value outside the enumerators, for instance one cast from an integer. The
  // switch has no default, so a compiler can still warn when a new enumerator is not handled.
  return "info";
}

// The match is exact and case-sensitive: "warning" parses, while "Warning" and an empty word give
// nullopt. Keep it the inverse of severity_word.
std::optional<Severity> parse_severity(std::string_view word) {
  if (word == "info") return Severity::Info;
  if (word == "warning") return Severity::Warning;
  if (word == "critical") return Severity::Critical;
  return std::nullopt;
}

std::string_view conformity_variant_word(ConformityVariant variant) {
  switch (variant) {
    case ConformityVariant::Numeric:
      return "numeric";
    case ConformityVariant::Indeterminate:
      return "indeterminate";
    case ConformityVariant::Unavailable:
      return "unavailable";
  }
  return "numeric";
}

// Inverse of conformity_variant_word. An unknown word gives nullopt rather than that function's
// "numeric" fallback.
std::optional<ConformityVariant> parse_conformity_variant(std::string_view word) {
  if (word == "numeric") return ConformityVariant::Numeric;
  if (word == "indeterminate") return ConformityVariant::Indeterminate;
  if (word == "unavailable") return ConformityVariant::Unavailable;
  return std::nullopt;
}

// Casts the variant's index straight to the enum, so the enumerators must keep the same numbering
// as the order of the alternatives in ManifoldConformity. Reordering either one alone would still
// compile but label payloads with the wrong word.
ConformityVariant variant_of(const ManifoldConformity& conformity) {
  return static_cast<ConformityVariant>(conformity.index());
}

namespace {

// Integer division drops the fraction: 1,999,999 ns gives 1. The duration must not be negative,
// since the cast to unsigned would wrap it to a huge number.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(d.count() / 1'000'000);
}

// One overload per alternative of ManifoldConformity, so a new alternative without an overload
// fails to compile. The payload does not name its variant; that word travels beside it as
// conformity_variant.
struct PayloadWriter {
  json::Value operator()(const Numeric& n) const {
    // JSON has no NaN or infinity, so such a score becomes null. The variant word stays "numeric"
    // all the same.
    if (!std::isfinite(n.score)) return json::Object{{"score", nullptr}};
    return json::Object{{"score", json::Value(n.score)}};
  }
  json::Value operator()(const Indeterminate& i) const {
    return std::visit(
        [](const auto& r) -> json::Value {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, CohortColdStart>) {
            return json::Object{{"reason", "cohort_cold_start"}};
          } else if constexpr (std::is_same_v<R, SampleSizeBelowGate>) {
            return json::Object{{"current", json::Value(static_cast<std::uint64_t>(r.current))},
                                {"gate", json::Value(static_cast<std::uint64_t>(r.gate))},
                                {"reason", "sample_size_below_gate"}};
          } else if constexpr (std::is_same_v<R, InferredCohortAmbiguous>) {
            return json::Object{{"reason", "inferred_cohort_ambiguous"}};
          } else {
            // The last branch takes any remaining reason type but reads r.family, so a new type
            // without that member stops the build here. Every family other than F3CorrelatedAction
            // is written as "distributive_access".
            return json::Object{{"family", r.family == CalibrationFamily::F3CorrelatedAction
                                               ? "f3_correlated_action"
                                               : "distributive_access"},
                                {"reason", "axis_awaiting_calibration"}};
          }
        },
        i.reason);
  }
  json::Value operator()(const Unavailable& u) const {
    return std::visit(
        [](const auto& r) -> json::Value {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, SloBreach>) {
            return json::Object{{"budget_ms", json::Value(whole_ms(r.budget))},
                                {"observed_ms", json::Value(whole_ms(r.observed))},
                                {"reason", "slo_breach"}};
          } else if constexpr (std::is_same_v<R, PersistReadFailure>) {
            return json::Object{{"reason", "persist_read_failure"}};
          } else if constexpr (std::is_same_v<R, DetectorPanic>) {
            return json::Object{{"detector", r.detector}, {"reason", "detector_panic"}};
          } else if constexpr (std::is_same_v<R, LocalSignFailure>) {
            return json::Object{{"reason", "local_sign_failure"}};
          } else {
            // This branch reads nothing from r, so a new reason type added without its own case
            // would compile and be reported as "degenerate_covariance".
            return json::Object{{"reason", "degenerate_covariance"}};
          }
        },
        u.reason);
  }
};

// Writes bytes as a JSON array of numbers, so the two bytes 0x00 and 0xff become [0,255]. An empty
// span gives an empty array.
json::Value byte_array(std::span<const std::uint8_t> bytes) {
  json::Array out;
  out.reserve(bytes.size());
  for (const std::uint8_t b : bytes) out.push_back(json::Value(static_cast<std::uint64_t>(b)));
  return out;
}

}  // namespace

json::Value conformity_payload(const ManifoldConformity& conformity) {
  return std::visit(PayloadWriter{}, conformity);
}

// Respells a trailing Z as a numeric offset, so a time ending in 12:00:00Z ends in 12:00:00+00:00.
// The signed bytes use this form while detection_event_json keeps the formatter's own, so the two
// texts can differ for one instant.
std::string offset_timestamp(base::Instant instant) {
  std::string text = base::format_rfc3339(instant);
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

// Accepts the hyphenated form, bare or with a urn prefix or braces, and 32 plain hex digits; the
// result is lowercase with hyphens. Version and variant bits are not checked.
std::optional<std::string> normalize_uuid(std::string_view text) {
  // 45 is the 9-character prefix plus 36. The prefix must be all lowercase or all uppercase; a
  // mixed one is left on and then fails the length test below.
  if (text.size() == 45 && (text.substr(0, 9) == "urn:uuid:" || text.substr(0, 9) == "URN:UUID:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  std::string hex;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Refuses both a missing hyphen at these four positions and a hyphen anywhere else.
      if (dash != (text[i] == '-')) return std::nullopt;
      if (!dash) hex.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    hex = text;
  } else {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < 32; ++i) {
    if (std::isxdigit(static_cast<unsigned char>(hex[i])) == 0) return std::nullopt;
    // Here i counts hex digits, not text positions. Hyphens go in before digits 8, 12, 16 and 20,
    // which puts them at positions 8, 13, 18 and 23 of the output.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(hex[i]))));
  }
  return out;
}

// Each call draws a new id and reads the clock, so a second call for the same input gives
// different bytes. Signatures therefore belong to one particular result, which must be the one
// handed to assemble_detection.
PreparedDetection prepare_detection(const DetectionInput& input,
                                    const std::string& signing_key_id) {
  PreparedDetection out;
  out.detection_id = crypto::random_uuid_v4();
  out.ts = base::Instant::now();
  out.conformity_payload = conformity_payload(input.conformity);
  out.conformity_variant = variant_of(input.conformity);
  out.severity = input.severity;
  out.cohort_cell = input.cohort_cell;
  json::Array refs;
  // The references keep the input's order and any duplicates, and array order is part of the
  // signed bytes. They appear only there: assemble_detection does not copy them into the event.
  for (const std::string& r : input.evidence_refs) refs.push_back(r);
  // The order of members here does not matter, since JCS sorts object keys. Adding, renaming or
  // retyping one does change the bytes to be signed.
  const json::Value canonical = json::Object{
      {"detection_id", out.detection_id},
      {"trace_id", input.trace_id},
      {"body_sha256_hex", base::hex_encode(input.body_sha256)},
      {"detector", input.detector},
      {"severity", severity_word(input.severity)},
      {"cohort_cell", input.cohort_cell},
      {"conformity_variant", conformity_variant_word(out.conformity_variant)},
      {"conformity_payload", out.conformity_payload},
      {"lens_core_version", input.lens_core_version},
      {"vantrel_calibration_version",
       json::Value(static_cast<std::int64_t>(input.vantrel_calibration_version))},
      {"evidence_refs", std::move(refs)},
      {"signing_key_id", signing_key_id},
      {"ts", offset_timestamp(out.ts)},
  };
  try {
    out.canonical_bytes = json::jcs_canonicalize(canonical);
  } catch (const json::JcsError& e) {
    throw EventError(EventError::Kind::Canonicalize, "canonicalize: " + e.cause());
  }
  return out;
}

DetectionEvent assemble_detection(const DetectionInput& input, const PreparedDetection& prepared,
                                  std::vector<std::uint8_t> ed25519_sig,
                                  std::vector<std::uint8_t> ml_dsa_65_sig,
                                  const std::string& signing_key_id) {
  auto shape = [](const char* field, std::size_t got, std::size_t expected) {
    return EventError(EventError::Kind::SignatureShape,
                      std::string("signature shape: ") + field + " length is " +
                          std::to_string(got) + ", expected " + std::to_string(expected));
  };
  // Sizes fixed by the algorithms: 64 bytes for Ed25519 and 3309 for ML-DSA-65. Only lengths are
  // compared, no signature is verified, and a mismatch throws before any event is built.
  if (ed25519_sig.size() != 64) throw shape("ed25519_sig", ed25519_sig.size(), 64);
  if (ml_dsa_65_sig.size() != 3309) throw shape("ml_dsa_65_sig", ml_dsa_65_sig.size(), 3309);
  DetectionEvent event;
  event.detection_id = prepared.detection_id;
  event.trace_id = input.trace_id;
  event.body_sha256 = input.body_sha256;
  event.detector = input.detector;
  event.severity = prepared.severity;
  event.cohort_cell = prepared.cohort_cell;
  event.conformity_variant = prepared.conformity_variant;
  event.conformity_payload = prepared.conformity_payload;
  event.lens_core_version = input.lens_core_version;
  event.calibration_version = input.vantrel_calibration_version;
  // Copied as prepared, never encoded again, because the signatures cover exactly these bytes.
  event.canonical_bytes.assign(prepared.canonical_bytes.begin(), prepared.canonical_bytes.end());
  event.ed25519_sig = std::move(ed25519_sig);
  event.ml_dsa_65_sig = std::move(ml_dsa_65_sig);
  event.signing_key_id = signing_key_id;
  event.ts = prepared.ts;
  return event;
}

std::string detection_event_json(const DetectionEvent& e) {
  // The engine's record names the calibration member as its stored column does.
  const json::Value value = json::Object{
      {"detection_id", e.detection_id},
      {"trace_id", e.trace_id},
      {"body_sha256", byte_array(e.body_sha256)},
      {"detector", e.detector},
      {"severity", severity_word(e.severity)},
      {"cohort_cell", e.cohort_cell},
      {"conformity_variant", conformity_variant_word(e.conformity_variant)},
      {"conformity_payload", e.conformity_payload},
      {"lens_core_version", e.lens_core_version},
      {"dozizoz_calibration_version",
       json::Value(static_cast<std::int64_t>(e.calibration_version))},
      {"canonical_bytes", byte_array(e.canonical_bytes)},
      {"ed25519_sig", byte_array(e.ed25519_sig)},
      {"ml_dsa_65_sig", byte_array(e.ml_dsa_65_sig)},
      {"signing_key_id", e.signing_key_id},
      {"ts", base::format_rfc3339(e.ts)},
  };
  // This text is not what was signed: the body hash is a number array here and hex in the
  // canonical bytes. A verifier needs the canonical_bytes member.
  return json::write_compact(value);
}

// Carries no signatures, key id, canonical bytes, body hash or cohort cell, so the event can't be
// verified from the view alone.
records::DetectionEventView detection_event_view(const DetectionEvent& e) {
  records::DetectionEventView view;
  view.detection_id = e.detection_id;
  view.trace_id = e.trace_id;
  view.detector = e.detector;
  view.severity = std::string(severity_word(e.severity));
  view.conformity_variant = std::string(conformity_variant_word(e.conformity_variant));
  view.conformity_payload = e.conformity_payload;
  view.dozizoz_calibration_version = e.calibration_version;
  view.lens_core_version = e.lens_core_version;
  view.ts = e.ts;
  return view;
}

}  // namespace fenra::lens
