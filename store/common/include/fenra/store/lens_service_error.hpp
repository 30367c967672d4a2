#pragma once

// LensServiceError: the one failure of the agent-service stores kept beside the federation data
// (tickets, wise-authority certificates, ...). It carries the service word, a class and the
// message; what() is the class's display text around the message, and code() the token
// ("tickets_backend", "wa_cert_conflict") by which the Python surface picks its exception.
//
// Threads: a plain value.

#include <cstdint>
#include <string>
#include <string_view>

#include "fenra/base/error.hpp"

namespace fenra::store::lens {

class LensServiceError : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    InvalidArgument,  // "invalid argument: {}"
    NotFound,         // "not found: {}"
    Conflict,         // "conflict: {}"
    Backend,          // "backend: {}"
    Internal,         // "internal: {}"
    InvalidTransition,  // "invalid transition: {}"
    NotImplemented,     // "not implemented: {}"
  };

  LensServiceError(std::string_view service, Kind kind, const std::string& message);

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  // The service word, an underscore and the class word.
  const std::string& code() const noexcept { return code_; }

 private:
  Kind kind_;
  std::string detail_;
  std::string code_;
};

// The error factory of one service: `ServiceErrors{"tickets"}.backend("pool: ...")`.
struct ServiceErrors {
  std::string_view service;
  LensServiceError invalid_argument(const std::string& m) const {
    return {service, LensServiceError::Kind::InvalidArgument, m};
  }
  LensServiceError conflict(const std::string& m) const {
    return {service, LensServiceError::Kind::Conflict, m};
  }
  LensServiceError backend(const std::string& m) const {
    return {service, LensServiceError::Kind::Backend, m};
  }
  LensServiceError internal(const std::string& m) const {
    return {service, LensServiceError::Kind::Internal, m};
  }
  LensServiceError not_found(const std::string& m) const {
    return {service, LensServiceError::Kind::NotFound, m};
  }
  LensServiceError invalid_transition(const std::string& m) const {
    return {service, LensServiceError::Kind::InvalidTransition, m};
  }
};

}  // namespace fenra::store::lens
