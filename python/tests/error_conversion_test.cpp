// The conversion of engine errors into the classes and texts the Python surface raises. These
// run without an interpreter: conversion builds no Python object.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "binding/binding_errors.hpp"
#include "binding/pending_error.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/path_rules.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/outbound_queue.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/store/common/audit/audit_rows.hpp"
#include "fenra/store/common/connection_string.hpp"
#include "fenra/store/common/derived_error.hpp"
#include "fenra/store/common/read_query/read_error.hpp"
#include "fenra/store/common/store_error.hpp"

namespace fenra::py {
namespace {

namespace fe = records::federation_error;
using records::FederationError;

// Throws the given error and converts it inside the handler, because capture_current_exception
// takes no argument and works from the exception in flight. The parameter is taken by value and
// thrown by its static type E, so a case passed as its concrete type arrives as that type, and a
// plain int arrives as an int. Passing a derived error through a base reference would slice it and
// test the wrong conversion.
template <typename E>
PendingError captured(E error) {
  try {
    throw error;
  } catch (...) {
    // The thrown object may be destroyed once this handler is left, so the result has to own its
    // text rather than point into the exception.
    return capture_current_exception();
  }
}

// Each row is converted on its own and checked twice: the class and text that Python would raise,
// and the log event written on the way. The class follows the kind of error, so an argument or
// standing refusal is a ValueError while a backend fault, an unsupported operation or a rate limit
// is a RuntimeError.
TEST(FederationErrorToPy, ClassAndTextByKind) {
  struct Case {
    FederationError error;
    ExcClass cls;
    std::string text;
  };
  // Where the text goes beyond the token, it takes selected fields. The cohort refusal names its
  // basis and drops the other three values; the audience refusal omits "a1" and puts the third
  // field before the second, giving "self is not strictly wider than family". The witness
  // refusal's token is built from its sub-kind and leaves out the "x". In the last row 1714564800
  // seconds after the epoch is rendered as 2024-05-01 12:00:00 UTC.
  const Case cases[] = {
      // The description stays in the event; the exception carries the token alone.
      {FederationError::invalid_argument("bad id"), ExcClass::kValueError,
       "federation_invalid_argument"},
      {FederationError::backend("disk full"), ExcClass::kRuntimeError, "federation_backend"},
      {FederationError::unsupported("list_x"), ExcClass::kRuntimeError,
       "federation_ops_proxy_unsupported"},
      {FederationError(fe::RateLimited{30, records::RateLimitReason::NodeBytesBurst}),
       ExcClass::kRuntimeError,
       "federation_rate_limited: node_bytes_burst (retry_after_seconds=30)"},
      {FederationError(
           fe::CohortStandingRefused{"family", "p", "f", records::StandingBasis::NamedSubject}),
       ExcClass::kValueError, "federation_cohort_standing_refused: named_subject"},
      {FederationError(fe::WitnessAdmit{{records::WitnessAdmitError::Kind::HybridVerify, "x"}}),
       ExcClass::kValueError, "witness_admit_hybrid_verify"},
      {FederationError(fe::NodeIdentityUnset{"emit_withdraws", "the node key"}),
       ExcClass::kRuntimeError,
       "federation_node_identity_unset: emit_withdraws needs the node key"},
      {FederationError(fe::AudienceNotWider{"a1", "family", "self"}), ExcClass::kValueError,
       "federation_audience_not_wider: self is not strictly wider than family \u2014 a supersedes "
       "widens; to narrow, withdraw"},
      {FederationError(fe::KeyGrantRefused{"epoch_stale", "epoch 3"}), ExcClass::kValueError,
       "federation_key_grant_refused: epoch_stale: epoch 3"},
      {FederationError(fe::GroupDissolved{"g1", base::Instant{1714564800, 0}}),
       ExcClass::kValueError, "federation_group_dissolved: g1 at 2024-05-01 12:00:00 UTC"},
  };
  for (const Case& c : cases) {
    // Opened afresh for each row and before the conversion, so the count below covers this row's
    // events alone. A capture shared by the loop would hold two events by the second row.
    base::log::Capture capture;
    const PendingError converted = captured(c.error);
    EXPECT_EQ(converted.cls, c.cls) << c.text;
    EXPECT_EQ(converted.text, c.text);
    // One warning event, written first, with the full display text and the token.
    const auto events = capture.events();
    // An ASSERT, since the checks below index the first event. It leaves the whole test on
    // failure, so the rows after a failing one are not run.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, base::log::Level::kWarn);
    EXPECT_EQ(events[0].message, "federation error");
    ASSERT_EQ(events[0].fields.size(), 2u);
    // The fields are compared by position, display text first and token second; swapping them in
    // the converter fails here even if their names move with them.
    EXPECT_EQ(events[0].fields[0].value, std::string(c.error.what()));
    EXPECT_EQ(events[0].fields[1].value, std::string(c.error.kind_token()));
  }
}

// Blob errors follow the same scheme as federation errors, but several texts carry the blob's hash
// or a JSON object that Python callers can parse, so their exact spelling is checked.
TEST(BlobStorageErrorToPy, ClassAndTextByKind) {
  using federation::BlobError;
  federation::BlobHash blob{};
  // Every byte is the same, so the expected hex is one pair repeated. The blob and the chunk get
  // different bytes so that a text which mixes up the two hashes does not match.
  blob.fill(0xab);
  federation::BlobHash chunk{};
  chunk.fill(0x01);
  // Spells the hex form of a 32-byte hash: 32 copies of a two-character pair make 64 lower-case
  // characters.
  const auto repeated = [](std::string_view pair) {
    std::string h;
    for (int i = 0; i < 32; ++i) h += pair;
    return h;
  };
  const std::string blob_text = repeated("ab");
  const std::string chunk_text = repeated("01");
  struct Case {
    BlobError error;
    ExcClass cls;
    std::string text;
  };
  // A party refusal with an id adds the word community and the id after the scope, so scope
  // "community" with id "c1" reads "community community c1"; without an id the scope stands alone.
  // The chunk key texts are compared as strings, so the JSON must stay compact with its keys in
  // alphabetical order, in the nested key object too: "at_rest_sha256" comes before "axis". A
  // sequence number of 0 is still written, not left out.
  const Case cases[] = {
      {BlobError::backend("disk full"), ExcClass::kRuntimeError, "blob_backend"},
      {BlobError::seal_did_not_open(blob), ExcClass::kRuntimeError,
       "blob_seal_did_not_open: " + blob_text},
      {BlobError::withdrawn(blob, "att-1", "att-2"), ExcClass::kRuntimeError,
       "blob_withdrawn: " + blob_text},
      {BlobError::attestation_emission_failed("no signer"), ExcClass::kValueError,
       "blob_attestation_emission_failed: no signer"},
      {BlobError::quarantine_withheld("holder is here"), ExcClass::kValueError,
       "blob_quarantine_withheld: holder is here"},
      // The community is named raw, not in the log's quoted form.
      {BlobError::evicted(blob, "c\"1", 7, base::Instant{1714564800, 0}), ExcClass::kValueError,
       "blob_evicted: c\"1 epoch 7"},
      {BlobError::not_party_to("community", std::string("c1")), ExcClass::kValueError,
       "blob_not_party_to: community community c1"},
      {BlobError::not_party_to("family", std::nullopt), ExcClass::kValueError,
       "blob_not_party_to: family"},
      {BlobError::chunk_key_not_yet_granted(blob, "viewer 1", chunk,
                                            federation::key_grant_need::Stream{"s 1", 3}, 12),
       ExcClass::kValueError,
       "blob_chunk_key_not_yet_granted: {\"chunk_sha256\":\"" + chunk_text +
           "\",\"key\":{\"axis\":\"stream\",\"epoch\":3,\"stream_id\":\"s 1\"},"
           "\"retryable\":true,\"seq\":12,\"sha256\":\"" + blob_text + "\"}"},
      {BlobError::chunk_key_not_yet_granted(blob, "v", chunk,
                                            federation::key_grant_need::Content{chunk_text}, 0),
       ExcClass::kValueError,
       "blob_chunk_key_not_yet_granted: {\"chunk_sha256\":\"" + chunk_text +
           "\",\"key\":{\"at_rest_sha256\":\"" + chunk_text +
           "\",\"axis\":\"content\"},\"retryable\":true,\"seq\":0,\"sha256\":\"" +
           blob_text + "\"}"},
      // Every other kind: the token alone, its fields only in the event.
      {BlobError::invalid_argument("bad"), ExcClass::kValueError, "blob_invalid_argument"},
      {BlobError::not_granted("v", blob), ExcClass::kValueError, "blob_not_granted"},
      {BlobError::not_held(blob), ExcClass::kValueError, "blob_not_held"},
      {BlobError::epoch_not_current("c1", 2), ExcClass::kValueError, "blob_epoch_not_current"},
      {BlobError::range_not_satisfiable(9, 3), ExcClass::kValueError,
       "blob_range_not_satisfiable"},
  };
  // One warning is expected for each row whether or not the exception text already carries the
  // details, so a kind with a long text does not skip its event.
  for (const Case& c : cases) {
    base::log::Capture capture;
    const PendingError converted = captured(c.error);
    EXPECT_EQ(converted.cls, c.cls) << c.text;
    EXPECT_EQ(converted.text, c.text);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, base::log::Level::kWarn);
    EXPECT_EQ(events[0].message, "blob storage error");
    ASSERT_EQ(events[0].fields.size(), 2u);
    // The event is held to the error's own display text, not to the converted text, which for many
    // kinds is the token alone.
    EXPECT_EQ(events[0].fields[0].value, std::string(c.error.what()));
    EXPECT_EQ(events[0].fields[1].value, std::string(c.error.kind_token()));
  }
}

// A signer error keeps its full display text in Python instead of a token, so the expected text is
// taken from the error itself and the table needs just the class.
TEST(LocalSignerErrorToPy, InputFaultsAreValueErrors) {
  using E = records::LocalSignerError;
  struct Case {
    E error;
    ExcClass cls;
  };
  // The class follows the kind, not the wording: a seed of the wrong length, an inconsistent
  // configuration and a missing post-quantum signer are ValueErrors, while failures to read, load
  // or sign are RuntimeErrors. A post-quantum seed that fails to load is therefore a RuntimeError
  // even when its reason is "short", unlike the 31-byte seed above it.
  const Case cases[] = {
      {E::seed_read("/s", "No such file or directory"), ExcClass::kRuntimeError},
      {E::seed_length("/s", 31), ExcClass::kValueError},
      {E::pqc_config_inconsistent(), ExcClass::kValueError},
      {E::pqc_seed_load("/q", "short"), ExcClass::kRuntimeError},
      {E::pqc_not_configured(), ExcClass::kValueError},
      {E::pqc_sign("x"), ExcClass::kRuntimeError},
      {E::classical_sign("x"), ExcClass::kRuntimeError},
      {E::self_enc_requires_software_seed(), ExcClass::kRuntimeError},
  };
  for (const Case& c : cases) {
    const PendingError converted = captured(c.error);
    EXPECT_EQ(converted.cls, c.cls) << c.error.what();
    EXPECT_EQ(converted.text, c.error.what());
    // An engine that could not open over it answers as the signer's own error.
    const PendingError opening = captured(store::EngineOpenError::local_signer(
        std::make_exception_ptr(c.error), c.error.what()));
    // The opening error wraps the signer error as an exception pointer beside its text. The
    // expected class differs from row to row, so it has to come from the wrapped error's kind; one
    // fixed class for opening failures would fail here.
    EXPECT_EQ(opening.cls, c.cls) << c.error.what();
    EXPECT_EQ(opening.text, c.error.what());
  }
  // Wrapped in the engine's signing error, the inner error decides.
  EXPECT_EQ(captured(records::EngineSignError::local_signer(E::seed_length("/s", 2))).cls,
            ExcClass::kValueError);
}

// The class is looked up from the whole code, and a code outside the recognised ones falls to the
// permanent class. The message plays no part in the choice: every row passes the same "conflict:
// row 1" and still gets the class of its code.
TEST(LensErrorToPy, ExactCodeMatch) {
  struct Case {
    const char* code;
    ExcClass cls;
  };
  // The rows show that neither an ending nor a substring is enough. "telemetry_not_found" is a
  // not-found error but "maintenance_not_found" is permanent, "tasks_conflict" is a conflict but
  // "telemetry_conflict" is permanent, and "xtasks_conflict" fails to match although it contains a
  // recognised code.
  for (const Case& c : {Case{"tickets_not_found", ExcClass::kNotFound},
                        Case{"telemetry_not_found", ExcClass::kNotFound},
                        Case{"tasks_conflict", ExcClass::kConflict},
                        Case{"service_token_revocation_backend", ExcClass::kTransient},
                        Case{"maintenance_backend", ExcClass::kTransient},
                        Case{"telemetry_conflict", ExcClass::kPermanent},
                        Case{"maintenance_not_found", ExcClass::kPermanent},
                        Case{"tasks_invalid_argument", ExcClass::kPermanent},
                        Case{"xtasks_conflict", ExcClass::kPermanent}}) {
    const PendingError converted = lens_error_to_py(c.code, "conflict: row 1");
    EXPECT_EQ(converted.cls, c.cls) << c.code;
    EXPECT_EQ(converted.text, "conflict: row 1");
  }
}

// Covers errors with a Python class of their own first, then those that count as internal failures
// and share one class and a text prefix. The path rule case builds its value with an explicit
// length of 4, for slash, a, NUL and b; built from the bare literal it would end at the NUL and
// the refusal would have nothing to report.
TEST(CaptureCurrentException, EngineRulesAndInternalFailures) {
  using engine::EngineError;
  // These three kinds are told apart by class, so their texts are left unchecked.
  EXPECT_EQ(captured(EngineError::closed()).cls, ExcClass::kEngineClosed);
  EXPECT_EQ(captured(EngineError::config_mismatch()).cls, ExcClass::kEngineConfigMismatch);
  EXPECT_EQ(captured(EngineError::used_across_fork(1, 2)).cls, ExcClass::kEngineUsedAcrossFork);
  // Comparing whole PendingError values checks class and text together. A missing cell is a plain
  // RuntimeError with no internal failure prefix, unlike the retired runtime further down, though
  // both are EngineError kinds.
  EXPECT_EQ(captured(EngineError::cell_missing()),
            (PendingError{ExcClass::kRuntimeError, "engine cell missing"}));
  EXPECT_EQ(captured(EngineError(EngineError::Kind::kInvalidArgument, "bad")).cls,
            ExcClass::kValueError);
  // An interrupted construction must reach Python as KeyboardInterrupt, which is not a subclass of
  // Exception, so an ordinary "except Exception" in the caller does not swallow it.
  EXPECT_EQ(captured(EngineError::interrupted()),
            (PendingError{ExcClass::kKeyboardInterrupt, "engine construction interrupted"}));
  // A path rule's refusal is bad input, its text intact (the value escaped, never cut at NUL).
  EXPECT_EQ(captured(base::PathRuleError(base::PathRuleError::Kind::Nul, "identity_dir",
                                         std::string_view("/a\0b", 4))),
            (PendingError{ExcClass::kValueError,
                          "identity_dir must not hold a NUL byte: \"/a\\x00b\""}));

  // Started after the cases above, so it records the four internal failures that follow and
  // nothing from the earlier conversions.
  base::log::Capture capture;
  const std::string prefix(kInternalFailurePrefix);
  EXPECT_EQ(captured(EngineError::runtime_retired()),
            (PendingError{ExcClass::kLensQueryError, prefix + engine::kRuntimeRetiredMessage}));
  EXPECT_EQ(captured(engine::RuntimeError(engine::RuntimeError::Kind::kNestedBlock,
                                           engine::kNestedBlockMessage)),
            (PendingError{ExcClass::kLensQueryError, prefix + engine::kNestedBlockMessage}));
  // A standard exception that no specific rule covers is reported with its what() text behind the
  // prefix.
  EXPECT_EQ(captured(std::logic_error("index out of range")),
            (PendingError{ExcClass::kLensQueryError, prefix + "index out of range"}));
  // An int has no what() to read, so a fixed placeholder stands in for the text. This also shows
  // that the conversion accepts thrown values outside the std::exception hierarchy.
  EXPECT_EQ(captured(42),
            (PendingError{ExcClass::kLensQueryError, prefix + "(opaque panic payload)"}));
  const auto events = capture.events();
  // Four conversions under this capture, one event each. It is an ASSERT because index 3 is read
  // next.
  ASSERT_EQ(events.size(), 4u);
  // Index 3 is the thrown int, the last conversion. Internal failures are logged as errors under a
  // field named "panic", whereas the refusals tested in this file are warnings.
  EXPECT_EQ(events[3].level, base::log::Level::kError);
  EXPECT_EQ(events[3].fields[0].name, "panic");
  EXPECT_EQ(events[3].fields[0].value, "(opaque panic payload)");
}

// The converters of the audit, outbound, read, fountain, derived, emit and federation-read
// errors: the class, the text, and the events written before it (message, then the kind when
// the converter logs one). The emit and read converters hand an audit failure on whole, so two
// events are written.
TEST(TokenConverters, ClassTextAndEventsByVariant) {
  using federation::OutboundError;
  using store::AuditError;
  using store::StoreError;
  using store::read_query::ReadError;
  using Event = std::pair<std::string, std::optional<std::string>>;
  // The error types differ from row to row, so a row holds a function that performs the conversion
  // rather than the error itself. This also delays the conversion until the loop has opened its
  // capture; converting while the table is built would write the events too early to be seen.
  struct Case {
    std::string name;
    std::function<PendingError()> convert;
    ExcClass cls;
    std::string text;
    // The expected events in the order they are written. An empty second member means the event
    // has no kind field.
    std::vector<Event> events;
  };
  // Copies the error into the returned function, because the temporary passed in is gone by the
  // time the loop calls it.
  const auto of = [](auto error) { return [error] { return captured(error); }; };
  // Calls the fountain converter directly instead of throwing, so these rows say nothing about how
  // capture_current_exception treats a StoreError.
  const auto fountain = [](StoreError error) {
    return [error] { return fountain_error_to_py(error); };
  };
  // The text and the logged kind can differ. A fountain backend failure raises "backend: evict:
  // locked" but logs "store_backend", while a content refusal uses the same code for both. An
  // admission refusal without a sub-kind falls back to "fountain_admit_rejected"; one built with
  // "fountain_admit_symbol_hash" uses that code in both places. For an audit failure inside an
  // emit or read error, class and text are those of the audit error: chain integrity gives a
  // ValueError, backend a RuntimeError.
  const std::vector<Case> cases = {
      // The first five audit kinds are the caller's fault, the last five the engine's.
      {"audit invalid argument",
       of(AuditError::invalid_argument("tenant_id must be non-empty")),
       ExcClass::kValueError,
       "audit_invalid_argument",
       {{"audit error", "audit_invalid_argument"}}},
      {"audit chain integrity",
       of(AuditError::chain_integrity("gap")),
       ExcClass::kValueError,
       "audit_chain_integrity",
       {{"audit error", "audit_chain_integrity"}}},
      {"audit signature",
       of(AuditError::signature("bad")),
       ExcClass::kValueError,
       "audit_signature",
       {{"audit error", "audit_signature"}}},
      {"audit conflict",
       of(AuditError::conflict("dup")),
       ExcClass::kValueError,
       "audit_conflict",
       {{"audit error", "audit_conflict"}}},
      {"audit not found",
       of(AuditError(AuditError::Kind::NotFound, "e1")),
       ExcClass::kValueError,
       "audit_not_found",
       {{"audit error", "audit_not_found"}}},
      {"audit backend",
       of(AuditError::backend("disk")),
       ExcClass::kRuntimeError,
       "audit_backend",
       {{"audit error", "audit_backend"}}},
      {"audit not implemented",
       of(AuditError(AuditError::Kind::NotImplemented, "x")),
       ExcClass::kRuntimeError,
       "audit_not_implemented",
       {{"audit error", "audit_not_implemented"}}},
      {"audit internal",
       of(AuditError::internal("x")),
       ExcClass::kRuntimeError,
       "audit_internal",
       {{"audit error", "audit_internal"}}},
      {"audit merkle",
       of(AuditError::merkle("x")),
       ExcClass::kRuntimeError,
       "audit_merkle",
       {{"audit error", "audit_merkle"}}},
      {"audit trust grant",
       of(AuditError::trust_grant("x")),
       ExcClass::kRuntimeError,
       "audit_trust_grant",
       {{"audit error", "audit_trust_grant"}}},

      {"outbound invalid argument",
       of(OutboundError::invalid_argument("ttl")),
       ExcClass::kValueError,
       "outbound_invalid_argument",
       {{"outbound error", "outbound_invalid_argument"}}},
      {"outbound not found",
       of(OutboundError::not_found("q1")),
       ExcClass::kValueError,
       "outbound_not_found",
       {{"outbound error", "outbound_not_found"}}},
      {"outbound invalid transition",
       of(OutboundError::invalid_transition("q1")),
       ExcClass::kValueError,
       "outbound_invalid_transition",
       {{"outbound error", "outbound_invalid_transition"}}},
      {"outbound backend",
       of(OutboundError::backend("claim: locked")),
       ExcClass::kRuntimeError,
       "outbound_backend",
       {{"outbound error", "outbound_backend"}}},

      {"read invalid argument",
       of(ReadError::invalid_argument("limit")),
       ExcClass::kValueError,
       "read_invalid_argument",
       {{"read error", "read_invalid_argument"}}},
      {"read invalid cursor",
       of(ReadError::invalid_cursor("v9")),
       ExcClass::kValueError,
       "read_invalid_cursor",
       {{"read error", "read_invalid_cursor"}}},
      {"read backend",
       of(ReadError::backend("pool")),
       ExcClass::kRuntimeError,
       "read_backend",
       {{"read error", "read_backend"}}},
      {"read scope refused",
       of(ReadError(ReadError::Kind::kScopeRefused, "family")),
       ExcClass::kValueError,
       "read_scope_refused",
       {{"read error", "read_scope_refused"}}},

      // Refusals of the content carry their sub-kind's code alone; the store's own failures
      // keep its display text.
      {"fountain schema",
       fountain(StoreError(StoreError::Kind::kSchema, "no id")),
       ExcClass::kValueError,
       "schema",
       {{"fountain store error", "schema"}}},
      {"fountain admission",
       fountain(StoreError(StoreError::Kind::kFountainAdmit, "symbol 3")),
       ExcClass::kValueError,
       "fountain_admit_rejected",
       {{"fountain store error", "fountain_admit_rejected"}}},
      {"fountain admission with its sub-kind",
       fountain(StoreError::fountain_admit("fountain_admit_symbol_hash", "symbol 3 sha256 a")),
       ExcClass::kValueError,
       "fountain_admit_symbol_hash",
       {{"fountain store error", "fountain_admit_symbol_hash"}}},
      {"fountain integrity",
       fountain(StoreError(StoreError::Kind::kFountainIntegrity, "root")),
       ExcClass::kValueError,
       "fountain_integrity",
       {{"fountain store error", "fountain_integrity"}}},
      {"aggregation meta",
       fountain(StoreError(StoreError::Kind::kAggregationMetaRejected, "m")),
       ExcClass::kValueError,
       "aggregation_meta_rejected",
       {{"fountain store error", "aggregation_meta_rejected"}}},
      {"storage contention",
       fountain(StoreError(StoreError::Kind::kStorageContention, "rev")),
       ExcClass::kValueError,
       "storage_contention_rejected",
       {{"fountain store error", "storage_contention_rejected"}}},
      {"fountain backend",
       fountain(StoreError::backend("evict: locked")),
       ExcClass::kRuntimeError,
       "backend: evict: locked",
       {{"fountain store error", "store_backend"}}},
      {"fountain not implemented",
       fountain(StoreError(StoreError::Kind::kNotImplemented, "pg")),
       ExcClass::kRuntimeError,
       "not implemented: pg",
       {{"fountain store error", "store_not_implemented"}}},
      {"fountain migration",
       fountain(StoreError::migration("V9")),
       ExcClass::kRuntimeError,
       "migration: V9",
       {{"fountain store error", "store_migration"}}},

      {"derived invalid argument",
       of(store::DerivedError(store::DerivedError::Kind::kInvalidArgument, "x")),
       ExcClass::kValueError,
       "derived_invalid_argument",
       {{"derived error", "derived_invalid_argument"}}},
      {"derived conflict",
       of(store::DerivedError(store::DerivedError::Kind::kConflict, "x")),
       ExcClass::kValueError,
       "derived_conflict",
       {{"derived error", "derived_conflict"}}},
      {"derived calibration version",
       of(store::DerivedError(store::DerivedError::Kind::kCalibrationVersionNotFound, "v3")),
       ExcClass::kValueError,
       "derived_calibration_version_not_found",
       {{"derived error", "derived_calibration_version_not_found"}}},
      {"derived backend",
       of(store::DerivedError(store::DerivedError::Kind::kBackend, "x")),
       ExcClass::kRuntimeError,
       "derived_backend",
       {{"derived error", "derived_backend"}}},
      {"derived not implemented",
       of(store::DerivedError(store::DerivedError::Kind::kNotImplemented, "x")),
       ExcClass::kRuntimeError,
       "derived_not_implemented",
       {{"derived error", "derived_not_implemented"}}},

      {"emit invalid argument",
       of(FederationEmitError::invalid_argument("no tenant")),
       ExcClass::kValueError,
       "invalid argument: no tenant",
       {{"federation emit error", {}}}},
      {"emit signing",
       of(FederationEmitError::signing("hsm gone")),
       ExcClass::kRuntimeError,
       "signing: hsm gone",
       {{"federation emit error", {}}}},
      {"emit tree head",
       of(FederationEmitError::missing_tree_head("t1")),
       ExcClass::kRuntimeError,
       "post-emit STH missing for tenant t1 \u2014 Merkle hook may be disabled",
       {{"federation emit error", {}}}},
      {"emit projection",
       of(FederationEmitError::missing_projection(42)),
       ExcClass::kRuntimeError,
       "post-emit projection missing for chain_event_id 42",
       {{"federation emit error", {}}}},
      {"emit audit",
       of(FederationEmitError(AuditError::chain_integrity("gap"))),
       ExcClass::kValueError,
       "audit_chain_integrity",
       {{"federation emit error", {}}, {"audit error", "audit_chain_integrity"}}},

      {"read not found",
       of(FederationReadError::not_found("att-9")),
       ExcClass::kKeyError,
       "not found: att-9",
       {{"federation read error", {}}}},
      {"read audit",
       of(FederationReadError(AuditError::backend("disk"))),
       ExcClass::kRuntimeError,
       "audit_backend",
       {{"federation read error", {}}, {"audit error", "audit_backend"}}},
  };
  for (const Case& c : cases) {
    // Adds the row's name to any failure below, since the loop's line numbers are the same for
    // every row.
    SCOPED_TRACE(c.name);
    base::log::Capture capture;
    const PendingError converted = c.convert();
    EXPECT_EQ(converted.cls, c.cls);
    EXPECT_EQ(converted.text, c.text);
    std::vector<Event> events;
    for (const base::log::Event& e : capture.events()) {
      EXPECT_EQ(e.level, base::log::Level::kWarn);
      // Guards the read of the first field. The second field is optional and is tested by size
      // before it is read.
      ASSERT_FALSE(e.fields.empty());
      EXPECT_EQ(e.fields[0].name, "error");
      std::optional<std::string> kind;
      // An event with a single field leaves the kind empty, which matches the empty braces in the
      // table; a kind logged where none is expected therefore fails the comparison.
      if (e.fields.size() > 1) kind = e.fields[1].value;
      events.emplace_back(e.message, kind);
    }
    // Comparing the whole list checks number, order and kinds at once. For "emit audit" it must be
    // the emit event without a kind, then the audit event with "audit_chain_integrity"; a missing,
    // extra or swapped event fails.
    EXPECT_EQ(events, c.events);
  }
}

// The table above checks the name of the first field but not its value. The value matters because
// the exception for these audit errors carries the token alone, leaving the log as the place where
// the description can be found.
TEST(TokenConverters, TheEventCarriesTheFullDisplayText) {
  base::log::Capture capture;
  (void)captured(store::AuditError::invalid_argument("tenant_id must be non-empty"));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fields[0].value, "invalid argument: tenant_id must be non-empty");

  // An emission's audit failure displays under its own variant's prefix.
  base::log::Capture emitted;
  (void)captured(FederationEmitError(store::AuditError::chain_integrity("gap")));
  // Checks just that something was logged before the first event is read; the exact pair of events
  // is already fixed by the "emit audit" row.
  ASSERT_FALSE(emitted.events().empty());
  // The first event is the emission's own, written before the audit error is handed on, so its
  // text is the inner display text with "audit: " in front.
  EXPECT_EQ(emitted.events()[0].fields[0].value,
            std::string("audit: ") + store::AuditError::chain_integrity("gap").what());
}

}  // namespace
}  // namespace fenra::py
