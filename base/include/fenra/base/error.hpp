#pragma once

#include <exception>
#include <string>
#include <utility>

namespace fenra::base {

// Root of every error type the system throws. `what()` is the exact display text the callers
// and the wire see; subclasses add a kind() enum and the fields of their variant.
class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 protected:
  std::string message_;
};

}  // namespace fenra::base
