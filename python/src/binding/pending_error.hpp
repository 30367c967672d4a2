#pragma once

// Engine failures as the Python exceptions they will become, without any interpreter object: a
// class and a text. Capturing and converting happen here, with or without the interpreter lock
// (errors.hpp raises the result with the lock held).

#include <string>
#include <string_view>
#include <utility>

namespace fenra::federation {
class BlobError;
}  // namespace fenra::federation

namespace fenra::records {
class FederationError;
class LocalSignerError;
}  // namespace fenra::records
namespace fenra::federation {
class OutboundError;
}  // namespace fenra::federation
namespace fenra::store {
class DerivedError;
class AuditError;
class StoreError;
}  // namespace fenra::store
namespace fenra::store::read_query {
class ReadError;
}  // namespace fenra::store::read_query

namespace fenra::py {

enum class ExcClass {
  kValueError,
  kRuntimeError,
  kKeyError,
  kTypeError,
  kPersistError,
  kLensQueryError,
  kNotFound,
  kConflict,
  kTransient,
  kPermanent,
  kEngineConfigMismatch,
  kEngineClosed,
  kEngineUsedAcrossFork,
  kKeyboardInterrupt,
};

struct PendingError {
  ExcClass cls = ExcClass::kRuntimeError;
  std::string text;
  bool operator==(const PendingError&) const = default;
};

// The text of an internal failure: this prefix, then the captured message.
inline constexpr std::string_view kInternalFailurePrefix = "fenra_persist_internal_failure: ";

// The exception in flight (call inside a catch block). Never throws; internal failures are
// logged here at error level.
PendingError capture_current_exception() noexcept;
// An internal failure with a captured message.
PendingError internal_failure(std::string_view message) noexcept;

// The converters of the engine's error types; each logs its warning event first.
PendingError federation_error_to_py(const records::FederationError& error);
PendingError local_signer_error_to_py(const records::LocalSignerError& error);
PendingError blob_storage_error_to_py(const federation::BlobError& error);
// (code, message) of a lens-service store error; no event.
PendingError lens_error_to_py(std::string_view code, std::string message);
PendingError audit_error_to_py(const store::AuditError& error);
PendingError outbound_error_to_py(const federation::OutboundError& error);
PendingError read_error_to_py(const store::read_query::ReadError& error);
// Fountain content, aggregated tiers, consent-decay sweeps and installed storage budgets.
PendingError fountain_error_to_py(const store::StoreError& error);

class FederationEmitError;
class FederationReadError;
// binding_errors.hpp. The emit and read converters hand an audit failure to audit_error_to_py.
PendingError federation_emit_error_to_py(const FederationEmitError& error);
// The lens-derived tables' error (store/common/derived_error.hpp), raised by the stores as is.
PendingError derived_error_to_py(const store::DerivedError& error);
PendingError federation_read_error_to_py(const FederationReadError& error);

}  // namespace fenra::py
