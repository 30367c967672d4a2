/*
 * Turns a telemetry error kind into two texts: a prefix put in front of the message when the error
 * is built, and a code word read later from the stored kind. Both switches end in the same
 * fallback, so a value outside the enumerators reads as internal in both.
 */
#include "fenra/store/telemetry.hpp"

namespace fenra::store::telemetry {

namespace {

std::string_view prefix(TelemetryError::Kind kind) {
  switch (kind) {
    case TelemetryError::Kind::InvalidArgument:
      return "invalid argument: ";
    case TelemetryError::Kind::LockContention:
      return "lock contention: ";
    case TelemetryError::Kind::Backend:
      return "backend: ";
    case TelemetryError::Kind::NotImplemented:
      return "not implemented: ";
    case TelemetryError::Kind::Internal:
      return "internal: ";
  }
  return "internal: ";
}

}  // namespace

// Callers pass the bare message: InvalidArgument with "bad level" becomes "invalid argument: bad
// level".
TelemetryError::TelemetryError(Kind kind, std::string message)
    : base::Error(std::string(prefix(kind)) + message), kind_(kind) {}

std::string_view TelemetryError::code() const noexcept {
  switch (kind_) {
    case Kind::InvalidArgument:
      return "telemetry_invalid_argument";
    case Kind::LockContention:
      return "telemetry_lock_contention";
    case Kind::Backend:
      return "telemetry_backend";
    case Kind::NotImplemented:
      return "telemetry_not_implemented";
    case Kind::Internal:
      return "telemetry_internal";
  }
  return "telemetry_internal";
}

}  // namespace fenra::store::telemetry
