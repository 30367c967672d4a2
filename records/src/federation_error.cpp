#include "fenra/records/federation_error.hpp"

#include <utility>

namespace fenra::records {

FederationError::FederationError(Kind kind, std::string detail, std::string display)
    : base::Error(std::move(display)), kind_(kind), detail_(std::move(detail)) {}

FederationError FederationError::invalid_argument(std::string message) {
  std::string display = "invalid argument: " + message;
  return FederationError(Kind::InvalidArgument, std::move(message), std::move(display));
}

FederationError FederationError::signature_invalid(std::string message) {
  std::string display = "scrub-signature verification failed: " + message;
  return FederationError(Kind::SignatureInvalid, std::move(message), std::move(display));
}

FederationError FederationError::backend(std::string message) {
  std::string display = "backend: " + message;
  return FederationError(Kind::Backend, std::move(message), std::move(display));
}

std::string_view FederationError::kind_token(Kind kind) noexcept {
  switch (kind) {
    case Kind::InvalidArgument:
      return "federation_invalid_argument";
    case Kind::SignatureInvalid:
      return "federation_signature_invalid";
    case Kind::Backend:
      return "federation_backend";
  }
  return "federation_unknown";
}

}  // namespace fenra::records
