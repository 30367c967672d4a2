#pragma once

// FederationError: the error of the federation directory and of the checks that admit records
// into it. Every variant has a kind token that callers use as a counter label and that the
// Python layer maps onto its exception classes; what() is the variant's display text.

#include <cstdint>
#include <string>
#include <string_view>

#include "fenra/base/error.hpp"

namespace fenra::records {

class FederationError : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    InvalidArgument,   // a malformed argument or record
    SignatureInvalid,  // a record whose proof does not hold
    Backend,           // the store failed
  };

  // "invalid argument: {message}"
  static FederationError invalid_argument(std::string message);
  // "scrub-signature verification failed: {message}"
  static FederationError signature_invalid(std::string message);
  // "backend: {message}"
  static FederationError backend(std::string message);

  Kind kind() const noexcept { return kind_; }
  // "federation_invalid_argument", "federation_signature_invalid", "federation_backend".
  std::string_view kind_token() const noexcept { return kind_token(kind_); }
  static std::string_view kind_token(Kind kind) noexcept;
  // The variant's own text, without the prefix of the display text.
  const std::string& detail() const noexcept { return detail_; }

 private:
  FederationError(Kind kind, std::string detail, std::string display);

  Kind kind_;
  std::string detail_;
};

}  // namespace fenra::records
