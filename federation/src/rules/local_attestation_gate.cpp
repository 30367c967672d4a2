#include "fenra/federation/rules/local_attestation_gate.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/records/federation_error.hpp"

namespace fenra::federation::rules {

namespace {

namespace json = base::json;
using records::FederationError;

constexpr std::string_view kSelfScope = "self";
constexpr std::string_view kCapacityPrefix = "capacity:";
constexpr std::string_view kRevokedConsentDimension = "consent:state:revoked";

bool names_attester_as_subject(const records::LocalAttestationInput& input) {
  return std::find(input.subject_key_ids.begin(), input.subject_key_ids.end(),
                   input.attesting_key_id) != input.subject_key_ids.end();
}

// ---- Scope tokens of a consent-state envelope ----
// A token is a kind ([a-z][a-z0-9_]*) and optional sub-scope segments ([a-z0-9_-]+) joined by
// ':'; the kinds share, retain and analyze take fixed shapes when they carry segments. Only the
// refusals are needed here: the typed reading of a token is the consent resolution's.

constexpr std::string_view kCohortScopeWords[] = {
    "self", "family", "community", "affiliations", "species", "biosphere", "federation"};
// The largest retention window, in seconds: the largest signed 64-bit value over 1000.
constexpr std::int64_t kMaxRetentionSeconds = 9223372036854775;

bool is_kind(std::string_view field) {
  if (field.empty() || field.front() < 'a' || field.front() > 'z') return false;
  return std::all_of(field.begin(), field.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool is_segment(std::string_view field) {
  return !field.empty() && std::all_of(field.begin(), field.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// "<n>d" or "<n>h" with n >= 1 (an optional sign, decimal digits, leading zeros allowed) and a
// window that neither overflows nor exceeds kMaxRetentionSeconds.
bool is_retention_window(std::string_view segment) {
  if (segment.size() < 2) return false;
  const char unit = segment.back();
  if (unit != 'd' && unit != 'h') return false;
  std::string_view number = segment.substr(0, segment.size() - 1);
  bool negative = false;
  if (number.front() == '+' || number.front() == '-') {
    negative = number.front() == '-';
    number.remove_prefix(1);
  }
  if (number.empty()) return false;
  __int128 value = 0;
  for (const char c : number) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > std::numeric_limits<std::int64_t>::max()) return false;  // overflows i64
  }
  if (negative || value < 1) return false;
  const __int128 seconds = value * (unit == 'd' ? 86400 : 3600);
  return seconds <= kMaxRetentionSeconds;
}

// The refusal text of one token, or none when it passes the grammar.
std::optional<std::string> consent_scope_refusal(const std::string& token) {
  if (token.empty()) return "scope token is empty";
  std::vector<std::string_view> fields;
  std::string_view rest = token;
  for (std::size_t colon; (colon = rest.find(':')) != std::string_view::npos;) {
    fields.push_back(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  fields.push_back(rest);
  const auto quoted = [&](std::string_view text) { return "`" + std::string(text) + "`"; };
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].empty()) return "scope token " + quoted(token) + " has an empty segment";
    if (i == 0 ? !is_kind(fields[i]) : !is_segment(fields[i])) {
      return "scope token " + quoted(token) + ": segment " + quoted(fields[i]) +
             " is outside the grammar (kind `[a-z][a-z0-9_]*`, sub-scope segments "
             "`[a-z0-9_-]+`)";
    }
  }
  const std::string_view kind = fields.front();
  const std::size_t segments = fields.size() - 1;
  if (segments == 0) return std::nullopt;
  const auto shape = [&](std::string_view expected) {
    return "scope token " + quoted(token) + ": the " + quoted(kind) + " kind takes " +
           std::string(expected);
  };
  if (kind == "share") {
    if (segments != 2 || fields[1] != "cohort") {
      return shape("`cohort:<cohort_scope>` (an audience narrowing)");
    }
    if (std::find(std::begin(kCohortScopeWords), std::end(kCohortScopeWords), fields[2]) ==
        std::end(kCohortScopeWords)) {
      std::string words;
      for (const std::string_view word : kCohortScopeWords) {
        if (!words.empty()) words += " / ";
        words += word;
      }
      return "scope token " + quoted(token) + ": " + quoted(fields[2]) +
             " is not a cohort scope (" + words + ")";
    }
  } else if (kind == "retain") {
    if (segments != 1 || !is_retention_window(fields[1])) {
      return shape("`<n>d` or `<n>h` (a positive retention window)");
    }
  } else if (kind == "analyze") {
    if (segments != 1) return shape("`<family>` (one dimension family, e.g. `capacity`)");
  }
  return std::nullopt;
}

// Every scope token of a consent-state envelope (dimension beginning "consent:state:") must pass
// the grammar; the first that does not refuses the write.
void check_consent_scope_tokens(const json::Value& envelope) {
  if (!envelope.is_object()) return;
  const json::Value* dimension = envelope.find("dimension");
  if (dimension == nullptr || !dimension->is_string() ||
      !dimension->as_string().starts_with("consent:state:")) {
    return;
  }
  const json::Value* scope = envelope.find("scope");
  std::vector<std::string> tokens;
  if (scope != nullptr && scope->is_string() && !scope->as_string().empty()) {
    tokens.push_back(scope->as_string());
  } else if (scope != nullptr && scope->is_array()) {
    for (const json::Value& element : scope->as_array()) {
      if (element.is_string() && !element.as_string().empty()) {
        tokens.push_back(element.as_string());
      }
    }
  }
  for (const std::string& token : tokens) {
    if (std::optional<std::string> refusal = consent_scope_refusal(token)) {
      throw FederationError(
          records::federation_error::ConsentScopeTokenInvalid{token, std::move(*refusal)});
    }
  }
}

// ---- Admission of a trace:* envelope ----
// A trace attestation records its own producer's reasoning, so it must be self-emitted, name its
// trace and agent, and carry the trace either inline or as a manifest of the inline form's
// canonical bytes. The rule applies only to dimensions beginning "trace:" (case-sensitive).

[[noreturn]] void refuse_trace(std::string reason) {
  throw FederationError(records::federation_error::TraceDimensionInvalid{std::move(reason)});
}

// A JSON number written as plain decimal digits whose value fits 64 unsigned bits; numbers are
// judged by their written form, so 12.0, 1.2e1 and -3 are not.
std::optional<std::uint64_t> plain_unsigned(const json::Value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const std::string& text = value->as_number().text;
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t out = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (out > (UINT64_MAX - digit) / 10) return std::nullopt;
    out = out * 10 + digit;
  }
  return out;
}

bool non_empty_string(const json::Value& envelope, std::string_view member) {
  if (!envelope.is_object()) return false;
  const json::Value* value = envelope.find(member);
  return value != nullptr && value->is_string() && !value->as_string().empty();
}

bool sha256_content_hash(const json::Value* value) {
  constexpr std::string_view kPrefix = "sha256:";
  if (value == nullptr || !value->is_string()) return false;
  const std::string& text = value->as_string();
  if (text.size() != kPrefix.size() + 64 || !text.starts_with(kPrefix)) return false;
  return std::all_of(text.begin() + kPrefix.size(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void check_trace_dimension_envelope(const std::optional<std::string>& dimension,
                                    const std::string& attesting_key_id,
                                    const std::vector<std::string>& subject_key_ids,
                                    const json::Value& envelope) {
  if (!dimension || !dimension->starts_with("trace:")) return;
  if (std::find(subject_key_ids.begin(), subject_key_ids.end(), attesting_key_id) ==
      subject_key_ids.end()) {
    refuse_trace("trace:* is self-emitted: attesting_key_id " + attesting_key_id +
                 " must appear in subject_key_ids (a trace records its own producer's reasoning)");
  }
  for (const std::string_view member : {"trace_id", "agent_id_hash"}) {
    if (!non_empty_string(envelope, member)) {
      refuse_trace("trace:* envelope must carry non-empty string \"" + std::string(member) + "\"");
    }
  }
  // JSON null counts as present.
  const json::Value* trace = envelope.find("trace");
  const json::Value* manifest = envelope.find("manifest");
  if (trace && manifest) {
    refuse_trace("trace:* envelope must carry EXACTLY ONE of \"trace\" / \"manifest\", not both");
  }
  if (trace) {
    if (!trace->is_object()) refuse_trace("trace:* inline form: \"trace\" must be an object");
    return;
  }
  if (!manifest) {
    refuse_trace("trace:* envelope must carry one of \"trace\" (inline) / \"manifest\"");
  }
  if (!manifest->is_object()) {
    refuse_trace("trace:* manifest form: \"manifest\" must be an object");
  }
  const json::Value* schema = manifest->find("schema");
  if (schema == nullptr || !schema->is_string() || schema->as_string() != "trace_manifest:v1") {
    refuse_trace("trace:* manifest form: \"schema\" must be \"trace_manifest:v1\"");
  }
  if (!sha256_content_hash(manifest->find("content_hash"))) {
    refuse_trace(
        "trace:* manifest form: \"content_hash\" must be \"sha256:\" + 64 lowercase hex (VR "
        "3.1.5 / VR 2.6.3)");
  }
  const std::optional<std::uint64_t> byte_len = plain_unsigned(manifest->find("byte_len"));
  if (!byte_len || *byte_len == 0) {
    refuse_trace("trace:* manifest form: \"byte_len\" must be a positive integer");
  }
  if (!plain_unsigned(manifest->find("component_count"))) {
    refuse_trace("trace:* manifest form: \"component_count\" must be an integer");
  }
}

}  // namespace

bool is_revoked_consent_dimension(std::string_view dimension) {
  return dimension.starts_with(kRevokedConsentDimension);
}

bool gate_local_row_type(const records::LocalAttestationInput& input,
                         const std::string& dimension) {
  if (input.cohort_scope != kSelfScope) {
    throw FederationError::invalid_argument(
        "local-tier attestations must be cohort_scope='self' (private to the producing "
        "occurrence until promotion; MRG §10.1.5 tier read-gate, AV-59) — got '" +
        input.cohort_scope + "'");
  }
  const bool capacity_dimension = dimension.starts_with(kCapacityPrefix);
  if (capacity_dimension || input.attestation_type.starts_with(kCapacityPrefix)) {
    throw FederationError::invalid_argument(
        "capacity:* attestations are ineligible for the local tier (MRG §7.5 anti-Goodhart, "
        "AV-62): capacity is third-party-attested — federation-tier, signed, attesting_key_id "
        "!= attested_key_id — got '" +
        (capacity_dimension ? dimension : input.attestation_type) + "'");
  }
  const bool revocation =
      input.attestation_type == "withdraws" || is_revoked_consent_dimension(dimension);
  return revocation && names_attester_as_subject(input);
}

void check_local_signatures(const records::LocalAttestationInput& input,
                            bool subject_side_revocation) {
  if (subject_side_revocation && (!input.scrub_signature_classical || !input.scrub_signature_pqc)) {
    throw FederationError::invalid_argument(
        "a subject-side revocation transiting the local tier requires a bound-hybrid signature "
        "(§10.1.3, AV-61): scrub_signature_classical + scrub_signature_pqc must be present and "
        "verify against the attester's registered pubkeys");
  }
  if (input.scrub_signature_classical || input.scrub_signature_pqc) {
    throw FederationError::invalid_argument(
        "signed local attestation input: hybrid signature verification is not available on "
        "this backend");
  }
}

std::string check_local_attestation_input(const records::LocalAttestationInput& input,
                                          const json::Value& envelope) {
  const std::optional<std::string>& dimension = input.attestation_envelope.dimension;
  check_consent_scope_tokens(envelope);
  check_trace_dimension_envelope(dimension, input.attesting_key_id, input.subject_key_ids,
                                 envelope);
  if (!dimension) {
    throw FederationError::invalid_argument(
        "local attestation envelope must carry a \"dimension\" string");
  }
  check_local_signatures(input, gate_local_row_type(input, *dimension));
  return *dimension;
}

std::vector<std::string> attestation_subject_keys(const records::Attestation& row) {
  std::vector<std::string> subjects{row.attested_key_id};
  for (const std::string& id : row.subject_key_ids) {
    if (std::find(subjects.begin(), subjects.end(), id) == subjects.end()) subjects.push_back(id);
  }
  return subjects;
}

}  // namespace fenra::federation::rules
