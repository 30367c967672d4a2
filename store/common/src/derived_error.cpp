/*
 * Maps each kind of derived error to a fixed text token.
 */
#include "fenra/store/common/derived_error.hpp"

namespace fenra::store {

std::string_view DerivedError::token() const noexcept {
  switch (kind_) {
    case Kind::kInvalidArgument:
      return "derived_invalid_argument";
    case Kind::kConflict:
      return "derived_conflict";
    case Kind::kCalibrationVersionNotFound:
      return "derived_calibration_version_not_found";
    case Kind::kBackend:
      return "derived_backend";
    case Kind::kNotImplemented:
      return "derived_not_implemented";
  }
  // Reached only for a value outside the cases above; the function is noexcept, so it falls back
  // to the backend token.
  return "derived_backend";
}

}  // namespace fenra::store
