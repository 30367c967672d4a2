/*
 * Builds the errors of trace ingest, pairing a machine-readable token with readable text.
 * TraceSchemaError and TraceVerifyError come from factories that fix the kind, the raw detail and
 * the full sentence, and their tokens are looked up by kind. IngestError then wraps either of
 * them, or a store, scrub, signing or write-scope failure, under a stage prefix such as "schema:
 * ", so that a caller handles one type whichever stage refused the batch. Nothing here is shared
 * or mutable apart from the constant tables.
 */
#include "fenra/engine/trace/ingest_error.hpp"

#include <string>

#include "fenra/federation/write_scope/write_scope.hpp"

namespace fenra::engine::trace {

namespace {

// Indexed by the numeric value of TraceSchemaError::Kind, so the order here has to follow the
// order of the enumerators. Inserting or moving a kind without the same change here gives other
// kinds the wrong token, with no compile error.
constexpr std::string_view kSchemaTokens[] = {
    "schema_malformed_json", "schema_unsupported_version",       "schema_unknown_trace_level",
    "schema_missing_field",  "schema_field_type_mismatch",       "schema_negative_attempt_index",
    "schema_data_too_deep",  "schema_attempt_index_out_of_range"};

// Positional in the same way, for TraceVerifyError::Kind.
constexpr std::string_view kVerifyTokens[] = {
    "verify_signature_mismatch", "verify_canonicalization_internal",
    "verify_unknown_key",        "verify_invalid_signature",
    "verify_internal",           "verify_unsupported_schema_version",
    "verify_hybrid_required",    "verify_hybrid_failed"};

// The supported list as the version refusal prints it.
constexpr std::string_view kSupportedList = R"(["2.7.0", "2.7.9", "2.7.legacy", "3.0.0"])";

}  // namespace

// ---- TraceSchemaError ----------------------------------------------------------------------

TraceSchemaError TraceSchemaError::json(std::string reader_message) {
  // The sentence is built first because the next statement moves the argument away; the other
  // factories that take a single string keep the same order.
  std::string text = "malformed JSON: " + reader_message;
  return {Kind::Json, std::move(reader_message), std::move(text)};
}
TraceSchemaError TraceSchemaError::unsupported_schema_version(std::string got) {
  std::string text = "unsupported trace_schema_version: " + got + "; supported = " +
                     std::string(kSupportedList);
  return {Kind::UnsupportedSchemaVersion, std::move(got), std::move(text)};
}
TraceSchemaError TraceSchemaError::unknown_trace_level(std::string word) {
  std::string text = "unknown trace_level: " + word;
  return {Kind::UnknownTraceLevel, std::move(word), std::move(text)};
}
TraceSchemaError TraceSchemaError::missing_field(std::string name) {
  std::string text = "missing required field: " + name;
  return {Kind::MissingField, std::move(name), std::move(text)};
}
TraceSchemaError TraceSchemaError::field_type_mismatch(std::string field, std::string expected,
                                                       std::string got) {
  // The detail is a compact form for machines and the sentence is for people. Field "cost" with
  // expected "number" and got "string" gives the detail "cost:expected=number,got=string".
  return {Kind::FieldTypeMismatch, field + ":expected=" + expected + ",got=" + got,
          "field " + field + " has wrong type in component data: expected " + expected +
              ", got " + got};
}
TraceSchemaError TraceSchemaError::negative_attempt_index(std::int64_t value) {
  return {Kind::NegativeAttemptIndex, std::to_string(value),
          "attempt_index must be non-negative, got " + std::to_string(value)};
}
TraceSchemaError TraceSchemaError::data_too_deep(std::uint32_t limit) {
  return {Kind::DataTooDeep, std::to_string(limit),
          "component data blob exceeds max depth (" + std::to_string(limit) + ")"};
}
TraceSchemaError TraceSchemaError::attempt_index_out_of_range(std::int64_t got, std::uint32_t max) {
  // For got 300 and max 255 the detail reads "got=300,max=255". Both numbers are kept, whereas a
  // negative index reports just the value.
  return {Kind::AttemptIndexOutOfRange,
          "got=" + std::to_string(got) + ",max=" + std::to_string(max),
          "attempt_index out of range: got " + std::to_string(got) + ", max " +
              std::to_string(max)};
}
std::string_view TraceSchemaError::token() const noexcept {
  // There is no bounds check: a kind added without a table entry would read past the end of the
  // array.
  return kSchemaTokens[static_cast<std::size_t>(kind_)];
}

// ---- TraceVerifyError ----------------------------------------------------------------------

TraceVerifyError TraceVerifyError::signature_mismatch() {
  // This kind has nothing to add, so the detail is an empty string; hybrid_required does the same.
  return {Kind::SignatureMismatch, {}, "signature mismatch"};
}
TraceVerifyError TraceVerifyError::canonicalization(std::string detail) {
  std::string text = "canonicalization byte-equivalence violated: " + detail;
  return {Kind::Canonicalization, std::move(detail), std::move(text)};
}
TraceVerifyError TraceVerifyError::unknown_key(std::string detail) {
  std::string text = "unknown signing key id: " + detail;
  return {Kind::UnknownKey, std::move(detail), std::move(text)};
}
TraceVerifyError TraceVerifyError::invalid_signature(std::string detail) {
  std::string text = "invalid signature encoding: " + detail;
  return {Kind::InvalidSignature, std::move(detail), std::move(text)};
}
TraceVerifyError TraceVerifyError::internal(std::string detail) {
  std::string text = "internal: " + detail;
  return {Kind::Internal, std::move(detail), std::move(text)};
}
TraceVerifyError TraceVerifyError::unsupported_schema_version(std::string detail) {
  std::string text = "unsupported schema version for verify dispatch: " + detail;
  return {Kind::UnsupportedSchemaVersion, std::move(detail), std::move(text)};
}
TraceVerifyError TraceVerifyError::hybrid_required() {
  return {Kind::HybridRequired,
          {},
          "hybrid required: classical-only trace rejected at admission (trace-tier hard cut)"};
}
TraceVerifyError TraceVerifyError::hybrid_verify(std::string detail) {
  std::string text = "hybrid verify failed: " + detail;
  return {Kind::HybridVerify, std::move(detail), std::move(text)};
}
std::string_view TraceVerifyError::token() const noexcept {
  return kVerifyTokens[static_cast<std::size_t>(kind_)];
}

// ---- IngestError ---------------------------------------------------------------------------

std::string store_error_token(const store::StoreError& error) {
  return std::string(store::store_error_kind(error));
}

// The text goes to the Error base and becomes what(), while message_ is kept apart so that it can
// be reported without the stage prefix. An absent detail_ means that the kind offers none, which
// differs from an empty one.
IngestError::IngestError(Kind kind, std::string token, std::optional<std::string> detail,
                         std::string message, std::string text)
    : Error(std::move(text)),
      kind_(kind),
      token_(std::move(token)),
      detail_(std::move(detail)),
      message_(std::move(message)) {}

IngestError IngestError::store(const store::StoreError& error) {
  // The message is the store error's own detail, but the display text is built from its what(), so
  // the two can differ by more than the prefix.
  return {Kind::Store, store_error_token(error), std::nullopt, error.detail(),
          std::string("store: ") + error.what()};
}

IngestError IngestError::store_backend(std::string message) {
  // Goes through store() so that a plain message gets its token and text in the same way as a
  // failure raised by the store itself.
  return store(store::StoreError::backend(std::move(message)));
}

IngestError IngestError::schema(const TraceSchemaError& error) {
  // The schema detail is passed on as a separate value, unlike in verify(), which leaves it absent
  // and carries the information just in the sentence.
  return {Kind::Schema, std::string(error.token()), error.detail(), error.what(),
          std::string("schema: ") + error.what()};
}

IngestError IngestError::verify(const TraceVerifyError& error) {
  return {Kind::Verify, std::string(error.token()), std::nullopt, error.what(),
          std::string("verify: ") + error.what()};
}

IngestError IngestError::scrub(bool internal, std::string text) {
  // Built before the return because text is moved into the message there.
  std::string display = "scrub: " + text;
  // The flag picks the token alone; both cases share Kind::Scrub and the "scrub: " prefix, so a
  // caller that must tell them apart has to look at the token.
  return {Kind::Scrub, internal ? "scrub_internal" : "scrub_external", std::nullopt,
          std::move(text), std::move(display)};
}

IngestError IngestError::scrub_treatment_mismatch(std::string applied_level, bool ner_ran,
                                                  std::optional<std::string> model_digest) {
  const std::string flag = ner_ran ? "true" : "false";
  // An absent digest is spelled "none" here but "None" in the sentence below. A batch labelled
  // full_traces with no pass and no model gives "treated_as=full_traces ner_ran=false model=none".
  std::string detail = "treated_as=" + applied_level + " ner_ran=" + flag +
                       " model=" + (model_digest ? *model_digest : std::string("none"));
  // The model is printed as an optional's debug form: None, or Some("digest").
  const std::string model = model_digest ? "Some(\"" + *model_digest + "\")" : "None";
  std::string text =
      "scrub treatment does not match label: this batch is labelled `" + applied_level +
      "`, which requires a named-entity pass, and none ran (ner_ran=" + flag + ", model=" + model +
      "). Either stage a model on this node, or have the scrubber treat the content at "
      "`detailed` and REPORT that level — from Python, return the 5-tuple `(scrubbed, count, "
      "ner_ran, model_digest, applied_trace_level)` (FenraPersist#690, #701)";
  // Message and display text are the same here, with no stage prefix.
  return {Kind::ScrubTreatmentMismatch, "scrub_treatment_mismatch", detail, text, text};
}

IngestError IngestError::sign(std::string message) {
  std::string text = "sign: " + message;
  return {Kind::Sign, "sign_keyring", std::nullopt, std::move(message), std::move(text)};
}

IngestError IngestError::write_scope(const records::WriteScopeRefusal& refusal) {
  const std::string label(federation::write_scope::scope_refusal_label(refusal));
  const std::string text = federation::write_scope::scope_refusal_text(refusal);
  IngestError error(Kind::WriteScope, "write_scope_refused", label, text, "scope: " + text);
  // The constructor takes no refusal, so it is attached afterwards; callers can then read the
  // structured refusal as well as its label and text.
  error.refusal_ = refusal;
  return error;
}

IngestError IngestError::coded(std::string token, std::string message) {
  // The caller supplies the token, so it is repeated in the text to show which invariant broke.
  // The token "scrub_envelope_shape_drift" gives "pipeline invariant scrub_envelope_shape_drift: "
  // followed by the message.
  std::string text = "pipeline invariant " + token + ": " + message;
  // The message serves as the detail too, so both are copied from the same string.
  return {Kind::Coded, token, message, message, std::move(text)};
}

std::optional<std::string> ingest_error_detail(const IngestError& error) {
  // Empty for store, verify, scrub and sign failures; schema, treatment mismatch, write scope and
  // coded errors have a value.
  return error.detail();
}

}  // namespace fenra::engine::trace
