// The envelope rules of the local-tier write, shared by every backend.

#include "fenra/federation/rules/local_attestation_envelope.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "fenra/federation/consent/scope_tokens.hpp"
#include "fenra/federation/rules/media_source.hpp"
#include "fenra/records/federation_error.hpp"
#include "rules/plain_number.hpp"

namespace fenra::federation::rules {

namespace {

namespace json = base::json;
using records::FederationError;

// A trace attestation records its own producer's reasoning, so it must be self-emitted, name its
// trace and agent, and carry the trace either inline or as a manifest of the inline form's
// canonical bytes. The rule applies only to dimensions beginning "trace:" (case-sensitive).

[[noreturn]] void refuse_trace(std::string reason) {
  // Never returns, which is what lets the checks below dereference a pointer right after refusing
  // the null case.
  throw FederationError(records::federation_error::TraceDimensionInvalid{std::move(reason)});
}

// A non-object envelope, a missing member, another JSON type and an empty string all give the same
// false.
bool non_empty_string(const json::Value& envelope, std::string_view member) {
  if (!envelope.is_object()) return false;
  const json::Value* value = envelope.find(member);
  return value != nullptr && value->is_string() && !value->as_string().empty();
}

// The length must be exactly 71: the 7-character prefix plus 64 digits. Testing it first keeps the
// iterator offset below in range. Uppercase hex is refused.
bool sha256_content_hash(const json::Value* value) {
  constexpr std::string_view kPrefix = "sha256:";
  if (value == nullptr || !value->is_string()) return false;
  const std::string& text = value->as_string();
  if (text.size() != kPrefix.size() + 64 || !text.starts_with(kPrefix)) return false;
  return std::all_of(text.begin() + kPrefix.size(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

void check_trace_dimension_envelope(const std::optional<std::string>& dimension,
                                    const std::string& attesting_key_id,
                                    const std::vector<std::string>& subject_key_ids,
                                    const json::Value& envelope) {
  // A row without a dimension, or with one outside "trace:", passes untouched.
  if (!dimension || !dimension->starts_with("trace:")) return;
  if (std::find(subject_key_ids.begin(), subject_key_ids.end(), attesting_key_id) ==
      subject_key_ids.end()) {
    refuse_trace("trace:* is self-emitted: attesting_key_id " + attesting_key_id +
                 " must appear in subject_key_ids (a trace records its own producer's reasoning)");
  }
  // This loop also establishes that the envelope is an object, since non_empty_string is false for
  // anything else. The member lookups that follow depend on it.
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
  // The inline form is checked only for being an object; its contents are not examined here.
  if (trace) {
    if (!trace->is_object()) refuse_trace("trace:* inline form: \"trace\" must be an object");
    return;
  }
  // With neither member present the row is refused, so manifest is non-null below.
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
  // Zero is refused separately, because it parses as a valid unsigned number. The component_count
  // test further down has no such condition, so a count of 0 passes there.
  const std::optional<std::uint64_t> byte_len = plain_unsigned(manifest->find("byte_len"));
  if (!byte_len || *byte_len == 0) {
    refuse_trace("trace:* manifest form: \"byte_len\" must be a positive integer");
  }
  if (!plain_unsigned(manifest->find("component_count"))) {
    refuse_trace("trace:* manifest form: \"component_count\" must be an integer");
  }
}

// Applies the consent, trace and media rules in turn. Nothing is returned: a broken rule surfaces
// as an exception, and the first one to fail decides which error the caller sees.
void check_local_attestation_envelope(const records::LocalAttestationInput& input,
                                      const json::Value& envelope) {
  consent::validate_consent_scope_tokens(envelope);
  check_trace_dimension_envelope(input.attestation_envelope.dimension, input.attesting_key_id,
                                 input.subject_key_ids, envelope);
  validate_media_source(envelope);
}

}  // namespace fenra::federation::rules
