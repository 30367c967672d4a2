/*
 * Builds the error that the lens services throw, deriving two texts from one class word: a
 * readable message and a code that starts with the service name.
 */
#include "fenra/store/lens_service_error.hpp"

namespace fenra::store::lens {

namespace {

std::string_view class_word(LensServiceError::Kind kind) noexcept {
  using K = LensServiceError::Kind;
  switch (kind) {
    case K::InvalidArgument:
      return "invalid_argument";
    case K::NotFound:
      return "not_found";
    case K::Conflict:
      return "conflict";
    case K::Backend:
      return "backend";
    case K::Internal:
      return "internal";
    case K::InvalidTransition:
      return "invalid_transition";
    case K::NotImplemented:
      return "not_implemented";
  }
  // Reached only by a number outside the enumerators; the switch has no default, so compilers can
  // warn about an unhandled kind.
  return "internal";
}

std::string display(LensServiceError::Kind kind, const std::string& message) {
  std::string text(class_word(kind));
  // The word's underscores become spaces for reading only, giving "invalid argument: name
  // required", while code_ keeps them as in "_invalid_argument".
  for (char& c : text) {
    if (c == '_') c = ' ';
  }
  return text + ": " + message;
}

}  // namespace

LensServiceError::LensServiceError(std::string_view service, Kind kind, const std::string& message)
    : base::Error(display(kind, message)),
      kind_(kind),
      detail_(message),
      code_(std::string(service) + "_" + std::string(class_word(kind))) {}

}  // namespace fenra::store::lens
