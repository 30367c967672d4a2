#pragma once

// The failures of trace batch ingest and the pipeline's mode and result.
//
// Every failure has two faces: a stable lower snake-case reason token that callers log, count
// and show (with an optional detail text), and a display text that begins with its kind's
// prefix ("schema: ", "verify: ", "scrub: ", "store: ", "sign: ", "scope: ", "pipeline invariant
// "). Rejections of the batch (schema, verification, scrubbing, write scope, invariants) are the
// sender's fault and become ValueError at the Python door; store and signing failures are the
// node's and become RuntimeError.
//
// Plain values; token(), detail() and what() read nothing else and never fail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/store_error.hpp"

namespace fenra::engine::trace {

// How a batch's signatures are established: checked here against the directory (Full), or
// taken from a relay that already holds the edge's verdict for the batch (TrustPreVerified).
enum class VerifyMode : std::uint8_t { Full, TrustPreVerified };

struct BatchSummary {
  std::uint64_t envelopes_processed = 0;
  std::uint64_t trace_events_inserted = 0;
  std::uint64_t trace_events_conflicted = 0;
  std::uint64_t trace_llm_calls_inserted = 0;
  std::uint64_t scrubbed_fields = 0;
  std::uint64_t signatures_verified = 0;
  std::uint64_t trace_attestations_minted = 0;
  std::uint64_t trace_attestations_skipped = 0;

  bool operator==(const BatchSummary&) const = default;
};

// A fault of the trace format, in the batch reader or in the row extraction.
class TraceSchemaError : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    Json,                      // "malformed JSON: {reader message}"
    UnsupportedSchemaVersion,  // "unsupported trace_schema_version: {got}; supported = [...]"
    UnknownTraceLevel,         // "unknown trace_level: {word}"
    MissingField,              // "missing required field: {name}"
    FieldTypeMismatch,       // "field {f} has wrong type in component data: expected {e}, got {g}"
    NegativeAttemptIndex,    // "attempt_index must be non-negative, got {n}"
    DataTooDeep,             // "component data blob exceeds max depth ({limit})"
    AttemptIndexOutOfRange,  // "attempt_index out of range: got {n}, max {max}"
  };

  static TraceSchemaError json(std::string reader_message);
  static TraceSchemaError unsupported_schema_version(std::string got);
  static TraceSchemaError unknown_trace_level(std::string word);
  static TraceSchemaError missing_field(std::string name);
  static TraceSchemaError field_type_mismatch(std::string field, std::string expected,
                                              std::string got);
  static TraceSchemaError negative_attempt_index(std::int64_t value);
  static TraceSchemaError data_too_deep(std::uint32_t limit);
  static TraceSchemaError attempt_index_out_of_range(std::int64_t got, std::uint32_t max);

  Kind kind() const noexcept { return kind_; }
  // "schema_malformed_json", "schema_unsupported_version", ... in the order of Kind.
  std::string_view token() const noexcept;
  // What a refusal reports beside the token: the reader's message (with its " at line L column
  // C"), the refused version or trace level, the field name, "{field}:expected={e},got={g}",
  // the index or depth in decimal, or "got={n},max={max}".
  const std::string& detail() const noexcept { return detail_; }

 private:
  TraceSchemaError(Kind kind, std::string detail, std::string text)
      : Error(std::move(text)), kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// Why a trace's signature was not accepted. Ingest produces UnknownKey, HybridRequired and
// HybridVerify; the other kinds belong to the dry-run verification and the canonicalizers.
class TraceVerifyError : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    SignatureMismatch,
    Canonicalization,
    UnknownKey,
    InvalidSignature,
    Internal,
    UnsupportedSchemaVersion,
    HybridRequired,
    HybridVerify,
  };

  static TraceVerifyError signature_mismatch();
  static TraceVerifyError canonicalization(std::string detail);
  static TraceVerifyError unknown_key(std::string detail);
  static TraceVerifyError invalid_signature(std::string detail);
  static TraceVerifyError internal(std::string detail);
  static TraceVerifyError unsupported_schema_version(std::string detail);
  static TraceVerifyError hybrid_required();
  static TraceVerifyError hybrid_verify(std::string detail);

  Kind kind() const noexcept { return kind_; }
  // "verify_signature_mismatch", ... "verify_hybrid_failed", in the order of Kind.
  std::string_view token() const noexcept;
  // The payload text (empty for the two kinds without one).
  const std::string& detail() const noexcept { return detail_; }

 private:
  TraceVerifyError(Kind kind, std::string detail, std::string text)
      : Error(std::move(text)), kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

class IngestError : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    Store,
    Schema,
    Verify,
    Scrub,
    ScrubTreatmentMismatch,
    Sign,
    WriteScope,
    Coded,
  };

  // A failure of the store or the directory under the node. Its token is the store error's
  // own ("store_backend" for the backend kind); text "store: {store error's text}".
  static IngestError store(const store::StoreError& error);
  // The pipeline's own backend failures: "store: backend: {message}".
  static IngestError store_backend(std::string message);
  static IngestError schema(const TraceSchemaError& error);
  static IngestError verify(const TraceVerifyError& error);
  // `internal` picks the token: "scrub_internal" or "scrub_external".
  static IngestError scrub(bool internal, std::string text);
  static IngestError scrub_treatment_mismatch(std::string applied_level, bool ner_ran,
                                              std::optional<std::string> model_digest);
  static IngestError sign(std::string message);
  static IngestError write_scope(const records::WriteScopeRefusal& refusal);
  // "pipeline invariant {token}: {message}".
  static IngestError coded(std::string token, std::string message);

  Kind kind() const noexcept { return kind_; }
  const std::string& token() const noexcept { return token_; }
  const std::optional<std::string>& detail() const noexcept { return detail_; }
  // False for store and sign failures (faults of the node), true for every rejection.
  bool is_rejection() const noexcept { return kind_ != Kind::Store && kind_ != Kind::Sign; }
  // The message the failure carries past its prefix (the store or sign message, the verify
  // error's text, ...).
  const std::string& message() const noexcept { return message_; }
  // The write-scope refusal, for the WriteScope kind.
  const std::optional<records::WriteScopeRefusal>& refusal() const noexcept { return refusal_; }

 private:
  IngestError(Kind kind, std::string token, std::optional<std::string> detail, std::string message,
              std::string text);

  Kind kind_;
  std::string token_;
  std::optional<std::string> detail_;
  std::string message_;
  std::optional<records::WriteScopeRefusal> refusal_;
};

// The detail a refusal reports beside its token: the schema error's detail, the treatment
// mismatch's "treated_as={} ner_ran={} model={}", the write-scope refusal's label, an invariant's
// own message; none for verification, scrub, store and signing failures.
std::optional<std::string> ingest_error_detail(const IngestError& error);

// The reason token of a store error: "store_backend", "store_not_implemented",
// "store_migration", "store_migration_lock_timeout", "fountain_integrity", and the families
// that begin "fountain_admit_", "aggregation_meta_" and "storage_contention_".
std::string store_error_token(const store::StoreError& error);

}  // namespace fenra::engine::trace
