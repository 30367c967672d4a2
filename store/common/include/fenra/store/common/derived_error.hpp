#pragma once

// DerivedError: the failure of an operation over the lens-derived tables (edge detection events,
// calibration bundles). A kind that callers branch on and the message; what() is the message.

#include <cstdint>
#include <string>
#include <string_view>

#include "fenra/base/error.hpp"

namespace fenra::store {

class DerivedError : public base::Error {
 public:
  // In variant order.
  enum class Kind : std::uint8_t {
    kInvalidArgument,             // "derived_invalid_argument"
    kConflict,                    // "derived_conflict"
    kCalibrationVersionNotFound,  // "derived_calibration_version_not_found"
    kBackend,                     // "derived_backend"
    kNotImplemented,              // "derived_not_implemented"
  };

  DerivedError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}

  static DerivedError invalid_argument(std::string message) {
    return {Kind::kInvalidArgument, std::move(message)};
  }
  static DerivedError conflict(std::string message) {
    return {Kind::kConflict, std::move(message)};
  }
  static DerivedError backend(std::string message) { return {Kind::kBackend, std::move(message)}; }

  Kind kind() const noexcept { return kind_; }
  // The kind's token, e.g. "derived_backend".
  std::string_view token() const noexcept;

 private:
  Kind kind_;
};

}  // namespace fenra::store
